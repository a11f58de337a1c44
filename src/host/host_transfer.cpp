/*
 * Runs downloads and uploads over an open session and reduces each to one HostOutcome.
 * host_download and host_upload hand a single attempt, download_once or upload_once, to
 * with_restarts, which repeats it from its command after host_restart when the agent lost the
 * exchange. An Attempt carries the session, the caller's stats and the two flags that decide on a
 * repeat: once file data has moved, a lost exchange ends the transfer instead. Both directions
 * send their command first, settle the resume offset, then move data.
 */
#include "host/host_transfer.h"

#include <algorithm>

#include "host/host_fields.h"

namespace {

// The outcome of a failed wait; a restart is the caller's to handle.
HostOutcome wait_outcome(int r) {
    return r == WAIT_CLOSED ? HostOutcome::closed : HostOutcome::lost;
}

// The link's counters are running totals, so with_restarts takes the difference around an attempt
// to get that attempt's errors.
long error_count(const HostLink& l) {
    return l.counts.naks_received + l.counts.refused;
}

// One attempt at a transfer; restart is set when the agent lost the exchange meanwhile.
struct Attempt {
    HostSession& s;
    TransferStats& stats;
    bool restart = false;
    bool data_moved = false;  // then the agent holds part of the file: no start again
    long errors_before = 0;

