// One download from TD to its result. The local file is written straight from PacketBuffer, with
// RTS held off around each write so that the host pauses while the disk works; the check over an
// existing file (for a resume) reads it through PacketBuffer in block-size chunks too.
#include "transfer/download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "link/failure.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "platform/messages.h"
#include "transfer/transfer_context.h"

namespace {

constexpr int32_t KEEP_ALIVE_GAP_S = 8;
constexpr const char* PARTIAL_TOO_LARGE =
    N_("既存ファイルが 4G バイト以上あるので再開できません\n");

int16_t cannot_create(TransferContext& t) {
    send_failure(t.link, "CCannot create file");
    return TRANSFER_FAILED;
}

// The file LocalPath names is to be replaced: the download goes beside it, and the file stays as
// it is until the new one is whole. 0, or -1 without memory.
void say_replaced_when_whole(TransferContext& t) {
    t.console.say(_("ファイル ("));
    t.console.say_local(t.names.replaced.path.get());
    t.console.say(_(") は受信が終わってから置き換えます\n"));
}

int16_t replace_when_whole(TransferContext& t) {
    if (download_beside(t) < 0) return TRANSFER_FAILED;
    say_replaced_when_whole(t);
    return 0;
}

// The check value of no bytes at all: the method's start value, as an empty file has it.
void check_of_nothing(CheckState& c) {
    c.reg.value16 = c.method == CheckMethod::checksum ? 0 : 0xFFFF;
    c.reg.value32 = 0xFFFFFFFF;
}

}  // namespace

int16_t download_prepare(TransferContext& t) {
    const FileNameNode* first = t.settings.file_names;
    int16_t built = -1;
    if (first != nullptr && first->name) {
        built = build_local_path(t, first->name.get(), NameOrigin::user);
    } else if (t.host_name.name) {
        // An unusable host name, harmless (0) or one that would leave the directory (1), has
        // been given a temporary name: the download may go there, it names no file of ours.
        built = build_local_path(t, t.host_name.name.get(), NameOrigin::host);
    }
    if (built < 0) return TRANSFER_FAILED;
    t.names.resume_mode = collision_check(t);
    if (t.names.resume_mode == ResumeMode::refused) return TRANSFER_FAILED;
    if (t.names.replacing) return replace_when_whole(t);
    if (t.names.replaced.path) say_replaced_when_whole(t);  // a resume of the partial beside it
    return 0;
}

void check_over_bytes(TransferContext& t, const uint8_t* bytes, uint32_t count) {
    check_over(t.link.check, bytes, count);
}

int64_t check_file_prefix(TransferContext& t, int64_t limit) {
    int32_t keep_alive_at = clock_now(t);
    t.console.say_plain(_("しばらくお待ちください\n"));
    if (t.link.packet.bytes == nullptr) return -1;
    std::FILE* file = open_local(t, "rb");
    if (file == nullptr) {
        // Otherwise the run would end with no word of why.
        say_about_file(t, _(") を読み出せないので再開できません\n"));
        return -1;
    }
    uint8_t* buffer = packet_read_buffer(t.link);

    if (std::fread(buffer, 1, 1, file) != 1) {
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) {
            t.console.say(_("既存ファイルに異常があります\n"));
            return -1;
        }
        t.console.say(_("既存ファイル内容は空です\n"));
        check_of_nothing(t.link.check);
        return 0;
    }
    check_start(t.link.check, buffer[0]);
    int64_t count = 1;  // 64 bits: a file of 2 GiB or more is counted exactly
    while (limit < 0 || limit - count > 0) {
        uint32_t chunk = t.link.block_bytes;
        if (limit >= 0) chunk = static_cast<uint32_t>(std::min<int64_t>(chunk, limit - count));
        const size_t got = std::fread(buffer, 1, chunk, file);
        if (got == 0) break;
        check_over_bytes(t, buffer, static_cast<uint32_t>(got));
        count += static_cast<int64_t>(got);
        const int32_t now = clock_now(t);
        if (now - keep_alive_at > KEEP_ALIVE_GAP_S) {
            link_put_text(t.serial, KEEP_ALIVE);
            keep_alive_at = now;
        }
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        t.console.say(_("既存ファイルに異常があります\n"));
        return -1;
    }
    return count;
}

