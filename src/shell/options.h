// Settings of the run: the KOV environment variable is read first, then the command line, in one
// option language (one letter per option, case-insensitive, some letters followed by a value).
// Arguments without '-' are file names, kept in order. Everything here runs before the port opens.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "dialogue/dialogue.h"
#include "transfer/transfer_settings.h"

struct ShellContext;

constexpr uint16_t FLAG_OVERWRITE = 0x0001;
constexpr uint16_t FLAG_ENQ_REPLY = 0x0004;
constexpr uint16_t FLAG_ONE_TRANSFER = 0x0008;
constexpr uint16_t FLAG_RESUME = 0x0010;
constexpr uint16_t FLAG_BINARY = 0x0800;
constexpr uint16_t FLAG_SET_TIME = 0x1000;
constexpr uint16_t FLAG_LOG = 0x2000;

// Bit 2 of message_bits, option l: received text files are shown.
constexpr int16_t MESSAGE_ECHO = 4;

constexpr const char* DEFAULT_LOG_NAME = "kovlog.log";
constexpr int DIRECTORY_AREA_SIZE = 256;

// Names in the order given; appended in constant time through `last`.
struct FileNameList {
    FileNameList() = default;
    FileNameList(const FileNameList&) = delete;
    FileNameList& operator=(const FileNameList&) = delete;
    // Unlinks node by node: a chain of owners released recursively could exhaust the stack
    // with the many thousands of names a command line can carry.
    ~FileNameList();

    std::unique_ptr<FileNameNode> first;
    FileNameNode* last = nullptr;
};

struct Options {
    bool append = false;
    uint8_t block_units = 0;  // 0 while parsing: not yet set; 16 after the defaults
    int16_t progress_interval = -1;
    uint16_t flags = 0x100C;
    int16_t min_speed = 0;  // units of 10 bytes per second
    int16_t message_bits = 1;
    const char* directory = nullptr;
    const char* log_name = DEFAULT_LOG_NAME;
    std::array<uint8_t, 8> quote_mask{0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::FILE* log_file = nullptr;
    FileNameList file_names;
};

// Settings beside Options.
struct RunSettings {
    uint8_t port_select = 0;  // option p: 0 the built-in port, 1 and 2 the extension channels
    uint16_t first_byte = 0;
    bool xon_at_end = false;
    bool silent = false;
    int16_t first_byte_wait_s = FIRST_BYTE_WAIT_S;  // KOVWAIT (shell/first_byte_wait.h)
    uint8_t window_offer = WINDOW_OFFER_MAX;        // KOVWINDOW (likewise)
    std::array<char, DIRECTORY_AREA_SIZE> directory_area{};
    std::unique_ptr<char[]> log_name_copy;
};

// Results of the parsing operations: 0 (or 1 for parse_options, the next argument is the
// directory), or one of these, which the entry turns into the exit code.
constexpr int16_t PARSE_EXIT_1 = -1;  // help, build note, unrecognised option
constexpr int16_t PARSE_EXIT_2 = -2;  // no memory
constexpr int16_t PARSE_EXIT_0 = -3;  // --help or --version: shown, and the run ends well

[[nodiscard]] int16_t parse_env(ShellContext& sh, char** envp);
[[nodiscard]] int16_t parse_args(ShellContext& sh, int argc, char** argv);
[[nodiscard]] int16_t parse_options(ShellContext& sh, const char* text);
[[nodiscard]] uint16_t match_number(ShellContext& sh, const char* text);
[[nodiscard]] int16_t word_compare(const char* a, const char* b);
[[nodiscard]] int16_t take_log_name(ShellContext& sh, const char* at_equals);
[[nodiscard]] int16_t add_file_name(ShellContext& sh, const char* text);
