// The ceiling a window sets on a line: packets of a fixed size, each answered by two bytes, with
// up to WINDOW of them unanswered, and no other work at either end. Run under pty_pair, one end
// sends and the other answers; the wall time of the pair is the time of the bytes alone.
//
//   ping_pong send BYTES PACKET WINDOW    writes BYTES in PACKET-byte writes, WINDOW unanswered
//   ping_pong answer BYTES PACKET         reads BYTES, two bytes back for each PACKET of them
//
// Both use standard input and output. Exit code 0, or 1 when the line ends early.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool write_all(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(1, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int send(long long bytes, size_t packet, long window) {
    const std::vector<char> data(packet, 'x');
    char answers[4096];
    long long sent = 0;
    long long answered = 0;  // answer bytes read
    const long long packets =
        (bytes + static_cast<long long>(packet) - 1) / static_cast<long long>(packet);
    long long sent_packets = 0;
    while (answered < 2 * packets) {
        while (sent_packets < packets && sent_packets - answered / 2 < window) {
            const size_t n = static_cast<size_t>(
                std::min<long long>(bytes - sent, static_cast<long long>(packet)));
            if (!write_all(data.data(), n)) return 1;
            sent += static_cast<long long>(n);
            ++sent_packets;
        }
        const ssize_t r = read(0, answers, sizeof answers);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 1;
        answered += r;
    }
    return 0;
}

int answer(long long bytes, size_t packet) {
    std::vector<char> buf(65536);
    const std::vector<char> acks(2 * 1024, 'a');
    long long got = 0;
    long long packets_answered = 0;
    const long long packets =
        (bytes + static_cast<long long>(packet) - 1) / static_cast<long long>(packet);
    while (packets_answered < packets) {
        const ssize_t r = read(0, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 1;
        got += r;
        long long due = got / static_cast<long long>(packet);
        if (got == bytes) due = packets;
        const long long n = due - packets_answered;
        if (n > 0 && !write_all(acks.data(), static_cast<size_t>(std::min<long long>(n, 1024)) * 2))
            return 1;
        packets_answered += std::min<long long>(n, 1024);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "send") == 0)
        return send(std::atoll(argv[2]), std::strtoul(argv[3], nullptr, 10), std::atol(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "answer") == 0)
        return answer(std::atoll(argv[2]), std::strtoul(argv[3], nullptr, 10));
    std::fprintf(stderr,
                 "usage: ping_pong send BYTES PACKET WINDOW | ping_pong answer BYTES PACKET\n");
    return 2;
}
