// The download: choose and open the local file, ask the host to resume a partial file, write the
// data packets (RTS held off around each write), take TI, Tf and TC through the dispatch, and
// report. Also the check over a local file's first bytes and the echo of text files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct TransferContext;

struct EchoBuffer {
    std::unique_ptr<char[]> bytes;  // none: the echo does nothing
    uint16_t write_pos = 0;
    uint16_t limit = 0;  // four bytes before the end
    uint8_t held = 0;
};

[[nodiscard]] int16_t download(TransferContext& t);
[[nodiscard]] int16_t download_prepare(TransferContext& t);
void check_over_bytes(TransferContext& t, const uint8_t* bytes, uint32_t count);
// The count in 64 bits; limit -1 is the whole file.
[[nodiscard]] int64_t check_file_prefix(TransferContext& t, int64_t limit);
// The partial file's check, then the stream that takes the rest (opened for appending), then Tr:
// the size, with the stream in file; or -1 (no stream, and no Tr when the file cannot be read,
// opened for appending or described in 32 bits).
[[nodiscard]] int64_t send_resume_request(TransferContext& t, std::FILE*& file);
void echo_block(TransferContext& t, uint16_t count, const uint8_t* bytes);
void echo_byte(TransferContext& t, uint8_t byte);
