// A line in memory between the host engine and a peer that answers at once, on a clock of the
// line's own: a wait that finds nothing moves the clock to the peer's next wake-up or to the
// deadline, so time-outs cost no time. Bits may flip on the way, seeded, in either direction,
// and every byte the host sends is counted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/host_line.h"

namespace host_test {

class MemoryLine : public HostLine {
public:
    struct Peer {
        virtual ~Peer() = default;
        // Bytes from the host, as the line delivers them.
        virtual void receive(MemoryLine& line, std::string_view bytes) = 0;
        // When the peer acts by itself next (its own time-out), and that act.
        [[nodiscard]] virtual int64_t wake_ms() const { return INT64_MAX; }
        virtual void wake(MemoryLine& /*line*/) {}
    };

    explicit MemoryLine(Peer* peer = nullptr) : peer_(peer) {}
    void set_peer(Peer* peer) { peer_ = peer; }

    // A bit of each byte flips with this chance, host to peer and peer to host.
    void set_flips(double to_peer, double to_host, uint64_t seed) {
        to_peer_ = threshold(to_peer);
        to_host_ = threshold(to_host);
        random_ = seed * 0x9E3779B97F4A7C15ULL + 1;
    }
    // Bytes for the host, from the peer.
    void to_host(std::string_view bytes) {
        const size_t at = inbox_.size();
        inbox_.append(bytes);
        flip(inbox_, at, to_host_);
    }
    // The peer hangs up: what it sent is read, then the line is closed.
    void hang_up() { closed_ = true; }

    void send(std::string&& bytes) override {
        sent_bytes += bytes.size();
        if (closed_) return;
        flip(bytes, 0, to_peer_);
        if (peer_ != nullptr) peer_->receive(*this, bytes);
    }
    bool flush(int64_t /*deadline_ms*/) override { return !closed_; }
    [[nodiscard]] bool closed() const override { return closed_ && inbox_.empty(); }
    [[nodiscard]] int64_t now_ms() const override { return now_ms_; }

    uint64_t sent_bytes = 0;
    uint64_t flipped = 0;

protected:
    int refill(int64_t deadline_ms) override {
        for (;;) {
            if (!inbox_.empty()) {
                chunk_.swap(inbox_);
                inbox_.clear();
                const auto* b = reinterpret_cast<const uint8_t*>(chunk_.data());
                set_chunk(b + 1, b + chunk_.size());
                return b[0];
            }
            if (closed_) return LINE_CLOSED;
            const int64_t wake = peer_ != nullptr ? peer_->wake_ms() : INT64_MAX;
            if (wake > deadline_ms) {
                now_ms_ = std::max(now_ms_, deadline_ms);
                return LINE_TIMEOUT;
            }
            now_ms_ = std::max(now_ms_, wake);
            peer_->wake(*this);
        }
    }

private:
    static uint64_t threshold(double p) {
        return static_cast<uint64_t>(p * 18446744073709551615.0);
    }
    void flip(std::string& bytes, size_t from, uint64_t threshold) {
        if (threshold == 0) return;
        for (size_t i = from; i < bytes.size(); ++i) {
            random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
            if (random_ >= threshold) continue;
            bytes[i] = static_cast<char>(bytes[i] ^ (1u << ((random_ >> 13) % 8)));
            ++flipped;
        }
    }

    Peer* peer_ = nullptr;
    std::string inbox_;
    std::string chunk_;
    int64_t now_ms_ = 1000000;
    bool closed_ = false;
    uint64_t to_peer_ = 0;
    uint64_t to_host_ = 0;
    uint64_t random_ = 1;
};

}  // namespace host_test
