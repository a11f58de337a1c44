// Writes the records of the scripted host of script_host.h, for the seeds and for the entry
// points that build a script from their own input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

struct Script {
    std::string bytes;
    // seq: 0 the next number, 1 a repeat, 2 one beyond, 3 a failing check.
    void packet(std::string_view body, int seq = 0) {
        const size_t n = body.size();
        bytes += static_cast<char>(0x40 | (n >> 8 & 0x0F) << 2 | seq);
        bytes += static_cast<char>(n & 0xFF);
        bytes += body;
    }
    void ack(int k = 0) { bytes += static_cast<char>(0x80 | k); }
    void nak() { bytes += static_cast<char>(0x80 | 0x3F); }
    void silence(int idles) { bytes += static_cast<char>(0xC0 | (idles - 1)); }
    void raw(std::string_view b) {
        for (size_t at = 0; at < b.size(); at += 64) {
            const std::string_view piece = b.substr(at, 64);
            bytes += static_cast<char>(piece.size() - 1);
            bytes += piece;
        }
    }
    void offer(uint8_t ws, uint8_t bs, uint8_t cm, uint8_t dr) {
        std::string p = "+";
        for (uint8_t b :
             {ws, ws, bs, cm, uint8_t{1}, uint8_t{0}, uint8_t{0x14}, uint8_t{0}, uint8_t{0xD4},
              uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0}, dr, dr, uint8_t{1}})
            p += static_cast<char>(b);
        packet(p);
        ack();
    }
    void download(std::string_view name, const std::string& content, size_t block) {
        packet(std::string("TDA") + std::string(name));
        std::string ti = std::string("TIA") + '\0';
        ti += std::to_string(content.size()) + " -540 19950307 3600 19950307 7200 ";
        ti += static_cast<char>(name.size());
        ti += name;
        packet(ti);
        for (size_t at = 0; at < content.size(); at += block)
            packet("N" + content.substr(at, block));
        packet("TC");
    }
};

}  // namespace fuzz
