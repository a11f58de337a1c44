// The telnet layer over arbitrary network input: whatever a server sends, split anywhere.
//
// Input: one settings byte, then the bytes from the network.
//   bits 0-3: the size of each read less one (1 to 16 bytes a read)
//   bit 4: our requests went out first (start); bit 5: the side keeps to the NVT
//   bit 6: the remote echo is accepted (a terminal)
// Checks: a read never yields more than it took; no subnegotiation holds more than the limit; the
// data, the answers and whether a subnegotiation was cut are the same however the input is split;
// and what a fresh side encodes, a fresh side decodes back to the same bytes.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/telnet.h"

namespace {

struct Decoded {
    std::string data;
    std::string replies;
    bool overlong = false;
};

TelnetCodec make_codec(uint8_t settings, std::string& replies) {
    TelnetCodec codec;
    if (settings & 0x20) codec.refuse_binary();
    if (settings & 0x40) codec.accept_remote_echo();
    if (settings & 0x10) codec.start(replies);
    return codec;
}

Decoded decode_in_reads(uint8_t settings, const uint8_t* bytes, size_t size, size_t read_size) {
    Decoded out;
    std::string opening;
    TelnetCodec codec = make_codec(settings, opening);
    std::vector<uint8_t> buffer;
    for (size_t at = 0; at < size; at += read_size) {
        const size_t n = size - at < read_size ? size - at : read_size;
        buffer.assign(bytes + at, bytes + at + n);
        const size_t kept = codec.decode(buffer.data(), n, out.replies);
        FUZZ_CHECK(kept <= n);
        FUZZ_CHECK(codec.subnegotiation_length() <= telnet::SUBNEGOTIATION_LIMIT);
        out.data.append(reinterpret_cast<const char*>(buffer.data()), kept);
    }
    out.overlong = codec.take_overlong_subnegotiation();
    FUZZ_CHECK(!codec.take_overlong_subnegotiation());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t settings = in.take();
    const size_t read_size = (settings & 0x0F) + 1u;
    const uint8_t* bytes = in.rest();
    const size_t length = in.rest_size();

    const Decoded split = decode_in_reads(settings, bytes, length, read_size);
    const Decoded whole = decode_in_reads(settings, bytes, length, length == 0 ? 1 : length);
    FUZZ_CHECK(split.data == whole.data);
    FUZZ_CHECK(split.replies == whole.replies);
    FUZZ_CHECK(split.overlong == whole.overlong);

    // Under the NVT rules of two fresh sides, every byte value goes and comes back.
    const std::string plain(reinterpret_cast<const char*>(bytes), length);
    TelnetCodec sender;
    TelnetCodec receiver;
    std::string wire = sender.encode(plain);
    std::string replies;
    const size_t kept =
        receiver.decode(reinterpret_cast<uint8_t*>(wire.data()), wire.size(), replies);
    FUZZ_CHECK(wire.substr(0, kept) == plain);
    FUZZ_CHECK(replies.empty());
    return 0;
}