int64_t send_resume_request(TransferContext& t, Download& d) {
    const char* path = t.names.local_path.path.get();
    if (path == nullptr) return -1;
    // Refused before any reading when Tr could not carry the size; the check stops one byte past
    // what it can carry, for a file that grows meanwhile.
    struct stat st {};
    if (stat(path, &st) == 0 && !protocol_carries(0, static_cast<uint64_t>(st.st_size))) {
        return refuse_too_large(t, _(PARTIAL_TOO_LARGE));
    }
    const int64_t size = check_file_prefix(t, static_cast<int64_t>(PROTOCOL_SIZE_MAX) + 1);
    if (size < 0) return -1;
    if (!protocol_carries(0, static_cast<uint64_t>(size))) {
        return refuse_too_large(t, _(PARTIAL_TOO_LARGE));
    }
    // Open before Tr goes out: once the host has been told to send only the rest, the rest has
    // to go after the bytes it follows, never into a temporary file of its own.
    d.file = open_for_appending(path);
    if (d.file == nullptr) {
        say_about_file(t, _(") に書き込めないので再開できません\n"));
        return cannot_create(t);
    }

    // "Tr", then two numbers of at most ten digits, each with its space, and a NUL.
    char text[SendSlot::KEPT_SIZE + 1] = {};
    text[0] = 'T';
    text[1] = 'r';
    char* end = put_decimal_sp(text + 2, static_cast<uint32_t>(size));
    end = put_decimal_sp(end, check_final_value(t.link.check));
    const auto length = static_cast<uint16_t>(end - text);

    // The Tr answers the TD in place of its acknowledgement.
    answer_in_place(t.link);
    if (send_kept(t.link, reinterpret_cast<const uint8_t*>(text), length, TABLE_IN_FORCE) < 0 ||
        window_drain(t.link, 0) < 0) {
        std::fclose(d.file);
        d.file = nullptr;
        return -1;
    }
    return size;
}

int16_t download_dispatch(TransferContext& t, Download& d) {
    const uint8_t* packet = t.link.packet.bytes.get();
    const uint16_t length = t.link.packet.length;
    const int letter = (packet != nullptr && length > 2) ? packet[2] : -1;
    switch (letter) {
        case 'I':
            return take_info_packet(t);
        case 'C':
            return end_download(t, d);
        case 'f':
            return TRANSFER_RESTART;
        default:
            return refuse_command(t);
    }
}

int16_t end_download(TransferContext& t, Download& d) {
    t.console.say(_("\n－転送終了－\n"));
    const bool stream_error = std::ferror(d.file) != 0;
    errno = 0;
    const bool close_failed = std::fclose(d.file) != 0;
    const int error = errno;
    d.file = nullptr;
    if (stream_error || close_failed) {
        // The last of the data reaches the disk here: a full disk shows first at the close.
        if (error != 0) say_file_error(t, _(") に書き込めません: "), error);
        t.console.say(_("ファイルをクローズできません\n"));
        send_failure(t.link, "EError during close");
        return TRANSFER_FAILED;
    }
    // A replaced file gives way only now, the new one whole.
    if (replace_with_download(t) < 0) {
        send_failure(t.link, "EError during close");
        return TRANSFER_FAILED;
    }
    send_ack(t.link, t.link.sender.current_seq);
    const char* path = t.names.local_path.path.get();
    if (t.file_info.valid && t.settings.set_time && path != nullptr) {
        (void)file_time_set(t.machine, path, t.file_info);
    }
    return TRANSFER_DONE;
}

namespace {

// A data packet: written with RTS held off, echoed, acknowledged and counted. 0 to go on, or the
// download's result.
int16_t take_data(TransferContext& t, Download& d, int16_t seq) {
    const uint8_t* packet = t.link.packet.bytes.get();
    const uint16_t n = static_cast<uint16_t>(t.link.packet.length - 2);
    if (!protocol_carries(d.bytes_in_file, n)) {
        return refuse_too_large(t, _("受信するデータが 4G バイトに達するので処理を中断します\n"));
    }
    rs_hold(t.serial);
    errno = 0;
    const size_t written = n > 0 ? std::fwrite(packet + 2, 1, n, d.file) : 0;
    const int error = errno;
    rs_release(t.serial);
    if (written < n) {
        t.console.say_plain("\n");  // the progress line stays whole above
        say_file_error(t, _(") に書き込めません: "), error != 0 ? error : EIO);
        t.console.say(_("書き込み失敗です。処理を中断します\n"));
        send_failure(t.link, "EWrite failure");
        return TRANSFER_FAILED;
    }
    if (t.settings.echo && t.file_info.valid && t.file_info.data_type == 'A') {
        echo_block(t, n, packet + 2);
    }
    send_ack(t.link, seq);
    d.bytes_in_file += static_cast<uint32_t>(written);
    int16_t result = 0;
    // Without the host's total only option x needs the update: the speed needs no total.
    if ((d.total != 0 || t.settings.min_speed != 0) &&
        progress_update(t, static_cast<int32_t>(d.total), static_cast<int32_t>(d.bytes_in_file),
                        d.packets) < 0) {
        t.console.say_plain("\n");
        t.console.say(_("転送速度が遅いので処理を中断します\n"));
        send_failure(t.link, "AUser abort");
        result = TRANSFER_TOO_SLOW;
    }
    // The count only tells the first packets from the rest: it stops at the top instead of
    // wrapping round to 0, which would restart the sampling in mid-file.
    if (d.packets < INT16_MAX) ++d.packets;
    return result;
}

// The host's Tf: the partial file does not match, and the file starts again, new, from its
// first byte (and so does the speed sampling). -1 when no file can be had.
int16_t start_again(TransferContext& t, Download& d, int16_t seq) {
    std::fclose(d.file);
    d.file = nullptr;
    t.console.say(_("内容が合致しません。新規作成します。\n"));
    if (ask_replace_same_name(t) == 1) {
        // A file that was there before this download (resumed, or appended to) stays as it is
        // until the new one is whole; a file of this download's own, or the partial one beside a
        // replaced file, starts again.
        const bool existed = t.names.resume_mode != ResumeMode::new_file;
        if (existed && !t.names.replaced.path && replace_when_whole(t) < 0) return -1;
        d.file = open_local(t, "wb");
    }
    if (d.file == nullptr) d.file = open_temp_file(t);
    if (d.file == nullptr) return -1;
    t.names.resume_mode = ResumeMode::new_file;
    send_ack(t.link, seq);
    d.bytes_in_file = 0;
    d.base = 0;
    d.packets = 0;
    return 0;
}

// What the download's dispatch of a packet other than TC and Tf leaves: 0 to go on, or the
// download's result.
int16_t after_command(TransferContext& t, Download& d, int16_t dispatched) {
    if (dispatched == TRANSFER_INFO_TAKEN && t.file_info.size_too_large) {
        // Known at once: receiving it would only fail after the first 4 GiB.
        return refuse_too_large(t, _("ホストのファイルが 4G バイト以上あるので受信できません\n"));
    }
    if (dispatched == TRANSFER_INFO_TAKEN) {
        d.total = t.file_info.size;
        show_total_size(t.console, static_cast<int32_t>(d.total));
        return 0;
    }
    return dispatched < 0 ? TRANSFER_FAILED : 0;
}

}  // namespace

