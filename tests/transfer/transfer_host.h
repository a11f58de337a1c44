// A scripted B Plus host for the transfer tests: it frames its own packets with the agent's check
// and quoting and reads everything the agent sends (acknowledgements, packets, keep-alives, ENQ,
// NAK) through the tests' wire helper, acknowledges the agent's packets, answers its enquiries and
// sends the next queued packet whenever the agent has moved on. It runs in the SimMachine's idle
// hook, so it answers exactly when the agent waits. A run that goes on too long closes the line and
// fails the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codec/check.h"
#include "codec/quote.h"
#include "link/sender.h"
#include "platform/sim_machine.h"
#include "serial/rsraw.h"
#include "shell/agent.h"
#include "support/agent_rig.h"
#include "support/runaway_guard.h"
#include "support/temp_dir.h"
#include "support/wire.h"
#include "transfer/commands.h"

namespace transfer_test {

// What the agent put on the line, one item each.
struct Sent {
    enum class Kind { ack, packet, keep_alive, enq, nak, other };
    Kind kind = Kind::other;
    int seq = -1;
    std::string data;  // a packet's bytes, type letter first, unquoted
    bool check_ok = false;
};

inline std::string bytes_of(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file of `size` bytes that is one hole and takes no room; false where the file system cannot
// hold one that large.
inline bool write_sparse(const std::filesystem::path& p, uint64_t size) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool made = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return made;
}

// Seeded contents, so a file compared byte for byte shows where it went wrong.
inline std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The host's own check values, computed bit by bit, in the form Tu carries them: the check
// bytes as they would follow the data on the wire, first byte most significant.
inline uint32_t host_check(CheckMethod method, const std::string& s) {
    switch (method) {
        case CheckMethod::checksum: {
            uint32_t v = 0;
            for (unsigned char b : s) {
                v <<= 1;
                if (v > 255) v = (v & 255) + 1;
                v += b;
                if (v > 255) v = (v & 255) + 1;
            }
            return v;
        }
        case CheckMethod::crc16: {
            uint16_t c = 0xFFFF;
            for (unsigned char b : s) {
                c = static_cast<uint16_t>(c ^ (b << 8));
                for (int i = 0; i < 8; ++i)
                    c = static_cast<uint16_t>((c & 0x8000) != 0 ? (c << 1) ^ 0x1021 : c << 1);
            }
            return c;
        }
        case CheckMethod::fcs16: {
            uint16_t c = 0xFFFF;
            for (unsigned char b : s) {
                c ^= b;
                for (int i = 0; i < 8; ++i)
                    c = static_cast<uint16_t>((c & 1) != 0 ? (c >> 1) ^ 0x8408 : c >> 1);
            }
            c = static_cast<uint16_t>(~c);
            return static_cast<uint32_t>(((c & 0xFF) << 8) | (c >> 8));
        }
        default: {
            uint32_t c = 0xFFFFFFFF;
            for (unsigned char b : s) {
                c ^= b;
                for (int i = 0; i < 8; ++i) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320 : c >> 1;
            }
            c = ~c;
            return (c << 24) | ((c & 0xFF00) << 8) | ((c >> 8) & 0xFF00) | (c >> 24);
        }
    }
}

class Host {
public:
    Host(SimMachine& m, Agent& a) : m_(m), a_(a) {
        m_.on_idle = [this] { on_idle(); };
    }
    ~Host() { m_.on_idle = nullptr; }

    // A host packet under the number after the latest one on the line.
    std::string frame(std::string_view data) {
        seq_ = next_seq(static_cast<int16_t>(seq_));
        return frame_as(seq_, data);
    }
    std::string frame_as(int seq, std::string_view data) {
        return test_support::host_frame(seq, data, a_.link.check.method, a_.link.quote);
    }
    void send_now(std::string_view data) { m_.host_send(frame(data)); }

    // Queue a packet to go out when the agent has next moved on (acknowledged or sent).
    void queue(std::string data) { queued_.push_back(std::move(data)); }
    void queue_raw(std::string bytes) { queued_raw_.push_back(std::move(bytes)); }

    // Reads what the agent has sent so far; the hook does this too.
    void pump() {
        bool moved_on = false;
        for (const char c : m_.take_sent()) {
            Sent sent;
            if (!take(reader_.feed(static_cast<uint8_t>(c)), c, sent)) continue;
            react(sent, moved_on);
            log.push_back(std::move(sent));
        }
        if (moved_on && (!queued_.empty() || !queued_raw_.empty())) send_next();
    }

    // The agent's packets, in order.
    std::vector<Sent> packets() const {
        std::vector<Sent> out;
        for (const auto& s : log)
            if (s.kind == Sent::Kind::packet) out.push_back(s);
        return out;
    }
    std::vector<int> acks() const {
        std::vector<int> out;
        for (const auto& s : log)
            if (s.kind == Sent::Kind::ack) out.push_back(s.seq);
        return out;
    }
    int count(Sent::Kind k) const {
        int n = 0;
        for (const auto& s : log) n += s.kind == k ? 1 : 0;
        return n;
    }

    std::vector<Sent> log;
    std::string received;  // the data of the agent's 'N' packets, as accepted in sequence
    // Return true to lose the acknowledgement of this agent packet (it is still taken).
    std::function<bool(const Sent&)> lose_ack;
    // Return true to let this agent packet vanish on the line (neither taken nor acknowledged).
    std::function<bool(const Sent&)> drop;
    // Called for every agent packet taken in sequence, before it is acknowledged.
    std::function<void(const Sent&)> on_packet;
    std::function<void()> on_enq;
    bool ack_packets = true;
    int seconds_per_packet = 0;  // the clock moves on by this much before each queued packet
    // Still waiting after this many idle waits: the test fails and the line is closed.
    static constexpr uint64_t IDLE_LIMIT = 5000;
    [[nodiscard]] bool ran_away() const { return guard_.ran_away(); }

