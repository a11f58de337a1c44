// What the transfers take from the run's options and from the negotiation: the settings are
// handed over once when the run opens (the shell reads them from Options), the values in force
// each time the host's '+' packet is agreed (the dialogue). The command line's file names are
// nodes of the shell's list, which outlives every transfer.
#pragma once

#include <cstdint>
#include <memory>

struct FileNameNode {
    std::unique_ptr<FileNameNode> next;
    std::unique_ptr<char[]> name;
};

struct TransferSettings {
    bool append = false;     // option a: downloads append, uploads send the listed files as one
    bool overwrite = false;  // option f: an existing file is replaced unasked
    bool binary = false;     // option b: uploads are announced as binary
    bool set_time = true;    // off with option j: downloads keep their own date and time
    bool echo = false;       // option l: received text files are shown
    int16_t min_speed = 0;   // option x, units of 10 bytes per second; 0 none
    int16_t progress_interval = -1;   // option i
    const char* directory = nullptr;  // option d or u: where local files go; none, the current
    const FileNameNode* file_names = nullptr;  // the command line's names, in order
};

// The transport parameters in force that the transfers follow (BS, DR, UR and FI in force).
struct TransportInForce {
    int16_t block_units = 4;  // BS in force: the upload's blocks, times BLOCK_UNIT_BYTES
    int16_t dr = 0;           // above 0: a download of an existing file may resume
    int16_t ur = 0;           // 2: a failed upload resume starts again with Tf, else it is refused
    int16_t fi = 1;           // above 0: TI goes before an upload
};
