#include "transfer/commands.h"

#include "link/failure.h"
#include "link/sender.h"
#include "platform/messages.h"
#include "transfer/transfer_context.h"

namespace {

// A transfer the operator gave up ends alike, whatever kind it was and wherever it waited. A
// line that went dead gives the abort key's value too, in turns with the time-out; without the
// operator it is a transfer that failed, as the download has it.
int16_t given_up(TransferContext& t, int16_t result) {
    if (result >= 0) return result;
    if (!t.serial.io.operator_abort) return result == LINK_ABORT_KEY ? TRANSFER_FAILED : result;
    if (result != TRANSFER_ABORTED) say_abandoned(t);  // the download has said it
    send_failure(t.link, "ATransfer cancelled");
    return TRANSFER_ABORTED;
}

}  // namespace

int16_t t_dispatch(TransferContext& t) {
    const uint8_t* packet = t.link.packet.bytes.get();
    const uint16_t length = t.link.packet.length;
    // A packet that ends before its command letter has none: no letter is accepted.
    const int letter = (packet != nullptr && length > 2) ? packet[2] : -1;

    if (letter == 'D' || letter == 'U' || letter == 'u') {
        // A key given before this transfer began does not count as giving it up.
        t.serial.io.operator_abort = false;
    }
    if (letter == 'D' || letter == 'U') {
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
            return given_up(t, download(t));
        case 'U':
            return given_up(t, upload(t, true, nullptr));
        case 'u':
            return given_up(t, upload_resume(t));
        case 'I':
            return take_info_packet(t);
        default:
            // TC and Tf belong to a download.
            return refuse_command(t);
    }
}
