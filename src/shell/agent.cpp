/*
 * Copies what the options and the run's settings say into the settings of the transfer and
 * dialogue layers, turning flag bits into plain booleans.
 */
#include "shell/agent.h"

void hand_down_settings(Agent& a) {
    const Options& o = a.shell.options;
    TransferSettings& t = a.transfer.settings;
    t.append = o.append;
    t.overwrite = (o.flags & FLAG_OVERWRITE) != 0;
    t.binary = (o.flags & FLAG_BINARY) != 0;
    t.set_time = (o.flags & FLAG_SET_TIME) != 0;
    t.echo = (o.message_bits & MESSAGE_ECHO) != 0;
    t.min_speed = o.min_speed;
    t.progress_interval = o.progress_interval;
    t.directory = o.directory;
    // A borrowed pointer: Options keeps the list, so it must outlive the transfers; null when no
    // names were given.
    t.file_names = o.file_names.first.get();
    DialogueSettings& d = a.dialogue.settings;
    d.enq_reply = (o.flags & FLAG_ENQ_REPLY) != 0;
    d.one_transfer = (o.flags & FLAG_ONE_TRANSFER) != 0;
    d.resume = (o.flags & FLAG_RESUME) != 0;
    d.block_units = o.block_units;
    d.quote_mask = o.quote_mask;
    d.first_byte_wait_s = a.shell.settings.first_byte_wait_s;
    d.window_offer = a.shell.settings.window_offer;
}
