// The telnet protocol under a line (RFC 854, 855, 856, 858), as a codec with no descriptor of its
// own: bytes read from the network go in, the peer's data comes out with every command taken
// away, and the answers to its negotiation are handed back to be written. Each side asks for
// BINARY in both directions and SUPPRESS-GO-AHEAD, agrees to those and refuses every other
// option, so the bytes above it are exactly the peer's. Without BINARY the NVT rules hold: CR
// travels as CR NUL, and is undone on the way in. A command may be split across reads. A
// subnegotiation is dropped whole; one that runs past SUBNEGOTIATION_LIMIT bytes (a peer that
// never sends IAC SE) is cut there, and what follows is data again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace telnet {

constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;

constexpr uint8_t OPT_BINARY = 0;
constexpr uint8_t OPT_ECHO = 1;
constexpr uint8_t OPT_SGA = 3;

// The longest subnegotiation taken: terminal types, window sizes and environments are far
// shorter.
constexpr size_t SUBNEGOTIATION_LIMIT = 512;

}  // namespace telnet

class TelnetCodec {
public:
    // The requests that open a session.
    void start(std::string& reply);
    // A terminal lets the server echo what is typed (it agrees WILL ECHO); an agent never does.
    void accept_remote_echo() { remote_echo_ = true; }
    // A side that keeps to the NVT: it neither asks for BINARY nor agrees to it (a test host's
    // stand-in for a server that will not).
    void refuse_binary() { nvt_only_ = true; }
    // Takes the telnet layer off `count` bytes from the network, in place: the result is how
    // many of the peer's data bytes are left at the front. Answers are appended to reply.
    [[nodiscard]] size_t decode(uint8_t* bytes, size_t count, std::string& reply);
    // Whether a byte needs more than itself on the way out, and that form (1 or 2 bytes).
    [[nodiscard]] bool special_out(uint8_t byte) const {
        return byte == telnet::IAC || (byte == '\r' && !binary_out());
    }
    [[nodiscard]] size_t encode(uint8_t byte, uint8_t out[2]) const;
    // The whole of bytes in their form for the network.
    [[nodiscard]] std::string encode(const std::string& bytes) const;

    // The peer sends, and takes, bytes as they are.
    [[nodiscard]] bool binary_in() const { return him_[telnet::OPT_BINARY] == Q::yes; }
    [[nodiscard]] bool binary_out() const { return us_[telnet::OPT_BINARY] == Q::yes; }
    // True once, after the peer has refused or ended BINARY in either direction.
    [[nodiscard]] bool take_binary_refused() {
        const bool refused = binary_refused_;
        binary_refused_ = false;
        return refused;
    }
    // True once in the codec's life, after the first subnegotiation cut at the limit.
    [[nodiscard]] bool take_overlong_subnegotiation() {
        const bool overlong = overlong_ && !overlong_told_;
        overlong_told_ = overlong_told_ || overlong_;
        return overlong;
    }
    // The bytes of the subnegotiation being read (0 outside one); never above the limit.
    [[nodiscard]] size_t subnegotiation_length() const { return sb_length_; }

private:
    // RFC 1143's states, less the ones a side that never turns an option off needs.
    enum class Q : uint8_t { no, yes, want_yes };
    enum class State : uint8_t { data, cr, iac, verb, sb, sb_iac };

    void negotiate(uint8_t verb, uint8_t option, std::string& reply);
    void cut_subnegotiation(size_t& i);
    [[nodiscard]] bool accepted(uint8_t verb, uint8_t option) const;

    std::array<Q, 256> us_{};   // options we do (WILL)
    std::array<Q, 256> him_{};  // options the peer does (DO)
    State state_ = State::data;
    uint8_t verb_ = 0;
    size_t sb_length_ = 0;
    bool overlong_ = false;
    bool overlong_told_ = false;
    bool binary_refused_ = false;
    bool remote_echo_ = false;
    bool nvt_only_ = false;
};
