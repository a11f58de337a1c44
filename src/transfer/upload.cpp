// One upload from TU or Tu to its result. Each block is read from the file straight into
// PacketBuffer behind the 'N'; its slot names the file and the offset, so a resend reads the block
// again instead of the window keeping copies. The file is closed only once every packet read from
// it has been acknowledged.
#include "transfer/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "codec/block_units.h"
#include "codec/check.h"
#include "link/failure.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "platform/messages.h"
#include "transfer/transfer_context.h"
#include "transfer/upload_file.h"

namespace {

constexpr int ASK_NAME_SIZE = 80;

void start_name_list(TransferContext& t) {
    UploadNames& u = t.upload_names;
    if (u.started) return;
    u.current = t.settings.file_names;
    u.started = true;
}

// Only a regular file has bytes to send and a size: a directory, a FIFO or a device opens
// for reading but counts as a file that cannot be opened. `error`: why the open failed (errno),
// or 0.
std::FILE* open_upload_file(TransferContext& t, int& error) {
    errno = 0;
    std::FILE* file = open_local(t, "rb");
    error = file == nullptr ? errno : 0;
    if (file == nullptr) return nullptr;
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// Why the file is not sent: several names alike but for case, the system's reason for a file
// that is there but cannot be read, or that it cannot be opened.
void say_not_opened(TransferContext& t, NameMatch match, int error) {
    if (match == NameMatch::several) {
        say_about_file(
            t,
            _(") に大文字と小文字だけが違うファイルが 2 つ以上あるので、どれか決められません\n"));
    } else if (error != 0 && error != ENOENT) {
        say_file_error(t, _(") を読み出せません: "), error);
    } else {
        say_cannot_open(t);
    }
}

void read_failed(TransferContext& t) {
    send_failure(t.link, "EFile read failure");
    t.console.say(_("ファイルの読み込み中に異常がありました\n"));
}

// Refused before anything is acknowledged or read: the host could be told neither its size nor,
// past 4 GiB, where a resend starts.
bool refused_as_too_large(TransferContext& t, std::FILE* file) {
    if (protocol_carries(0, file_size(file))) return false;
    say_about_file(t, _(") は 4G バイト以上あるので送信できません\n"));
    (void)refuse_too_large(t, nullptr);
    return true;
}

constexpr const char* STREAM_TOO_LARGE =
    N_("送信するデータが 4G バイトに達するので処理を中断します\n");

// Option a: at the end of a file, once every packet read from it is acknowledged, it is closed
// and the next listed file joins the stream (none: the stream has ended). 0, or the negative
// result of the drain or of the refusal of a stream that would reach 4 GiB.
int16_t next_stream_file(TransferContext& t, std::FILE*& file, uint64_t& total,
                         uint64_t& file_end) {
    const int16_t drained = window_drain(t.link, 0);
    if (drained < 0) return drained;
    window_close_file(t.link, file);
    file = find_upload_file(t, false);
    if (file == nullptr) return 0;
    show_file_name(t);
    file_end = file_size(file);
    if (!protocol_carries(total, file_end)) return refuse_too_large(t, _(STREAM_TOO_LARGE));
    total += file_end;
    show_total_size(t.console, static_cast<int32_t>(total));
    return 0;
}

// An upload's stream: the file being sent, where it should end, and the bytes of the whole
// stream (one file, or with option a several). In 64 bits, and never past PROTOCOL_SIZE_MAX, so
// no count or position wraps.
struct UploadStream {
    std::FILE* file = nullptr;
    uint64_t total = 0;
    uint64_t file_end = 0;  // where the present file should end
    uint64_t position = 0;  // in the present file
    uint64_t done = 0;      // bytes of the stream sent
    uint16_t block_bytes = 0;
    int16_t packets = 0;
};

// send_block's result when the stream has ended well: TC follows.
constexpr int16_t STREAM_ENDED = 1;

// Reads the next block of the stream and sends it, judging the speed. 0 to go on, STREAM_ENDED,
// or the upload's negative result.
int16_t send_block(TransferContext& t, UploadStream& u) {
    const int32_t got = data_packet_read(t.link, u.file, u.position, u.block_bytes);
    // A file that ends before the size it had when opened, or before the bytes already sent
    // (the stream's buffer may still have held them), has been cut short under us: ending there
    // would give the host a short file as a finished transfer.
    if (got < 0 || (got == 0 && (u.position < u.file_end || file_size(u.file) < u.position))) {
        read_failed(t);
        return TRANSFER_FAILED;
    }
    if (got == 0) {
        if (!t.settings.append) return STREAM_ENDED;
        const int16_t r = next_stream_file(t, u.file, u.total, u.file_end);
        if (r < 0) return r;
        if (u.file == nullptr) return STREAM_ENDED;
        u.position = 0;
        return 0;
    }
    // A file that grows while it is sent.
    if (!protocol_carries(u.done, static_cast<uint64_t>(got))) {
        return refuse_too_large(t, _(STREAM_TOO_LARGE));
    }
    const int16_t sent =
        send_data(t.link, u.file, static_cast<uint32_t>(u.position), static_cast<uint16_t>(got));
    if (sent < 0) {
        send_failure(t.link, "ATransfer cancelled");
        return sent;
    }
    u.done += static_cast<uint64_t>(got);
    u.position += static_cast<uint64_t>(got);
    int16_t result = 0;
    if (progress_update(t, static_cast<int32_t>(u.total), static_cast<int32_t>(u.done), u.packets) <
        0) {
        t.console.say_plain("\n");  // the progress line stays whole above
        t.console.say(_("転送速度が遅いので処理を中断します\n"));
        send_failure(t.link, "AUser abort");
        result = TRANSFER_TOO_SLOW;
    }
    if (u.packets < INT16_MAX) ++u.packets;  // stops at the top, as the download's count
    return result;
}

}  // namespace

uint64_t file_size(std::FILE* file) {
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
    const long end = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

void upload_info_prepare(TransferContext& t) {
    FileInfo& info = t.file_info;
    info.valid = false;
    const char* path = t.names.local_path.path.get();
    if (path == nullptr || file_time_get(t.machine, path, info) < 0) return;
    info.data_type = t.settings.binary || !file_is_text(path) ? 'B' : 'A';
    info.compression = 0;
    if (file_info_set_name(t.machine.text_edge(), info, path) < 0) return;  // no name, no TI
    info.valid = true;
}

std::FILE* ask_upload_file(TransferContext& t) {
    char answer[ASK_NAME_SIZE] = {};
    for (;;) {
        if (ask_file_name(t, answer) < 0) return nullptr;
        int error = 0;
        if (build_local_path(t, answer, NameOrigin::user) == 0) {
            std::FILE* file = open_upload_file(t, error);
            if (file != nullptr) return file;
        }
        say_not_opened(t, NameMatch::as_given, error);
    }
}

std::FILE* find_upload_file(TransferContext& t, bool first) {
    UploadNames& u = t.upload_names;
    start_name_list(t);
    u.host_name_unusable = false;
    // A TI left from an earlier transfer must not go out for whatever file this call finds:
    // only upload_info_prepare of this call's first name makes it valid again.
    if (first) t.file_info.valid = false;
    bool taking_first = first;
    for (;;) {
        const char* name = nullptr;
        NameOrigin origin = NameOrigin::user;
        if (taking_first) {
            name = t.host_name.name.get();
            origin = NameOrigin::host;
            if (!t.settings.append && u.current != nullptr) {
                name = u.current->name.get();
                origin = NameOrigin::user;
            }
            u.head_pending = true;
        } else {
            if (!u.head_pending && u.current != nullptr) u.current = u.current->next.get();
            u.head_pending = false;
            if (u.current == nullptr) return nullptr;
            name = u.current->name.get();
        }

        // A host name that would leave the directory (result 1) stands for a temporary name:
        // that file is not the host's to read, so it counts as a name that cannot be built.
        const int16_t built = name != nullptr ? build_local_path(t, name, origin) : -1;
        if (built != 0) {
            if (built > 0 && origin == NameOrigin::host) u.host_name_unusable = true;
            if (!t.settings.append) {
                t.console.say(_("ファイル名の処理中に異常がありました\n"));
                return nullptr;
            }
            taking_first = false;
            continue;
        }
        const NameMatch match =
            origin == NameOrigin::host ? match_case_blind(t) : NameMatch::as_given;
        if (taking_first) upload_info_prepare(t);
        int error = 0;
        std::FILE* file = match == NameMatch::several ? nullptr : open_upload_file(t, error);
        if (file != nullptr) return file;
        // The TI just prepared describes a file that is not sent.
        t.file_info.valid = false;
        say_not_opened(t, match, error);
        if (!t.settings.append) return ask_upload_file(t);
        taking_first = false;
    }
}

int16_t upload(TransferContext& t, bool ack_tu, std::FILE* file) {
    if (file == nullptr) {
        file = find_upload_file(t, true);
        if (file == nullptr) {
            send_failure(t.link, "MFile not found");
            return TRANSFER_FAILED;
        }
    }
    if (refused_as_too_large(t, file)) {
        std::fclose(file);
        return TRANSFER_FAILED;
    }
    UploadStream u;
    u.file = file;
    u.total = file_size(file);
    u.file_end = u.total;
    const long here = std::ftell(file);
    u.position = here < 0 ? 0 : static_cast<uint64_t>(here);
    u.done = u.position;
    const uint64_t start = u.position;
    u.block_bytes = static_cast<uint16_t>(
        std::min<int32_t>(int32_t{t.in_force.block_units} * BLOCK_UNIT_BYTES, t.link.block_bytes));

    if (ack_tu) send_ack(t.link, t.link.sender.current_seq);
    show_file_name(t);
    show_total_size(t.console, static_cast<int32_t>(u.total));

    int16_t result = 0;
    if (t.in_force.fi > 0 && t.file_info.valid) result = send_file_info(t.link, t.file_info, 0);
    if (result < 0) {
        window_close_file(t.link, u.file);
        return result;
    }

    const int64_t start_cs = clock_now_cs(t);
    while ((result = send_block(t, u)) == 0) {
    }
    if (result == STREAM_ENDED) {
        result = send_text(t.link, "TC");
        if (result == 0) result = window_drain(t.link, 0);
        // The end as a download's: the host has the whole file once it has taken TC.
        if (result == 0) {
            t.console.say(_("\n－転送終了－\n"));
        } else {
            t.console.say_plain("\n");
        }
        // The bytes that went out, which is total - start unless the file changed under us.
        show_speed(t.console, static_cast<int32_t>(u.done - start), clock_now_cs(t) - start_cs);
    }
    window_close_file(t.link, u.file);
    return result != 0 ? result : TRANSFER_DONE;
}

int16_t refuse_upload_resume(TransferContext& t, int16_t ur) {
    if (ur == 2) {
        int16_t r = send_text(t.link, "Tf");
        if (r >= 0) r = window_drain(t.link, 0);
        return r;
    }
    t.console.say(_("ホストの途中のファイルが手元のファイルと合わないので再開できません\n"));
    (void)send_text(t.link, "Fr");
    return TRANSFER_FAILED;
}

int16_t upload_resume(TransferContext& t) {
    const uint8_t* packet = t.link.packet.bytes.get();
    send_ack(t.link, static_cast<int16_t>(packet[0] - '0'));

    field_begin(t, 4);
    const auto size = static_cast<uint32_t>(field_number(t));
    const auto check = static_cast<uint32_t>(field_number(t));
    while (t.fields.position < t.fields.end && packet[t.fields.position] == ' ') {
        ++t.fields.position;
    }
    const int32_t name_length =
        static_cast<int32_t>(t.fields.end) - static_cast<int32_t>(t.fields.position) - 3;
    if (t.fields.error || store_host_name(t, packet + t.fields.position, name_length) < 0) {
        send_failure(t.link, "MFile not found");
        return TRANSFER_FAILED;
    }

    std::FILE* file = find_upload_file(t, true);
    if (file == nullptr) {
        if (t.upload_names.host_name_unusable) send_failure(t.link, "MFile not found");
        return TRANSFER_FAILED;
    }
    if (refused_as_too_large(t, file)) {
        std::fclose(file);
        return TRANSFER_FAILED;
    }

    // A size of 0 leaves nothing to compare: the upload starts at the first byte.
    int64_t offset = 0;
    if (size > 0) {
        // The whole size as the limit: a host part of 2 GiB or more is compared like any other.
        const int64_t covered = check_file_prefix(t, size);
        // The host's check covers its size bytes: a shorter local file cannot match, whatever a
        // short check value (the one-byte checksum) says.
        const bool matches = covered == int64_t{size} && check_verify(t.link.check, check) == 1;
        if (matches) {
            offset = covered;
        } else if (refuse_upload_resume(t, t.in_force.ur) < 0) {
            window_close_file(t.link, file);
            return TRANSFER_FAILED;
        }
    }
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
        window_close_file(t.link, file);
        read_failed(t);
        return TRANSFER_FAILED;
    }
    return upload(t, false, file);
}
