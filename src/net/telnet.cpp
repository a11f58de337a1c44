/*
 * Strips telnet from incoming bytes and adds it to outgoing ones, while agreeing options with the
 * peer. decode is a state machine whose state outlives each call; it passes option commands to
 * negotiate, which appends answers to the caller's reply. start and negotiate share the tables us_
 * and him_, one option state per direction, and accepted decides what may be turned on. The BINARY
 * entries of those tables in turn decide whether decode and encode treat CR specially.
 */
#include "net/telnet.h"

namespace {

using namespace telnet;

void put_command(std::string& reply, uint8_t verb, uint8_t option) {
    reply.push_back(static_cast<char>(IAC));
    reply.push_back(static_cast<char>(verb));
    reply.push_back(static_cast<char>(option));
}

}  // namespace

void TelnetCodec::start(std::string& reply) {
    for (const uint8_t option : {OPT_BINARY, OPT_SGA}) {
        if (!accepted(DO, option)) continue;
        // Only an option that is off is asked for, so a second start sends no request twice and
        // leaves agreed options alone.
        if (him_[option] == Q::no) {
            him_[option] = Q::want_yes;
            put_command(reply, DO, option);
        }
        if (us_[option] == Q::no) {
            us_[option] = Q::want_yes;
            put_command(reply, WILL, option);
        }
    }
}

// Works in place because kept never passes i: each input byte yields at most one output byte. For
// example, 'A' IAC IAC 'B' leaves 'A' 255 'B' and returns 3.
size_t TelnetCodec::decode(uint8_t* bytes, size_t count, std::string& reply) {
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        switch (state_) {
            case State::cr:
                state_ = State::data;
                if (b == 0) continue;  // CR NUL is a bare CR
                // Any other byte after CR is handled as ordinary data, so CR LF keeps both bytes
                // and an IAC still starts a command.
                [[fallthrough]];
            case State::data:
                if (b == IAC) {
                    state_ = State::iac;
                    continue;
                }
                bytes[kept++] = b;
                // The CR is already stored; the new state only serves to drop a NUL after it, even
                // one that arrives in the next call. In binary mode that NUL is data and must
                // stay.
                if (b == '\r' && !binary_in()) state_ = State::cr;
                continue;
            case State::iac:
                state_ = State::data;
                if (b == IAC) {
                    bytes[kept++] = IAC;
                } else if (b >= WILL && b <= DONT) {
                    // WILL to DONT are the consecutive codes 251 to 254. The option byte may come
                    // in a later call, so the verb is kept in a member.
                    verb_ = b;
                    state_ = State::verb;
                } else if (b == SB) {
                    state_ = State::sb;
                    sb_length_ = 0;
                }
                // NOP, DM, GA, BRK and the rest carry nothing for the agent.
                continue;
            case State::verb:
                state_ = State::data;
                negotiate(verb_, b, reply);
                continue;
            case State::sb:
                if (b == IAC) {
                    state_ = State::sb_iac;
                } else if (sb_length_ < SUBNEGOTIATION_LIMIT) {
                    ++sb_length_;
                } else {
                    cut_subnegotiation(i);
                }
                continue;
            case State::sb_iac:
                // IAC IAC inside a subnegotiation is its data; only IAC SE ends it.
                if (b == SE) {
                    state_ = State::data;
                    sb_length_ = 0;
                } else if (sb_length_ + 2 <= SUBNEGOTIATION_LIMIT) {
                    // The pair counts as two bytes, the IAC held back in State::sb and this one,
                    // so at length 511 it no longer fits under 512.
                    sb_length_ += 2;
                    state_ = State::sb;
                } else {
                    cut_subnegotiation(i);
                }
                continue;
        }
    }
    return kept;
}

// A subnegotiation at its limit is dropped, and the byte at i, which would pass the limit, is
// read again as data.
void TelnetCodec::cut_subnegotiation(size_t& i) {
    overlong_ = true;
    sb_length_ = 0;
    state_ = State::data;
    --i;  // wraps at 0; the loop's ++i brings it back
}

void TelnetCodec::negotiate(uint8_t verb, uint8_t option, std::string& reply) {
    const bool enable = verb == WILL || verb == DO;
    // WILL and WONT speak of the peer's side, DO and DONT of ours; the answer uses the opposite
    // pair, such as DO for WILL.
    Q& q = (verb == WILL || verb == WONT) ? him_[option] : us_[option];
    const uint8_t yes = verb == WILL ? DO : WILL;
    const uint8_t no = verb == WILL || verb == WONT ? DONT : WONT;
    if (enable) {
        // An agreement to our own request gets no answer, and one for an option already on falls
        // through silently; answering either could start an endless exchange.
        if (q == Q::want_yes) {
            q = Q::yes;  // the answer to our request
        } else if (q == Q::no) {
            if (accepted(verb, option)) {
                q = Q::yes;
                put_command(reply, yes, option);
            } else {
                put_command(reply, no, option);
            }
        }
        return;
    }
    if (q == Q::no) return;  // already off: no answer, or the two sides would loop
    // An option that was on is confirmed off. In want_yes the peer is refusing our request, which
    // needs no answer.
    if (q == Q::yes) put_command(reply, no, option);
    q = Q::no;
    if (option == OPT_BINARY) binary_refused_ = true;
}

// The verb matters only for ECHO: the peer may echo to us if that was allowed, but a DO ECHO,
// asking us to echo, is refused.
bool TelnetCodec::accepted(uint8_t verb, uint8_t option) const {
    if (option == OPT_BINARY) return !nvt_only_;
    if (option == OPT_SGA) return true;
    return option == OPT_ECHO && verb == WILL && remote_echo_;
}

size_t TelnetCodec::encode(uint8_t byte, uint8_t out[2]) const {
    out[0] = byte;
    if (byte == IAC) {
        out[1] = IAC;
        return 2;
    }
    // Until the peer has agreed to our BINARY, CR goes out as CR NUL; a request still waiting for
    // its answer does not count.
    if (byte == '\r' && !binary_out()) {
        out[1] = 0;
        return 2;
    }
    return 1;
}

std::string TelnetCodec::encode(const std::string& bytes) const {
    std::string out;
    // Room for some two-byte forms, not a bound: 640 bytes reserve 652, and the string grows if
    // more of them need doubling.
    out.reserve(bytes.size() + bytes.size() / 64 + 2);
    uint8_t form[2];
    for (const char c : bytes) {
        const size_t n = encode(static_cast<uint8_t>(c), form);
        out.append(reinterpret_cast<const char*>(form), n);
    }
    return out;
}
