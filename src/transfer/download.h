// The download: choose and open the local file, ask the host to resume a partial file, write the
// data packets (RTS held off around each write), take TI, Tf and TC through its own dispatch, and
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

// One download's running state, from the open of its file to its result. The file is the
// download's alone: it opens it, and it closes it at the host's TC (end_download), at a restart
// (Tf) or when the download ends otherwise.
struct Download {
    std::FILE* file = nullptr;
    // B and base stay within PROTOCOL_SIZE_MAX; 64 bits keep the test for it exact.
    uint64_t bytes_in_file = 0;  // B
    uint64_t base = 0;
    uint32_t total = 0;   // T, from the host's TI
    int16_t packets = 0;  // K
    int64_t start_cs = 0;
};

[[nodiscard]] int16_t download(TransferContext& t);
// A 'T' packet inside a download: TI is taken (TRANSFER_INFO_TAKEN), TC ends the download
// (end_download), Tf asks for the file to start again (TRANSFER_RESTART, acknowledged once it
// has); every other letter is refused with a failure packet (TRANSFER_FAILED).
[[nodiscard]] int16_t download_dispatch(TransferContext& t, Download& d);
// The host's TC: the file is closed (and none after, whatever the result), a replaced file gives
// way to it, the TC is acknowledged and the file stamped from the file information unless option
// j. TRANSFER_DONE, or -1 after the failure packet when the file could not be written whole.
[[nodiscard]] int16_t end_download(TransferContext& t, Download& d);
[[nodiscard]] int16_t download_prepare(TransferContext& t);
void check_over_bytes(TransferContext& t, const uint8_t* bytes, uint32_t count);
// The count in 64 bits; limit -1 is the whole file.
[[nodiscard]] int64_t check_file_prefix(TransferContext& t, int64_t limit);
// The partial file's check, then the stream that takes the rest (opened for appending), then Tr:
// the size, with the stream the download's file; or -1 (no stream, and no Tr when the file
// cannot be read, opened for appending or described in 32 bits).
[[nodiscard]] int64_t send_resume_request(TransferContext& t, Download& d);
void echo_block(TransferContext& t, uint16_t count, const uint8_t* bytes);
void echo_byte(TransferContext& t, uint8_t byte);
