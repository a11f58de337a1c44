// An agent in memory that answers the host engine as kov does, on the frame codec: its start
// reply to ENQ outside a transfer (and the acknowledgement of its last packet inside one), the
// '+' reply with the values agreed field by field, a download taken packet by packet (NAK for a
// bad packet and for every one out of sequence, a duplicate acknowledged again, Tr for a part it
// holds), an upload sent stop-and-wait, its failure packet, its 16-second silences. Faults: TD
// packets lost as if read as text, a file of its own that differs, an acknowledgement altered
// on its way, the line's flips (MemoryLine).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/check.h"
#include "codec/control_codes.h"
#include "codec/frame_codec.h"
#include "codec/quote.h"
#include "host/memory_line.h"

namespace host_test {

class ModelAgent : public MemoryLine::Peer {
public:
    // The agent's own offer: WS WR BS CM DQ TL Q1..Q8 DR UR FI.
    std::array<uint8_t, 17> own = {2, 2, 16, 3, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1};
    bool reply_at_start = true;  // its start reply at once, before any ENQ
    int lose_td = 0;             // this many TD packets are lost (read as text)
    std::string partial;         // a part of the download it already holds (Tr when DR > 0)
    bool has_partial = false;
    std::string upload;             // the file it sends when the host asks
    std::string fail_with;          // a failure packet it sends instead of taking a TD or TU
    int silent_after_packets = -1;  // stops answering after this many packets taken
    // The acknowledgement of this data packet (from 1) reaches the host with the next digit, as
    // a flipped bit makes it, and the packet after it arrives damaged.
    int altered_ack_of = -1;

    // What happened.
    std::string received;  // the download's bytes
    int downloads_done = 0;
    int uploads_done = 0;
    int start_replies = 0;
    int naks_sent = 0;
    int packets_taken = 0;
    std::string host_failure;  // the text of the host's failure packet
    std::array<uint8_t, 17> agreed{};
    std::vector<std::string> packets;  // every packet taken, type letter first

    ModelAgent() { quote_preset(quote_, 1); }

    void start(MemoryLine& line) {
        if (reply_at_start) start_reply(line);
    }

    void receive(MemoryLine& line, std::string_view bytes) override {
        last_rx_ms_ = line.now_ms();
        for (const char ch : bytes) {
            if (silent_) return;
            on_event(line, frame_decode(decoder_, static_cast<uint8_t>(ch)));
        }
    }
    [[nodiscard]] int64_t wake_ms() const override {
        if (silent_ || (mode_ == Mode::terminal && !awaiting_ack_)) return INT64_MAX;
        return last_rx_ms_ + 16000;
    }
    void wake(MemoryLine& line) override {
        last_rx_ms_ = line.now_ms();
        if (awaiting_ack_) {
            resend(line);
        } else {
            nak(line);
        }
    }

private:
    enum class Mode { terminal, receiving, sending };

    void put(MemoryLine& line, std::string_view bytes) { line.to_host(bytes); }
    void ack(MemoryLine& line, int seq) {
        const char a[2] = {static_cast<char>(DLE), static_cast<char>('0' + seq)};
        put(line, std::string_view(a, 2));
    }
    void nak(MemoryLine& line) {
        ++naks_sent;
        const char n = static_cast<char>(NAK);
        put(line, std::string_view(&n, 1));
    }
    void start_reply(MemoryLine& line) {
        ++start_replies;
        put(line, std::string{static_cast<char>(DLE), '+', '+', static_cast<char>(DLE), '0'});
        current_ = 0;
        method_ = CheckMethod::checksum;
        quote_preset(quote_, 1);
        mode_ = Mode::terminal;
    }
    // A packet of its own under the next number, kept for a resend.
    void send_packet(MemoryLine& line, const std::string& bytes) {
        current_ = (current_ + 1) % 10;
        own_packet_ = bytes;
        own_seq_ = current_;
        awaiting_ack_ = true;
        std::string out;
        frame_append(out, current_, bytes, method_, quote_);
        put(line, out);
    }
    void resend(MemoryLine& line) {
        if (!awaiting_ack_) return;
        std::string out;
        frame_append(out, own_seq_, own_packet_, method_, quote_);
        put(line, out);
    }

