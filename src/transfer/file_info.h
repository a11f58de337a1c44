// File information (TI): the record, the reading of the host's TI and its console block, the DOS
// date and time of local files, and the end of a download at the host's TC.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct Agent;

struct FileInfo {
    bool valid = false;
    uint8_t data_type = 'A';
    uint8_t compression = 0;
    uint32_t size = 0;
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
int16_t file_time_set(Agent& a, const char* path, const FileInfo& info);