    // Turns a negative wait result into an outcome. For WAIT_RESTART before any data has moved,
    // the returned lost is provisional: with_restarts looks at the restart flag first and tries
    // again. After data has moved the flag stays false and lost is final.
    HostOutcome failed(int r) {
        if (r == WAIT_RESTART) {
            restart = !data_moved;
            return HostOutcome::lost;
        }
        return wait_outcome(r);
    }
};

// The host's own file failed: the agent is told, and the transfer ends.
HostOutcome local_failure(HostSession& s, const TransferName& name, const char* what,
                          const char* packet) {
    s.link.hooks.file_error(name, what);
    (void)link_send_failure(s.link, packet);
    return HostOutcome::local_failure;
}

// The agent sent a packet while the host was sending: its failure packet, or a fault.
HostOutcome unexpected_in_download(HostSession& s) {
    const AgentPacket p = link_take_packet(s.link);
    if (p.type() == 'F') return HostOutcome::agent_failed;
    s.link.hooks.unexpected("download: unexpected packet", p.data);
    return HostOutcome::protocol;
}

// The answer to a simple packet's wait: the agent's own packet instead of an acknowledgement is
// its failure, or it has gone on (its acknowledgement lost).
HostOutcome simple_answer(Attempt& a, int r) {
    if (r == WAIT_PACKET) {
        const AgentPacket p = link_take_packet(a.s.link);
        return p.type() == 'F' ? HostOutcome::agent_failed : HostOutcome::done;
    }
    return r == WAIT_DONE ? HostOutcome::done : a.failed(r);
}

// The agent answered TD with Tr: taken when its size and check value match the start of the
// file, else answered with Tf (the file from its first byte).
HostOutcome answer_resume(Attempt& a, const DownloadPlan& plan, int64_t& offset) {
    HostLink& l = a.s.link;
    const AgentPacket p = link_take_packet(l);
    if (p.type() == 'F') return HostOutcome::agent_failed;
    if (p.data.substr(0, 2) != "Tr") {
        l.hooks.unexpected("download: expected an acknowledgement or Tr", p.data);
        return HostOutcome::protocol;
    }
    // The two numbers follow the letters "Tr", so the cursor starts at byte 2.
    NumberCursor cur{p.data, 2};
    const int64_t size = cur.next();
    const int64_t check = cur.next();
    // Acknowledged before the check below, which may have to read a large part of the file.
    link_send_ack(l, p.seq, true);
    bool match = false;
    // A size beyond the file can never match, and the upper bound on check means the cast to 32
    // bits loses nothing.
    if (!cur.error && size >= 0 && size <= plan.size && check >= 0 && check <= PROTOCOL_SIZE_MAX) {
        CheckState c;
        // An agent that holds nothing matches without a read: the offset is 0 and no Tf is needed.
        if (size == 0) {
            match = true;
        } else if (check_over_file(plan.file, size, l.method, c) == size) {
            match = static_cast<uint32_t>(check) == check_final_value(c);
        }
    }
    l.hooks.resume_answered(plan.name, match, size, check);
    // For a file of 10000 bytes, a Tr with size 4096 and the right check sets offset to 4096; with
    // a wrong check offset is 0 and Tf goes out.
    if (match) {
        offset = size;
        return HostOutcome::done;
    }
    offset = 0;
    return simple_answer(a, link_send_and_wait(l, "Tf"));
}

// Sends the file from offset to its end, then TC. With offset 4096, a file of 10000 bytes and
// blocks of 2048, the data packets carry 2048, 2048 and 1808 bytes, so sent ends at 5904.
HostOutcome send_data(Attempt& a, const DownloadPlan& plan, int64_t offset) {
    HostLink& l = a.s.link;
    if (std::fseek(plan.file, static_cast<long>(offset), SEEK_SET) != 0)
        return local_failure(a.s, plan.name, "seek", "EFile read failure");
    int64_t sent = 0;
    long packets = 0;
    for (;;) {
        // Read anew for each packet, so a block size the link changes during the transfer takes
        // effect at the next read.
        const size_t block = l.block_now;
        // The extra byte is for the 'N' in front; the file is read straight into the slot behind
        // it.
        HostSlot& slot = link_next_slot(l, block + 1);
        const size_t n = std::fread(slot.bytes.data() + 1, 1, block, plan.file);
        // Both the end of the file and a read error arrive here as 0; ferror after the loop tells
        // them apart, so a broken read is not closed with TC.
        if (n == 0) break;
        // Counts the bytes actually read, so a file that turns out longer than plan.size is still
        // held to the limit.
        if (a.s.keep_to_size_limit && offset + sent + static_cast<int64_t>(n) > PROTOCOL_SIZE_MAX)
            return local_failure(a.s, plan.name, "too large", "EFile too large");
        if (!l.hooks.before_data(packets)) {
            // The window may still hold unacknowledged packets, so a stop waits for them before it
            // is reported.
            const int r = link_wait(l, HostGoal::all_acked);
            return r < 0 ? a.failed(r) : HostOutcome::stopped;
        }
        slot.bytes[0] = 'N';
        const int r = link_send_slot(l, n + 1, true);
        if (r == WAIT_PACKET) return unexpected_in_download(a.s);
        if (r < 0) return a.failed(r);
        a.data_moved = true;
        ++packets;
        sent += static_cast<int64_t>(n);
        a.stats.bytes = sent;
        a.stats.packets = packets;
        l.hooks.after_data(packets);
    }
    if (std::ferror(plan.file)) return local_failure(a.s, plan.name, "read", "EFile read failure");
    if (!l.hooks.before_end(packets)) return HostOutcome::stopped;
    const HostOutcome o = simple_answer(a, link_send_and_wait(l, "TC"));
    if (o != HostOutcome::done) return o;
    l.hooks.download_done(plan.name, sent, offset, packets);
    return HostOutcome::done;
}

HostOutcome download_once(Attempt& a, const DownloadPlan& plan) {
    HostLink& l = a.s.link;
    // Cleared for every attempt, so after a restart the figures and the start time describe the
    // last attempt alone.
    a.stats = TransferStats{};
    a.stats.started_ms = l.line.now_ms();
    std::string td = "TD";
    td.push_back(plan.command_type);
    td += plan.name.wire;
    int r = link_send_and_wait(l, td);
    if (r < 0) return a.failed(r);
    int64_t offset = 0;
    // A packet in place of an acknowledgement should be Tr; answer_resume settles the offset
    // before any TI or data goes out.
    if (r == WAIT_PACKET) {
        const HostOutcome o = answer_resume(a, plan, offset);
        if (o != HostOutcome::done) return o;
    }
    a.stats.offset = offset;
    a.stats.resumed = offset > 0;
    if (plan.send_info) {
        r = link_send_packet(l, download_info_packet(plan));
        if (r == WAIT_PACKET) return unexpected_in_download(a.s);
        if (r < 0) return a.failed(r);
    }
    return send_data(a, plan, offset);
}

// Tu with the part's size and check, or TU.
bool upload_command(Attempt& a, const UploadPlan& plan, std::string& cmd, uint32_t& size) {
    HostLink& l = a.s.link;
    size = 0;
    if (!plan.resume) {
        cmd = "TU";
        cmd.push_back(plan.command_type);
        cmd += plan.name.wire;
        return true;
    }
    uint32_t check = plan.check;
    size = plan.size;
    if (plan.partial != nullptr) {
        CheckState c;
        // Done again for each attempt, because a restart can agree on another check method and the
        // old value would no longer fit.
        const int64_t n = check_over_file(plan.partial, -1, l.method, c);
        if (n < 0 || n > PROTOCOL_SIZE_MAX) return false;
        size = static_cast<uint32_t>(n);
        check = frame_check_value(c);
    }
    cmd = "Tu";
    cmd.push_back(plan.command_type);
    put_number(cmd, size);
    put_number(cmd, check);
    // The agent takes the name up to three bytes before the end of the packet.
    cmd += plan.name.wire + std::string(3, '\0');
    l.hooks.upload_resume_asked(plan.name, size, check);
    return true;
}

// Reads the layout that download_info_packet writes: type, compression, six numbers, a length byte
// and the name. Short input does not stop it; the fields are filled as far as possible and
// malformed is set.
AgentFileInfo parse_info(std::string_view d) {
    AgentFileInfo info;
    info.data_type = d.size() > 2 ? d[2] : '\0';
    info.compression = d.size() > 3 ? static_cast<uint8_t>(d[3]) : 0;
    NumberCursor cur{d, 4};
    info.size = cur.next();
    info.zone_min = cur.next();
    info.created_date = cur.next();
    info.created_seconds = cur.next();
    info.modified_date = cur.next();
    info.modified_seconds = cur.next();
    const size_t len = cur.pos < d.size() ? static_cast<unsigned char>(d[cur.pos]) : 0;
    // The test keeps substr within its range, which would otherwise throw; a length byte larger
    // than what remains just yields the shorter name.
    if (cur.pos + 1 <= d.size()) info.name = std::string(d.substr(cur.pos + 1, len));
    info.malformed = cur.error || d.size() < 4 || cur.pos >= d.size();
    return info;
}

HostOutcome sink_failed(Attempt& a, const UploadPlan& plan, SinkResult r) {
    if (r == SinkResult::too_large)
        return local_failure(a.s, plan.name, "too large", "EFile too large");
    return local_failure(a.s, plan.name, "write", "EWrite failure");
}

// Takes packets until TC, a failure packet or a failed wait. A packet is acknowledged at the
// bottom of the loop, after the sink has accepted it, so the agent is not told that data arrived
// which the sink refused.
HostOutcome receive_upload(Attempt& a, const UploadPlan& plan, UploadSink& sink, int64_t at) {
    HostLink& l = a.s.link;
    int64_t received = 0;
    long packets = 0;
    long taken = 0;
    for (;;) {
        const int r = link_wait(l, HostGoal::packet);
        if (r < 0) return a.failed(r);
        const AgentPacket p = link_take_packet(l);
        const std::string_view d = p.data;
        // When the hook answers in the host's place, the packet is neither processed nor
        // acknowledged here. Failure packets bypass the hook and are not counted in taken.
        if (p.type() != 'F' && l.hooks.answered_instead(p.seq, ++taken)) continue;
        if (p.type() == 'F') {
            if (d.substr(0, 2) == "Fr") l.hooks.upload_resume_refused(plan.name);
            return HostOutcome::agent_failed;
        }
        if (p.type() == 'N') {
            const size_t n = d.size() - 1;
            // The part already held counts too: with at 4294967280, 15 more bytes reach the limit
            // exactly and 16 exceed it.
            if (a.s.keep_to_size_limit &&
                at + received + static_cast<int64_t>(n) > PROTOCOL_SIZE_MAX)
                return sink_failed(a, plan, SinkResult::too_large);
            const SinkResult w = sink.write(reinterpret_cast<const uint8_t*>(d.data()) + 1, n);
            if (w != SinkResult::ok) return sink_failed(a, plan, w);
            a.data_moved = true;
            received += static_cast<int64_t>(n);
            ++packets;
            a.stats.bytes = received;
            a.stats.packets = packets;
            l.hooks.after_data(packets);
        } else if (d.substr(0, 2) == "TI") {
            const AgentFileInfo info = parse_info(d);
            l.hooks.upload_info(plan.name, info);
            const SinkResult w = sink.info(info);
            if (w != SinkResult::ok) return sink_failed(a, plan, w);
        } else if (d.substr(0, 2) == "Tf") {
            l.hooks.upload_restarted(plan.name);
            const SinkResult w = sink.restart();
            if (w != SinkResult::ok) return sink_failed(a, plan, w);
            // The agent starts from byte 0, so the resumed part no longer counts towards the size
            // limit or the reported offset.
            a.stats.resumed = false;
            a.stats.offset = 0;
            at = 0;
            received = 0;
            a.stats.bytes = 0;
        } else if (d.substr(0, 2) == "TC") {
            // TC returns from the loop, so it needs its own acknowledgement here.
            link_send_ack(l, p.seq, true);
            l.hooks.upload_done(plan.name, received, packets, a.stats.resumed, a.stats.offset);
            return HostOutcome::done;
        } else {
            l.hooks.unexpected("upload " + plan.name.label + ": unexpected packet", d);
            // Recorded but not fatal: the packet is acknowledged below and the upload goes on.
            a.stats.unexpected = true;
        }
        link_send_ack(l, p.seq, true);
    }
}

HostOutcome upload_once(Attempt& a, const UploadPlan& plan, UploadSink& sink) {
    HostLink& l = a.s.link;
    a.stats = TransferStats{};
    a.stats.started_ms = l.line.now_ms();
    std::string cmd;
    uint32_t size = 0;
    // No command has gone out yet, so this failure is reported to the hook only and the agent is
    // sent nothing.
    if (!upload_command(a, plan, cmd, size)) {
        l.hooks.file_error(plan.name, "read");
        return HostOutcome::local_failure;
    }
    const int r = link_send_and_wait(l, cmd);
    // If the agent's first packet came instead of an acknowledgement, it is not taken here but
    // left for receive_upload.
    if (r < 0) return a.failed(r);
    a.stats.resumed = plan.resume;
    a.stats.offset = size;
    return receive_upload(a, plan, sink, size);
}

template <typename Once>
HostOutcome with_restarts(HostSession& s, TransferStats& stats, Once once) {
    for (;;) {
        // A fresh Attempt each time round, so both flags start false and a restart is asked for by
        // this attempt only.
        Attempt a{s, stats};
        a.errors_before = error_count(s.link);
        // A failure packet ended the transfer before this one, not the exchange: this one
        // refuses what it must with NAK, and may send its own.
        s.link.failure = HostFailure::none;
        const HostOutcome o = once(a);
        stats.errors = error_count(s.link) - a.errors_before;
        stats.ended_ms = s.link.line.now_ms();
        // The flag is tested before the outcome is trusted; host_restart bounds the number of
        // rounds.
        if (!a.restart) return o;
        if (!host_restart(s)) return HostOutcome::lost;
    }
}

}  // namespace