    void on_event(MemoryLine& line, FrameEvent ev) {
        switch (ev) {
            case FrameEvent::packet:
                on_packet(line);
                break;
            case FrameEvent::bad_packet:
                if (mode_ != Mode::sending) nak(line);
                break;
            case FrameEvent::enq:
                if (mode_ == Mode::terminal && !awaiting_ack_) {
                    start_reply(line);
                } else {
                    ack(line, current_);
                }
                break;
            case FrameEvent::ack:
                on_host_ack(line, decoder_.seq);
                break;
            case FrameEvent::nak:
                if (mode_ == Mode::sending) resend(line);
                break;
            default:
                break;
        }
    }

    void on_host_ack(MemoryLine& line, int seq) {
        if (!awaiting_ack_ || seq != own_seq_) return;
        awaiting_ack_ = false;
        if (quote_after_ack_) {
            quote_ = next_quote_;
            quote_after_ack_ = false;
        }
        if (mode_ == Mode::sending) send_next_upload_packet(line);
    }

    void on_packet(MemoryLine& line) {
        const int seq = decoder_.seq;
        const std::string bytes(reinterpret_cast<const char*>(buffer_.data()), decoder_.length);
        const int expected = (current_ + 1) % 10;
        if (seq == current_ && !(awaiting_ack_ && seq == own_seq_)) {
            ack(line, current_);  // a duplicate
            return;
        }
        if (seq != expected) {
            if (mode_ != Mode::sending) nak(line);
            return;
        }
        if (lose_next_) {
            lose_next_ = false;
            nak(line);
            return;
        }
        // The host's next packet acknowledges ours.
        if (awaiting_ack_) on_host_ack(line, own_seq_);
        if (bytes.rfind("TD", 0) == 0 && lose_td > 0) {
            --lose_td;
            return;  // read as text: nothing answered
        }
        current_ = seq;
        ++packets_taken;
        packets.push_back(bytes);
        if (silent_after_packets >= 0 && packets_taken >= silent_after_packets) {
            silent_ = true;
            return;
        }
        take(line, seq, bytes);
    }

    void take(MemoryLine& line, int seq, const std::string& bytes) {
        const char type = bytes.empty() ? '\0' : bytes[0];
        if (type == 'F') {
            host_failure = bytes.substr(1);
            ack(line, seq);
            mode_ = Mode::terminal;
            return;
        }
        if (type == '+') {
            ack(line, seq);
            agree(bytes.substr(1));
            std::string reply = "+";
            for (const uint8_t b : agreed) reply.push_back(static_cast<char>(b));
            method_ = CheckMethod::checksum;
            quote_preset(quote_, 3);
            send_packet(line, reply);
            method_ = check_method_from_number(agreed[3]);
            return;
        }
        if (bytes.rfind("TD", 0) == 0) {
            if (!fail_with.empty()) return send_failure(line);
            mode_ = Mode::receiving;
            received.clear();
            if (has_partial && agreed[14] > 0) {
                received = partial;
                send_resume_request(line);
            } else {
                ack(line, seq);
            }
            return;
        }
        if (bytes.rfind("TU", 0) == 0 || bytes.rfind("Tu", 0) == 0) {
            if (!fail_with.empty()) return send_failure(line);
            ack(line, seq);
            start_upload(line, bytes);
            return;
        }
        if (type == 'N') {
            received += bytes.substr(1);
            if (++data_taken_ == altered_ack_of) {
                lose_next_ = true;
                return ack(line, (seq + 1) % 10);
            }
        } else if (bytes.rfind("Tf", 0) == 0) {
            received.clear();
        } else if (bytes.rfind("TC", 0) == 0) {
            ++downloads_done;
            mode_ = Mode::terminal;
        }
        ack(line, seq);
    }

    void send_failure(MemoryLine& line) {
        std::string out;
        frame_append(out, current_, "F" + fail_with, method_, quote_);
        put(line, out);
        mode_ = Mode::terminal;
    }

    uint32_t check_value(const std::string& bytes, bool for_tr) const {
        CheckState c;
        c.method = method_;
        check_start(c, static_cast<uint8_t>(bytes[0]));
        check_over(c, reinterpret_cast<const uint8_t*>(bytes.data()) + 1,
                   static_cast<uint32_t>(bytes.size() - 1));
        return for_tr ? check_final_value(c) : frame_check_value(c);
    }

