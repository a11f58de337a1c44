// One download from TD to its result. The local file is written straight from PacketBuffer, with
// RTS held off around each write so that the host pauses while the disk works; the check over an
// existing file (for a resume) reads it through PacketBuffer in block-size chunks too.
#include "transfer/download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "link/failure.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "shell/agent.h"

namespace {

constexpr int32_t KEEP_ALIVE_GAP_S = 8;
constexpr const char* PARTIAL_TOO_LARGE = "既存ファイルが 4G バイト以上あるので再開できません\n";
constexpr uint8_t ECHO_FLAG = 4;  // bit 2 of message_bits: option l

int16_t cannot_create(Agent& a) {
    send_failure(a, "CCannot create file");
    return TRANSFER_FAILED;
}

// The check value of no bytes at all: the method's start value, as an empty file has it.
void check_of_nothing(CheckState& c) {
    c.reg.value16 = c.method == 0 ? 0 : 0xFFFF;
    c.reg.value32 = 0xFFFFFFFF;
}

}  // namespace

int16_t download_prepare(Agent& a) {
    const FileNameNode* first = a.options.file_names.first.get();
    int16_t built = -1;
    if (first != nullptr && first->name) {
        built = build_local_path(a, first->name.get(), NameOrigin::user);
    } else if (a.host_name.name) {
        // An unusable host name, harmless (0) or one that would leave the directory (1), has
        // been given a temporary name: the download may go there, it names no file of ours.
        built = build_local_path(a, a.host_name.name.get(), NameOrigin::host);
    }
    if (built < 0) return TRANSFER_FAILED;
    a.names.resume_mode = collision_check(a);
    return a.names.resume_mode < 0 ? TRANSFER_FAILED : 0;
}

void check_over_bytes(Agent& a, const uint8_t* bytes, uint32_t count) {
    check_over(a.check, bytes, count);
}

int64_t check_file_prefix(Agent& a, int64_t limit) {
    int32_t keep_alive_at = clock_now(a);
    say_plain(a, "しばらくお待ちください\n");
    uint8_t* buffer = a.packet.bytes.get();
    if (buffer == nullptr) return -1;
    std::FILE* file = open_local(a, "rb");
    if (file == nullptr) {
        // Otherwise the run would end with no word of why.
        say_about_file(a, ") を読み出せないので再開できません\n");
        return -1;
    }
    a.link.cached_seq = -1;  // PacketBuffer now holds file bytes, not a data packet's

    if (std::fread(buffer, 1, 1, file) != 1) {
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) {
            say(a, "既存ファイルに異常があります\n");
            return -1;
        }
        say(a, "既存ファイル内容は空です\n");
        check_of_nothing(a.check);
        return 0;
    }
    check_start(a.check, buffer[0]);
    int64_t count = 1;  // 64 bits: a file of 2 GiB or more is counted exactly
    while (limit < 0 || limit - count > 0) {
        uint32_t chunk = a.link.block_size;
        if (limit >= 0) chunk = static_cast<uint32_t>(std::min<int64_t>(chunk, limit - count));
        const size_t got = std::fread(buffer, 1, chunk, file);
        if (got == 0) break;
        check_over_bytes(a, buffer, static_cast<uint32_t>(got));
        count += static_cast<int64_t>(got);
        const int32_t now = clock_now(a);
        if (now - keep_alive_at > KEEP_ALIVE_GAP_S) {
            link_put_text(a, KEEP_ALIVE);
            keep_alive_at = now;
        }
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        say(a, "既存ファイルに異常があります\n");
        return -1;
    }
    return count;
}

int64_t send_resume_request(Agent& a, std::FILE*& file) {
    file = nullptr;
    const char* path = a.names.local_path.path.get();
    if (path == nullptr) return -1;
    // Refused before any reading when Tr could not carry the size; the check stops one byte past
    // what it can carry, for a file that grows meanwhile.
    struct stat st {};
    if (stat(path, &st) == 0 && !protocol_carries(0, static_cast<uint64_t>(st.st_size))) {
        return refuse_too_large(a, PARTIAL_TOO_LARGE);
    }
    const int64_t size = check_file_prefix(a, static_cast<int64_t>(PROTOCOL_SIZE_MAX) + 1);
    if (size < 0) return -1;
    if (!protocol_carries(0, static_cast<uint64_t>(size))) {
        return refuse_too_large(a, PARTIAL_TOO_LARGE);
    }
    // Open before Tr goes out: once the host has been told to send only the rest, the rest has
    // to go after the bytes it follows, never into a temporary file of its own.
    file = open_for_appending(path);
    if (file == nullptr) {
        say_about_file(a, ") に書き込めないので再開できません\n");
        return cannot_create(a);
    }

    a.link.cached_seq = -1;
    char* text = reinterpret_cast<char*>(a.packet.bytes.get());
    text[0] = 'T';
    text[1] = 'r';
    put_decimal_sp(a, static_cast<uint32_t>(size), text + 2);
    put_decimal_sp(a, check_final_value(a.check), nullptr);
    const auto length = static_cast<uint16_t>(a.link.decimal_cursor - text);

    // The Tr answers the TD in place of its acknowledgement.
    a.link.last_acked = a.link.current_seq;
    a.link.current_seq = next_seq(a.link.current_seq);
    SendSlot& slot = a.window[static_cast<size_t>(a.link.current_seq)];
    slot.kind = SlotKind::data;
    slot.file = nullptr;
    slot.offset = 0;
    a.link.packet_length = length;
    keep_packet_bytes(a, length);
    if (packet_send(a, length) < 0 || window_drain(a, 0) < 0) {
        std::fclose(file);
        file = nullptr;
        return -1;
    }
    return size;
}