    int seq() const { return seq_; }
    void set_seq(int s) { seq_ = s; }

private:
    // What one event of the reader was; false when the byte completed nothing.
    bool take(FrameEvent e, char byte, Sent& s) const {
        switch (e) {
            case FrameEvent::none:
                return false;
            case FrameEvent::packet:
            case FrameEvent::bad_packet:
                s.kind = Sent::Kind::packet;
                s.seq = reader_.seq();
                s.data = reader_.packet();
                s.check_ok = e == FrameEvent::packet;
                return true;
            case FrameEvent::ack:
                s.kind = Sent::Kind::ack;
                s.seq = reader_.seq();
                return true;
            case FrameEvent::keep_alive:
                s.kind = Sent::Kind::keep_alive;
                return true;
            case FrameEvent::enq:
                s.kind = Sent::Kind::enq;
                return true;
            case FrameEvent::nak:
                s.kind = Sent::Kind::nak;
                return true;
            case FrameEvent::enq_reply:
            case FrameEvent::stray:
                s.kind = Sent::Kind::other;
                s.data = std::string(1, byte);
                return true;
        }
        return false;
    }

    void react(const Sent& s, bool& moved_on) {
        switch (s.kind) {
            case Sent::Kind::ack:
                seq_ = s.seq;
                moved_on = true;
                break;
            case Sent::Kind::packet: {
                EXPECT_TRUE(s.check_ok) << "agent packet " << s.seq << " has a bad check";
                const bool fresh = s.seq == next_seq(static_cast<int16_t>(seq_));
                if (fresh && drop && drop(s)) break;  // as if it never arrived
                if (fresh) {
                    seq_ = s.seq;
                    if (on_packet) on_packet(s);
                    if (!s.data.empty() && s.data[0] == 'N') received += s.data.substr(1);
                    moved_on = true;
                }
                if (s.data.empty() || s.data[0] != 'F') {
                    if (ack_packets && !(fresh && lose_ack && lose_ack(s))) {
                        m_.host_send(test_support::host_ack(s.seq));
                    }
                } else {
                    m_.host_send(test_support::host_ack(s.seq));
                }
                break;
            }
            case Sent::Kind::enq:
                if (on_enq) on_enq();
                m_.host_send(test_support::host_ack(seq_));
                break;
            default:
                break;
        }
    }

    void send_next() {
        if (seconds_per_packet > 0) m_.advance_seconds(seconds_per_packet);
        if (!queued_raw_.empty()) {
            m_.host_send(queued_raw_.front());
            queued_raw_.pop_front();
            return;
        }
        send_now(queued_.front());
        queued_.pop_front();
    }

    void on_idle() {
        pump();
        (void)guard_.passed();
    }

    SimMachine& m_;
    Agent& a_;
    test_support::RunawayGuard guard_{m_, IDLE_LIMIT, test_support::RunawayGuard::Stop::close_line};
    // The agent quotes by its own table, which may change while its bytes wait to be read: no
    // raw byte is refused.
    const QuoteTable refuses_nothing_{};
    test_support::WireReader reader_{a_.link.check.method, refuses_nothing_};
    int seq_ = 0;
    std::deque<std::string> queued_;
    std::deque<std::string> queued_raw_;
};

// A fresh agent of the tests' one rig in a temporary directory of its own (the current one while
// the rig lives), begun as the dialogue begins (PacketBuffer, the transfers' buffers, the
// exchange reset), without a keyboard, with the check method given in force and a receiver that
// takes blocks of up to 2048 bytes (as an offer of BS 16 would agree) while uploads keep the
// reset's BS 4 (512-byte blocks).
template <class M = SimMachine>
class BasicRig : public test_support::BasicAgentRig<M> {
public:
    using test_support::BasicAgentRig<M>::m;
    using test_support::BasicAgentRig<M>::a;

    explicit BasicRig(CheckMethod method = CheckMethod::crc16) {
        EXPECT_TRUE(dir.enter()) << "no temporary directory";
        m.set_keyboard(false);
        EXPECT_EQ(this->begin(), 0);
        a.link.block_bytes = buffer_block_bytes(a.link);
        a.link.check.method = method;
    }

    // The host's packet arrives and is taken as the dispatch loop takes it.
    int16_t deliver(std::string_view data) {
        m.host_send(host.frame(data));
        return await_packet(a.link, RxState::wait_dle);
    }
    void add_name(const std::string& name) {
        EXPECT_EQ(add_file_name(a.shell, name.c_str()), 0);
        a.transfer.settings.file_names = a.shell.options.file_names.first.get();
    }

    std::string console() const { return m.console(); }
    std::filesystem::path path(const std::string& name) const {
        return std::filesystem::path(dir.path()) / name;
    }

    test_support::TempDir dir;
    Host host{m, a};
};

using Rig = BasicRig<>;

// The agent's first failure packet, type letter first; empty when it sent none.
inline std::string failure_text(const Rig& r) {
    for (const auto& p : r.host.packets())
        if (!p.data.empty() && p.data[0] == 'F') return p.data;
    return {};
}

inline std::string td(const std::string& name) {
    return "TD?" + name;
}

}  // namespace transfer_test