const char* to_string(HostOutcome o) {
    switch (o) {
        case HostOutcome::done:
            return "done";
        case HostOutcome::agent_failed:
            return "agent failed";
        case HostOutcome::stopped:
            return "stopped";
        case HostOutcome::local_failure:
            return "local failure";
        case HostOutcome::protocol:
            return "protocol";
        case HostOutcome::lost:
            return "lost";
        case HostOutcome::closed:
            return "closed";
    }
    return "?";
}

std::string download_info_packet(const DownloadPlan& plan) {
    std::string ti = "TI";
    ti.push_back(plan.info_type);
    // This zero byte stands where parse_info reads the compression.
    ti.push_back('\0');
    put_number(ti, plan.size);
    put_number(ti, plan.zone_min);
    put_number(ti, plan.date);
    put_number(ti, plan.seconds);
    // The plan has one date and time, sent twice to fill both the created and the modified fields.
    put_number(ti, plan.date);
    put_number(ti, plan.seconds);
    const std::string& name = plan.name.wire;
    // The length must fit in one byte: a name of 300 bytes is cut to 255, and the length byte says
    // 255.
    const size_t n = std::min<size_t>(name.size(), 255);
    ti.push_back(static_cast<char>(n));
    ti.append(name, 0, n);
    return ti;
}

HostOutcome host_download(HostSession& s, const DownloadPlan& plan, TransferStats& stats) {
    // Refused before any packet goes out, so the exchange stays as it was.
    if (s.keep_to_size_limit && plan.size > PROTOCOL_SIZE_MAX) {
        s.link.hooks.file_error(plan.name, "too large");
        return HostOutcome::local_failure;
    }
    return with_restarts(s, stats, [&](Attempt& a) { return download_once(a, plan); });
}

HostOutcome host_upload(HostSession& s, const UploadPlan& plan, UploadSink& sink,
                        TransferStats& stats) {
    // A repeat happens only while no write has succeeded, so the sink need not undo data, but its
    // info may be called again.
    return with_restarts(s, stats, [&](Attempt& a) { return upload_once(a, plan, sink); });
}

HostOutcome host_send_simple(HostSession& s, std::string_view payload) {
    // These stats are thrown away, and the restart flag with them: a lost exchange comes back as
    // lost and is not started again here.
    TransferStats stats;
    Attempt a{s, stats};
    return simple_answer(a, link_send_and_wait(s.link, payload));
}