int16_t download(TransferContext& t) {
    // A question the operator ended with a signal is no file that cannot be created.
    if (download_prepare(t) < 0)
        return t.serial.io.operator_abort ? TRANSFER_FAILED : cannot_create(t);

    Download d;
    if (t.names.resume_mode == ResumeMode::resume) {
        const int64_t resumed = send_resume_request(t, d);
        if (resumed < 0) return TRANSFER_FAILED;
        d.bytes_in_file = static_cast<uint64_t>(resumed);
        d.base = d.bytes_in_file;
    } else {
        d.file = open_local(t, t.names.resume_mode == ResumeMode::append ? "ab" : "wb");
        if (d.file == nullptr) return cannot_create(t);
        send_ack(t.link, t.link.sender.current_seq);
    }

    show_file_name(t);
    d.start_cs = clock_now_cs(t);
    int16_t result = 0;
    while (result == 0) {
        if (await_packet(t.link, RxState::wait_dle) < 0) {
            say_abandoned(t);
            result = t.serial.io.operator_abort ? TRANSFER_ABORTED : TRANSFER_FAILED;
            break;
        }
        const uint8_t* packet = t.link.packet.bytes.get();
        const uint16_t length = t.link.packet.length;
        const int16_t seq = static_cast<int16_t>(packet[0] - '0');
        const int type = length > 1 ? packet[1] : -1;
        if (type == 'N') {
            result = take_data(t, d, seq);
        } else if (type == 'T') {
            const int16_t r = download_dispatch(t, d);
            if (r == TRANSFER_DONE) {
                show_speed(t.console, static_cast<int32_t>(d.bytes_in_file - d.base),
                           clock_now_cs(t) - d.start_cs);
                return TRANSFER_DONE;
            }
            if (r != TRANSFER_RESTART) {
                result = after_command(t, d, r);
            } else if (start_again(t, d, seq) < 0) {
                return cannot_create(t);
            }
        } else {
            send_failure(t.link, "NUnknown packet");
            result = TRANSFER_FAILED;
        }
    }
    if (d.file != nullptr) std::fclose(d.file);
    if (result != TRANSFER_TOO_SLOW) offer_delete_partial(t);
    say_replaced_kept(t);
    return result;
}

void echo_block(TransferContext& t, uint16_t count, const uint8_t* bytes) {
    if (!t.echo.bytes) return;
    t.console.out_char('\n');
    for (uint16_t i = 0; i < count; ++i) echo_byte(t, bytes[i]);
    t.console.out_char('\n');
}

void echo_byte(TransferContext& t, uint8_t byte) {
    EchoBuffer& e = t.echo;
    if (!e.bytes) return;
    if (e.held != 0) {
        e.bytes[e.write_pos++] = static_cast<char>(e.held);
        e.held = 0;
    } else if (dos_lead_byte(byte)) {
        e.held = byte;
        return;
    }
    e.bytes[e.write_pos++] = static_cast<char>(byte);
    if (byte == '\n' || e.write_pos >= e.limit) {
        e.bytes[e.write_pos] = '\0';
        t.console.out_host_text(e.bytes.get());
        e.write_pos = 0;
    }
}
