// Transfer commands: the host's 'T' packets (TD, TU, Tu, TI, TC, Tf) and what the agent does with
// each, inside or outside a download, and the TransferResult every transfer reports back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct Agent;

constexpr int16_t TRANSFER_DONE = 1;
constexpr int16_t TRANSFER_INFO_TAKEN = 2;
constexpr int16_t TRANSFER_RESTART = 3;
constexpr int16_t TRANSFER_FAILED = -1;
constexpr int16_t TRANSFER_TOO_SLOW = -2;

struct HostFileName {
    std::unique_ptr<char[]> name;  // the name's bytes and a NUL, or none
};

[[nodiscard]] int16_t store_host_name(Agent& a, const uint8_t* text, int32_t length);
[[nodiscard]] int16_t t_dispatch(Agent& a, bool in_download, std::FILE* file);
