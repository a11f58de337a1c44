// The file information record, FileInfo: what a TI packet carries. The transfers fill it (from
// the host's TI, or from a local file for an upload, transfer/file_info.h); the sender builds
// the agent's TI from it each time the packet goes out, a resend included, so its slot names the
// record instead of keeping the packet's bytes.
#pragma once

#include <cstdint>
#include <memory>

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