    void send_resume_request(MemoryLine& line) {
        const uint32_t check = partial.empty() ? 0 : check_value(partial, true);
        send_packet(line,
                    "Tr" + std::to_string(partial.size()) + " " + std::to_string(check) + " ");
    }

    void start_upload(MemoryLine& line, const std::string& command) {
        mode_ = Mode::sending;
        upload_pos_ = 0;
        upload_step_ = 0;
        if (command[1] == 'u') {
            // Tu: SIZE CHECK NAME and three bytes.
            size_t pos = 3;
            const uint64_t size = std::stoull(command.substr(pos));
            pos = command.find(' ', pos) + 1;
            const uint64_t check = std::stoull(command.substr(pos));
            const bool match = size <= upload.size() && size > 0 &&
                               check_value(upload.substr(0, size), false) == check;
            if (match) {
                upload_pos_ = size;
            } else if (agreed[15] == 2) {
                upload_step_ = -1;  // Tf first
            } else {
                send_packet(line, "Fr");
                mode_ = Mode::terminal;
                return;
            }
        }
        send_next_upload_packet(line);
    }

    void send_next_upload_packet(MemoryLine& line) {
        const size_t block = std::min<size_t>(2048, (agreed[2] == 0 ? 4 : agreed[2]) * 128u);
        if (upload_step_ == -1) {
            upload_step_ = 0;
            return send_packet(line, "Tf");
        }
        if (upload_step_ == 0) {
            upload_step_ = 1;
            if (agreed[16] > 0)
                return send_packet(line, std::string("TIB\0", 4) + std::to_string(upload.size()) +
                                             " -540 19930405 45296 19930405 45296 \x04UP.X");
        }
        if (upload_step_ == 1 && upload_pos_ < upload.size()) {
            const std::string block_bytes = upload.substr(upload_pos_, block);
            upload_pos_ += block_bytes.size();
            return send_packet(line, "N" + block_bytes);
        }
        if (upload_step_ == 1) {
            upload_step_ = 2;
            return send_packet(line, "TC");
        }
        ++uploads_done;
        mode_ = Mode::terminal;
    }

    void agree(const std::string& host) {
        std::array<uint8_t, 17> a = {0, 0, 0, 0, 0, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0};
        const size_t n = std::min<size_t>(host.size(), 17);
        for (size_t i = 0; i < n; ++i) {
            const auto h = static_cast<uint8_t>(host[i]);
            a[i] = i >= 6 && i <= 13 ? static_cast<uint8_t>(own[i] | h) : std::min(own[i], h);
        }
        std::swap(a[0], a[1]);
        if (a[2] == 0) a[2] = 4;
        a[2] = std::min<uint8_t>(a[2], 16);
        for (size_t i = 0; i < 8; ++i) a[6 + i] |= FRAMING_MASK[i];
        if (n < 13) {
            a[14] = 0;
            a[15] = 0;
            a[16] = 1;
        }
        agreed = a;
        next_quote_ = QuoteTable{};
        if (n >= 13) {
            QuoteMask mask{};
            for (size_t i = 0; i < 8; ++i) mask[i] = a[6 + i];
            quote_table_build(next_quote_, mask);
        } else {
            quote_preset(next_quote_, a[4]);
        }
        quote_after_ack_ = true;
    }

    Mode mode_ = Mode::terminal;
    CheckMethod method_ = CheckMethod::checksum;
    QuoteTable quote_;
    QuoteTable next_quote_;
    bool quote_after_ack_ = false;
    std::array<uint8_t, 8192> buffer_{};
    FrameDecoder decoder_{method_, quote_, buffer_.data(), buffer_.size()};
    int current_ = 0;
    std::string own_packet_;
    int own_seq_ = -1;
    bool awaiting_ack_ = false;
    size_t upload_pos_ = 0;
    int upload_step_ = 0;
    int64_t last_rx_ms_ = 0;
    bool silent_ = false;
    int data_taken_ = 0;
    bool lose_next_ = false;
};

}  // namespace host_test
