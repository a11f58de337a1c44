// Local file names. A host's name is a DOS name: each component is cut to 8.3 keeping two-byte
// Shift-JIS characters whole, unusable names become temporary names, and the DOS path is mapped
// to a local one inside the download directory. A name the user gives is already a local path.
// For downloads the collision with an existing file is settled here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct Agent;

enum class NameOrigin : int16_t { host = 0, user = 1 };

constexpr int16_t RESUME_NEW = 0;
constexpr int16_t RESUME_APPEND = 1;
constexpr int16_t RESUME_RESUME = 2;
constexpr int16_t RESUME_REFUSED = -1;

struct LocalPath {
    std::unique_ptr<char[]> path;  // the current local path, or none
};

struct NameState {
    LocalPath local_path;
    int16_t resume_mode = RESUME_NEW;
    uint32_t temp_counter = 0;
};

[[nodiscard]] int16_t build_local_path(Agent& a, const char* name, NameOrigin origin);
[[nodiscard]] int16_t collision_check(Agent& a);
[[nodiscard]] std::FILE* open_local(Agent& a, const char* mode);
[[nodiscard]] std::FILE* open_temp_file(Agent& a);
[[nodiscard]] int16_t ask_replace_same_name(Agent& a);
void offer_delete_partial(Agent& a);
void say_cannot_open(Agent& a);
[[nodiscard]] int16_t ask_file_name(Agent& a, char* buffer);
