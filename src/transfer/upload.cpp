// One upload from TU or Tu to its result. Each block is read from the file straight into
// PacketBuffer behind the 'N'; its slot names the file and the offset, so a resend reads the block
// again instead of the window keeping copies. The file is closed only once every packet read from
// it has been acknowledged.
#include "transfer/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "link/check.h"
#include "link/failure.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "shell/agent.h"

namespace {

constexpr int ASK_NAME_SIZE = 80;

void start_name_list(Agent& a) {
    UploadNames& u = a.upload_names;
    if (u.started) return;
    u.current = a.options.file_names.first.get();
    u.started = true;
}

// Only a regular file has bytes to send and a size: a directory, a FIFO or a device opens
// for reading but counts as a file that cannot be opened.
std::FILE* open_upload_file(Agent& a) {
    std::FILE* file = open_local(a, "rb");
    if (file == nullptr) return nullptr;
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

void read_failed(Agent& a) {
    send_failure(a, "EFile read failure");
    say(a, "ファイルの読み込み中に異常がありました\n");
}

// Refused before anything is acknowledged or read: the host could be told neither its size nor,
// past 4 GiB, where a resend starts.
bool refused_as_too_large(Agent& a, std::FILE* file) {
    if (protocol_carries(0, file_size(file))) return false;
    say_about_file(a, ") は 4G バイト以上あるので送信できません\n");
    (void)refuse_too_large(a, nullptr);
    return true;
}

constexpr const char* STREAM_TOO_LARGE = "送信するデータが 4G バイトに達するので処理を中断します\n";

}  // namespace

uint64_t file_size(std::FILE* file) {
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
    const long end = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

void upload_info_prepare(Agent& a) {
    FileInfo& info = a.file_info;
    info.valid = false;
    const char* path = a.names.local_path.path.get();
    if (path == nullptr || file_time_get(a, path, info) < 0) return;
    info.data_type = (a.options.flags & FLAG_BINARY) != 0 ? 'B' : 'A';
    info.compression = 0;
    if (file_info_set_name(a, info, path) < 0) return;  // no name, no TI
    info.valid = true;
}

std::FILE* ask_upload_file(Agent& a) {
    char answer[ASK_NAME_SIZE] = {};
    for (;;) {
        if (ask_file_name(a, answer) < 0) return nullptr;
        if (build_local_path(a, answer, NameOrigin::user) == 0) {
            std::FILE* file = open_upload_file(a);
            if (file != nullptr) return file;
        }
        say_cannot_open(a);
    }
}

std::FILE* find_upload_file(Agent& a, bool first) {
    UploadNames& u = a.upload_names;
    start_name_list(a);
    u.host_name_unusable = false;
    // A TI left from an earlier transfer must not go out for whatever file this call finds:
    // only upload_info_prepare of this call's first name makes it valid again.
    if (first) a.file_info.valid = false;
    bool taking_first = first;
    for (;;) {
        const char* name = nullptr;
        NameOrigin origin = NameOrigin::user;
        if (taking_first) {
            name = a.host_name.name.get();
            origin = NameOrigin::host;
            if (a.options.append == 0 && u.current != nullptr) {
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
        const int16_t built = name != nullptr ? build_local_path(a, name, origin) : -1;
        if (built != 0) {
            if (built > 0 && origin == NameOrigin::host) u.host_name_unusable = true;
            if (a.options.append == 0) {
                say(a, "ファイル名の処理中に異常がありました\n");
                return nullptr;
            }
            taking_first = false;
            continue;
        }
        if (taking_first) upload_info_prepare(a);
        std::FILE* file = open_upload_file(a);
        if (file != nullptr) return file;
        // The TI just prepared describes a file that is not sent.
        a.file_info.valid = false;
        say_cannot_open(a);
        if (a.options.append == 0) return ask_upload_file(a);
        taking_first = false;
    }
}

int16_t upload(Agent& a, bool ack_tu, std::FILE* file) {
    if (file == nullptr) {
        file = find_upload_file(a, true);
        if (file == nullptr) {
            send_failure(a, "MFile not found");
            return TRANSFER_FAILED;
        }
    }
    if (refused_as_too_large(a, file)) {
        std::fclose(file);
        return TRANSFER_FAILED;
    }
    // In 64 bits, and never past PROTOCOL_SIZE_MAX, so no count or position wraps.
    uint64_t total = file_size(file);
    uint64_t file_end = total;  // where the present file should end
    const long here = std::ftell(file);
    const uint64_t start = here < 0 ? 0 : static_cast<uint64_t>(here);
    const uint16_t block = static_cast<uint16_t>(
        std::min<int32_t>(int32_t{a.params.bs_in_force} * 128, a.link.block_size));

    if (ack_tu) send_ack(a, a.link.current_seq);
    show_file_name(a);
    show_total_size(a, static_cast<int32_t>(total));

    int16_t result = 0;
    if (a.params.fi_in_force > 0 && a.file_info.valid) result = send_file_info(a, 0);
    if (result < 0) {
        window_forget_file(a, file);
        std::fclose(file);
        return result;
    }

    const int32_t start_s = clock_now(a);
    uint64_t position = start;
    uint64_t done = start;
    int16_t packets = 0;
    while (result == 0) {
        uint8_t* packet = a.packet.bytes.get();
        a.link.cached_seq = -1;
        packet[0] = 'N';
        size_t got = 0;
        bool failed = std::fseek(file, static_cast<long>(position), SEEK_SET) != 0;
        if (!failed) {
            got = std::fread(packet + 1, 1, block, file);
            failed = got == 0 && std::ferror(file) != 0;
        }
        // A file that ends before the size it had when opened, or before the bytes already sent
        // (the stream's buffer may still have held them), has been cut short under us: ending
        // there would give the host a short file as a finished transfer.
        if (failed || (got == 0 && (position < file_end || file_size(file) < position))) {
            read_failed(a);
            result = TRANSFER_FAILED;
            break;
        }
        if (got == 0) {
            if (a.options.append == 0) break;
            const int16_t drained = window_drain(a, 0);
            if (drained < 0) {
                result = drained;
                break;
            }
            window_forget_file(a, file);
            std::fclose(file);
            file = find_upload_file(a, false);
            if (file == nullptr) break;
            show_file_name(a);
            file_end = file_size(file);
            if (!protocol_carries(total, file_end)) {
                result = refuse_too_large(a, STREAM_TOO_LARGE);
                break;
            }
            total += file_end;
            show_total_size(a, static_cast<int32_t>(total));
            position = 0;
            continue;
        }
        // A file that grows while it is sent.
        if (!protocol_carries(done, got)) {
            result = refuse_too_large(a, STREAM_TOO_LARGE);
            break;
        }

        a.link.current_seq = next_seq(a.link.current_seq);
        SendSlot& slot = a.window[static_cast<size_t>(a.link.current_seq)];
        slot.kind = SlotKind::data;
        slot.file = file;
        slot.offset = static_cast<uint32_t>(position);
        a.link.cached_seq = a.link.current_seq;
        a.link.packet_length = static_cast<uint16_t>(got + 1);
        const int16_t sent = packet_send(a, static_cast<uint16_t>(got + 1));
        if (sent < 0) {
            send_failure(a, "ATransfer cancelled");
            result = sent;
            break;
        }
        done += got;
        position += got;
        if (progress_update(a, static_cast<int32_t>(total), static_cast<int32_t>(done), packets) <
            0) {
            say(a, "転送速度が遅いので処理を中断します\n");
            send_failure(a, "AUser abort");
            result = TRANSFER_TOO_SLOW;
        }
        if (packets < INT16_MAX) ++packets;  // stops at the top, as the download's count
    }

    if (result == 0) {
        result = send_text(a, "TC");
        if (result == 0) result = window_drain(a, 0);
        say_plain(a, "\n");
        // The bytes that went out, which is total - start unless the file changed under us.
        show_speed(a, static_cast<int32_t>(done - start),
                   static_cast<uint32_t>(clock_now(a) - start_s));
    }
    window_forget_file(a, file);
    if (file != nullptr) std::fclose(file);
    return result != 0 ? result : TRANSFER_DONE;
}

int16_t refuse_upload_resume(Agent& a, int16_t ur) {
    if (ur == 2) {
        int16_t r = send_text(a, "Tf");
        if (r >= 0) r = window_drain(a, 0);
        return r;
    }
    (void)send_text(a, "Fr");
    return TRANSFER_FAILED;
}

int16_t upload_resume(Agent& a) {
    const uint8_t* packet = a.packet.bytes.get();
    send_ack(a, static_cast<int16_t>(packet[0] - '0'));

    field_begin(a, 4);
    const auto size = static_cast<uint32_t>(field_number(a));
    const auto check = static_cast<uint32_t>(field_number(a));
    while (a.fields.position < a.fields.end && packet[a.fields.position] == ' ') {
        ++a.fields.position;
    }
    const int32_t name_length =
        static_cast<int32_t>(a.fields.end) - static_cast<int32_t>(a.fields.position) - 3;
    if (a.fields.error || store_host_name(a, packet + a.fields.position, name_length) < 0) {
        send_failure(a, "MFile not found");
        return TRANSFER_FAILED;
    }

    std::FILE* file = find_upload_file(a, true);
    if (file == nullptr) {
        if (a.upload_names.host_name_unusable) send_failure(a, "MFile not found");
        return TRANSFER_FAILED;
    }
    if (refused_as_too_large(a, file)) {
        std::fclose(file);
        return TRANSFER_FAILED;
    }

    // A size of 0 leaves nothing to compare: the upload starts at the first byte.
    int64_t offset = 0;
    if (size > 0) {
        // The whole size as the limit: a host part of 2 GiB or more is compared like any other.
        const int64_t covered = check_file_prefix(a, size);
        // The host's check covers its size bytes: a shorter local file cannot match, whatever a
        // short check value (the one-byte checksum) says.
        const bool matches = covered == int64_t{size} && check_verify(a.check, check) == 1;
        if (matches) {
            offset = covered;
        } else if (refuse_upload_resume(a, a.params.ur_in_force) < 0) {
            window_forget_file(a, file);
            std::fclose(file);
            return TRANSFER_FAILED;
        }
    }
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
        window_forget_file(a, file);
        std::fclose(file);
        read_failed(a);
        return TRANSFER_FAILED;
    }
    return upload(a, false, file);
}