int16_t download(Agent& a) {
    if (download_prepare(a) < 0) return cannot_create(a);

    // B and base stay within PROTOCOL_SIZE_MAX; 64 bits keep the test for it exact.
    uint64_t bytes_in_file = 0;  // B
    uint64_t base = 0;
    std::FILE* file = nullptr;
    if (a.names.resume_mode == RESUME_RESUME) {
        const int64_t resumed = send_resume_request(a, file);
        if (resumed < 0) return TRANSFER_FAILED;
        bytes_in_file = static_cast<uint64_t>(resumed);
        base = bytes_in_file;
    } else {
        file = open_local(a, a.names.resume_mode == RESUME_APPEND ? "ab" : "wb");
        if (file == nullptr) return cannot_create(a);
        send_ack(a, a.link.current_seq);
    }

    show_file_name(a);
    const int32_t start_s = clock_now(a);
    uint32_t total = 0;
    int16_t packets = 0;  // K
    int16_t result = 0;
    while (result == 0) {
        if (await_packet(a, 1) < 0) {
            say(a, "\n処理を中断します\n");
            result = TRANSFER_FAILED;
            break;
        }
        const uint8_t* packet = a.packet.bytes.get();
        const uint16_t length = a.link.packet_length;
        const int16_t seq = static_cast<int16_t>(packet[0] - '0');
        const int type = length > 1 ? packet[1] : -1;

        if (type == 'N') {
            const uint16_t n = static_cast<uint16_t>(length - 2);
            if (!protocol_carries(bytes_in_file, n)) {
                result =
                    refuse_too_large(a, "受信するデータが 4G バイトに達するので処理を中断します\n");
                break;
            }
            rs_hold(a);
            const size_t written = n > 0 ? std::fwrite(packet + 2, 1, n, file) : 0;
            rs_release(a);
            if (written < n) {
                say(a, "書き込み失敗です。処理を中断します\n");
                send_failure(a, "EWrite failure");
                result = TRANSFER_FAILED;
                break;
            }
            if ((a.options.message_bits & ECHO_FLAG) != 0 && a.file_info.valid &&
                a.file_info.data_type == 'A') {
                echo_block(a, n, packet + 2);
            }
            send_ack(a, seq);
            bytes_in_file += static_cast<uint32_t>(written);
            if (total != 0 && progress_update(a, static_cast<int32_t>(total),
                                              static_cast<int32_t>(bytes_in_file), packets) < 0) {
                say(a, "転送速度が遅いので処理を中断します\n");
                send_failure(a, "AUser abort");
                result = TRANSFER_TOO_SLOW;
            }
            // The count only tells the first packets from the rest: it stops at the top instead
            // of wrapping round to 0, which would restart the sampling in mid-file.
            if (packets < INT16_MAX) ++packets;
        } else if (type == 'T') {
            const int letter = length > 2 ? packet[2] : -1;
            const int16_t r = t_dispatch(a, true, file);
            if (r == TRANSFER_DONE) {
                show_speed(a, static_cast<int32_t>(bytes_in_file - base),
                           static_cast<uint32_t>(clock_now(a) - start_s));
                return TRANSFER_DONE;
            }
            if (r == TRANSFER_INFO_TAKEN && a.file_info.size_too_large) {
                // Known at once: receiving it would only fail after the first 4 GiB.
                result =
                    refuse_too_large(a, "ホストのファイルが 4G バイト以上あるので受信できません\n");
            } else if (r == TRANSFER_INFO_TAKEN) {
                total = a.file_info.size;
                show_total_size(a, static_cast<int32_t>(total));
            } else if (r == TRANSFER_RESTART) {
                std::fclose(file);
                file = nullptr;
                say(a, "内容が合致しません。新規作成します。\n");
                if (ask_replace_same_name(a) == 1) file = open_local(a, "wb");
                if (file == nullptr) file = open_temp_file(a);
                if (file == nullptr) return cannot_create(a);
                a.names.resume_mode = RESUME_NEW;
                send_ack(a, seq);
                bytes_in_file = 0;
                base = 0;
                // The file starts again from its first byte: so does the speed sampling.
                packets = 0;
            } else if (r < 0) {
                if (letter == 'C') file = nullptr;  // end_download has closed it either way
                result = TRANSFER_FAILED;
            }
        } else {
            send_failure(a, "NUnknown packet");
            result = TRANSFER_FAILED;
        }
    }
    if (file != nullptr) std::fclose(file);
    if (result != TRANSFER_TOO_SLOW) offer_delete_partial(a);
    return result;
}

void echo_block(Agent& a, uint16_t count, const uint8_t* bytes) {
    if (!a.echo.bytes) return;
    out_char(a, '\n');
    for (uint16_t i = 0; i < count; ++i) echo_byte(a, bytes[i]);
    out_char(a, '\n');
}

void echo_byte(Agent& a, uint8_t byte) {
    EchoBuffer& e = a.echo;
    if (!e.bytes) return;
    if (e.held != 0) {
        e.bytes[e.write_pos++] = static_cast<char>(e.held);
        e.held = 0;
    } else if (is_lead_byte(byte)) {
        e.held = byte;
        return;
    }
    e.bytes[e.write_pos++] = static_cast<char>(byte);
    if (byte == '\n' || e.write_pos >= e.limit) {
        e.bytes[e.write_pos] = '\0';
        out_host_text(a, e.bytes.get());
        e.write_pos = 0;
    }
}
