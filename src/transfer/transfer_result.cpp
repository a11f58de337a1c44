/*
 * Each refusal tells the operator first, then the host, and hands TRANSFER_FAILED back, while
 * say_abandoned leaves the result to its caller.
 */
#include "transfer/transfer_result.h"

#include "link/failure.h"
#include "platform/messages.h"
#include "transfer/transfer_context.h"

int16_t refuse_too_large(TransferContext& t, const char* message) {
    if (message != nullptr) t.console.say(message);
    send_failure(t.link, "EFile too large");
    return TRANSFER_FAILED;
}

int16_t refuse_command(TransferContext& t) {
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
    // With cancel_said set, the cancel is not announced again: only the closing message follows,
    // without a line break of its own.
    if (!s.io.cancel_said) {
        t.console.say_plain("\n");  // the progress line stays whole above
        say_operator_cancel(s);
    }
    t.console.say(_("処理を中断します\n"));
}
