// The host's transfer packets arrive here from the dispatch loop (no download running) and from the
// download (its file open). Each command is acknowledged where the step it starts says so, never on
// receipt: the acknowledgement tells the host that the agent has done its part.
#include "transfer/commands.h"

#include <cstring>
#include <new>

#include "link/failure.h"
#include "link/sender.h"
#include "platform/messages.h"
#include "transfer/transfer_context.h"

int16_t store_host_name(TransferContext& t, const uint8_t* text, int32_t length) {
    if (length <= 0) return TRANSFER_FAILED;
    t.host_name.name.reset();
    std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
    if (!copy) return TRANSFER_FAILED;
    std::memcpy(copy.get(), text, static_cast<size_t>(length));
    copy[length] = '\0';
    t.host_name.name = std::move(copy);
    return 0;
}

int16_t refuse_too_large(TransferContext& t, const char* message) {
    if (message != nullptr) t.console.say(message);
    send_failure(t.link, "EFile too large");
    return TRANSFER_FAILED;
}

static int16_t not_accepted(TransferContext& t) {
    t.console.say(_("処理できないデータを受け取りました\n"));
    send_failure(t.link, "NInvalid T Packet");
    return TRANSFER_FAILED;
}

void say_abandoned(TransferContext& t) {
    SerialContext& s = t.serial;
    if (!s.io.operator_abort) {
        t.console.say(_("\n処理を中断します\n"));
        return;
    }
    if (!s.io.cancel_said) {
        t.console.say_plain("\n");  // the progress line stays whole above
        say_operator_cancel(s);
    }
    t.console.say(_("処理を中断します\n"));
}

// A transfer the operator gave up ends alike, whatever kind it was and wherever it waited. A
// line that went dead gives the abort key's value too, in turns with the time-out; without the
// operator it is a transfer that failed, as the download has it.
static int16_t given_up(TransferContext& t, int16_t result) {
    if (result >= 0) return result;
    if (!t.serial.io.operator_abort) return result == LINK_ABORT_KEY ? TRANSFER_FAILED : result;
    if (result != TRANSFER_ABORTED) say_abandoned(t);  // the download has said it
    send_failure(t.link, "ATransfer cancelled");
    return TRANSFER_ABORTED;
}

int16_t t_dispatch(TransferContext& t, bool in_download, std::FILE* file) {
    const uint8_t* packet = t.link.packet.bytes.get();
    const uint16_t length = t.link.packet.length;
    // A packet that ends before its command letter has none: no letter is accepted.
    const int letter = (packet != nullptr && length > 2) ? packet[2] : -1;

    if (!in_download && (letter == 'D' || letter == 'U' || letter == 'u')) {
        // A key given before this transfer began does not count as giving it up.
        t.serial.io.operator_abort = false;
    }
    if (!in_download && (letter == 'D' || letter == 'U')) {
        t.file_info.valid = false;
        if (length <= 4) {
            t.console.say(_("ホストがファイル名を送ってきません\n"));
            return TRANSFER_FAILED;
        }
        if (store_host_name(t, packet + 4, static_cast<int32_t>(length) - 4) < 0) {
            t.console.say(_("メモリが足りません\n"));
            return TRANSFER_FAILED;
        }
    }

    switch (letter) {
        case 'D':
            return in_download ? not_accepted(t) : given_up(t, download(t));
        case 'U':
            return in_download ? not_accepted(t) : given_up(t, upload(t, true, nullptr));
        case 'u':
            return in_download ? not_accepted(t) : given_up(t, upload_resume(t));
        case 'I':
            // A malformed TI is acknowledged all the same; FileInfo then stays not valid.
            (void)take_file_info(t);
            send_ack(t.link, t.link.sender.current_seq);
            return TRANSFER_INFO_TAKEN;
        case 'C':
            return in_download ? end_download(t, file) : not_accepted(t);
        case 'f':
            return in_download ? TRANSFER_RESTART : not_accepted(t);
        default:
            return not_accepted(t);
    }
}
