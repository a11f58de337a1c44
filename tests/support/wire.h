// The tests' side of the line, on the frame codec: a host's frames and acknowledgements as bytes,
// and a reader that tells what the agent's bytes mean, one byte at a time. Every scripted host
// frames and parses through these, so the agent's own sender and receiver are held against one
// other reading of the frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/check.h"
#include "codec/control_codes.h"
#include "codec/frame_codec.h"
#include "codec/quote.h"
#include "support/check_method_io.h"

namespace test_support {

// A packet as a host frames it under the digit '0' + seq % 10; damage spoils one byte of it.
inline std::string host_frame(int seq, std::string_view bytes, CheckMethod method,
                              const QuoteTable& quote, FrameDamage damage = {}) {
    std::string out;
    frame_append(out, seq % 10, bytes, method, quote, damage);
    return out;
}

// DLE and the digit: the acknowledgement of packet seq, and the answer to an enquiry.
inline std::string host_ack(int seq) {
    return std::string{static_cast<char>(DLE), static_cast<char>('0' + seq % 10)};
}

// The agent's bytes read with the check method and table it points at, as they are when each
// packet begins (references: the agent's own, or a host's).
class WireReader {
public:
    WireReader(const CheckMethod& method, const QuoteTable& quote)
        : decoder_(method, quote, buffer_.data(), buffer_.size()) {}
    WireReader(const WireReader&) = delete;
    WireReader& operator=(const WireReader&) = delete;

    FrameEvent feed(uint8_t byte) { return frame_decode(decoder_, byte); }
    FrameEvent give_up() { return frame_give_up(decoder_); }

    // The digit of the last packet or acknowledgement, as a number.
    [[nodiscard]] int seq() const { return decoder_.seq; }
    // After a packet or a bad packet: its bytes, type letter first, quoting undone.
    [[nodiscard]] std::string packet() const {
        return std::string(reinterpret_cast<const char*>(buffer_.data()), decoder_.length);
    }
    [[nodiscard]] FrameFault fault() const { return decoder_.fault; }
    [[nodiscard]] bool check_held() const { return decoder_.check_held; }

private:
    std::array<uint8_t, 8192> buffer_{};
    FrameDecoder decoder_;
};

}  // namespace test_support
