// File information (TI): the record, the reading of the host's TI and its console block, the DOS
// date and time of local files, and the end of a download at the host's TC. Dates travel as
// year × 10000 + month × 100 + day and times as seconds since midnight; a file's DOS date and
// time words come and go through the machine on the open descriptor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct Agent;

constexpr int32_t OWN_TIME_ZONE = -540;

struct FileInfo {
    bool valid = false;
    uint8_t data_type = 'A';
    uint8_t compression = 0;
    uint32_t size = 0;
    bool size_too_large = false;  // the host's TI gave a size of 4 GiB or more
    int32_t time_zone = 0;
    uint32_t creation_date = 0;
    uint32_t creation_time = 0;
    uint32_t modification_date = 0;
    uint32_t modification_time = 0;
    std::unique_ptr<uint8_t[]> name;  // length byte, the name's bytes, a NUL; or none
};

[[nodiscard]] int16_t take_file_info(Agent& a);
void show_file_info(Agent& a);
void show_date_time(Agent& a, uint32_t date, uint32_t seconds);
[[nodiscard]] int16_t end_download(Agent& a, std::FILE* file);
[[nodiscard]] int16_t file_time_get(Agent& a, const char* path, FileInfo& info);
// -1 when the file cannot be opened or the record's creation date and time make no DOS stamp
// (none, before 1980, or impossible): the file then keeps the time it has.
int16_t file_time_set(Agent& a, const char* path, const FileInfo& info);

// The name of the agent's own TI: a local path as code page 932 for the wire, at most 255
// bytes (a two-byte character is never cut). Result 0, or -1 when memory runs out (no name).
[[nodiscard]] int16_t file_info_set_name(Agent& a, FileInfo& info, const char* local_path);
