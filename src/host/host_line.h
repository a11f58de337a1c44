// The host's end of the line as the engine sees it: bytes out, queued and written in bursts, and
// bytes in, one at a time or a run at once, each wait bounded by a deadline. The byte being read
// comes from a chunk the line holds (inline, no call per byte); a line fetches the next chunk
// when one is used up. bphost's pty line and kovhost's descriptors implement it, and the tests'
// lines in memory do too; the clock is the line's, so a test can run on one of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int LINE_TIMEOUT = -1;
constexpr int LINE_CLOSED = -2;

// CLOCK_MONOTONIC in milliseconds.
[[nodiscard]] int64_t host_now_ms();

class HostLine {
public:
    HostLine() = default;
    virtual ~HostLine() = default;
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    // The next byte (0-255), LINE_TIMEOUT at the deadline, or LINE_CLOSED once the other end
    // has gone and every byte it sent has been read.
    int get(int64_t deadline_ms) {
        if (next_ != end_) return *next_++;
        return refill(deadline_ms);
    }
    // What is left of the chunk being read, for a reader that takes a run of it at once.
    [[nodiscard]] const uint8_t* ready() const { return next_; }
    [[nodiscard]] size_t ready_count() const { return static_cast<size_t>(end_ - next_); }
    void take(size_t count) { next_ += count; }

    // Queues bytes for the other end; they go out while the host waits, or at flush().
    virtual void send(std::string&& bytes) = 0;
    void send(std::string_view bytes) { send(std::string(bytes)); }
    // Writes what is queued, reading meanwhile; false when the line closed or the deadline came
    // first.
    virtual bool flush(int64_t deadline_ms) = 0;
    [[nodiscard]] virtual bool closed() const = 0;
    [[nodiscard]] virtual int64_t now_ms() const { return host_now_ms(); }

protected:
    // Called when the chunk is used up: makes the next one current (set_chunk) and returns its
    // first byte, or LINE_TIMEOUT / LINE_CLOSED.
    virtual int refill(int64_t deadline_ms) = 0;
    // The chunk get() reads from next; it stays valid until the next refill.
    void set_chunk(const uint8_t* begin, const uint8_t* end) {
        next_ = begin;
        end_ = end;
    }

private:
    const uint8_t* next_ = nullptr;
    const uint8_t* end_ = nullptr;
};
