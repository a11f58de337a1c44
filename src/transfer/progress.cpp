#include "transfer/progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/messages.h"
#include "transfer/transfer_context.h"

namespace {

constexpr uint32_t SAMPLE_GAP_S = 6;
constexpr int16_t SAMPLE_SLOTS = 16;

}  // namespace

void out_unsigned(ConsoleSink& console, uint32_t n) {
    char text[16] = {};
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(n));
    console.out_text(text);
}

namespace {

// The clock's value for a reading: a clock set back by the operator counts as a midnight too, so
// the values never fall.
int32_t clock_of(TransferContext& t, const DosTime& now) {
    ProgressState& p = t.progress;
    int32_t v =
        ((static_cast<int32_t>(p.day_hours) + now.hours) * 60 + now.minutes) * 60 + now.seconds;
    if (v < p.last_clock) {
        v += 86400;
        p.day_hours = static_cast<int16_t>(p.day_hours + 24);
    }
    p.last_clock = v;
    return v;
}

}  // namespace

int32_t clock_now(TransferContext& t) {
    return clock_of(t, dos_clock(t.serial));
}

int64_t clock_now_cs(TransferContext& t) {
    const DosTime now = dos_clock(t.serial);
    return int64_t{clock_of(t, now)} * 100 + now.hundredths;
}

void show_file_name(TransferContext& t) {
    const char* path = t.names.local_path.path.get();
    t.console.say(_("処理ファイル名: "));
    t.console.say_local(path != nullptr ? path : "");
    t.console.say("\n");
}

void show_total_size(ConsoleSink& console, int32_t size) {
    if (console.message_level() <= 0) return;
    console.out_text(_("総サイズ: "));
    out_unsigned(console, static_cast<uint32_t>(size));
    console.out_text(_(" バイト\n"));
}

int16_t progress_update(TransferContext& t, int32_t total, int32_t done, int16_t count) {
    const int16_t level = t.console.message_level();
    const TransferSettings& o = t.settings;
    ProgressState& p = t.progress;
    if (count == 0) {
        p.shown_columns = 0;  // a new transfer's line starts on a line of its own
        p.samples.speed = 0;
    }
    p.remaining_text.clear();
    int16_t result = 0;
    // The speed needs no total: only the time left does.
    if (o.min_speed != 0 || (total != 0 && level > 0 && o.progress_interval != 0)) {
        result = progress_sample(t, total, done, count);
    }
    if (level > 0) {
        const auto done_u = static_cast<uint32_t>(done);
        const auto total_u = static_cast<uint32_t>(total);
        // The latest speed stays on the line, with the time left it gives now.
        if (p.samples.speed != 0 && total_u != 0 && o.progress_interval != 0) {
            const uint32_t remaining = done_u < total_u ? (total_u - done_u) / p.samples.speed : 0;
            p.remaining_text = remaining_text(static_cast<int32_t>(remaining),
                                              static_cast<int32_t>(p.samples.speed));
        }
        std::string line =
            std::to_string(done_u) + " bytes" + share_text(done_u, total_u) + p.remaining_text;
        // A shorter line than the last one would leave the end of that one behind.
        const uint16_t columns = text_columns(line);
        if (columns < p.shown_columns) line.append(p.shown_columns - columns, ' ');
        p.shown_columns = columns;
        line.push_back('\r');
        t.console.log_enable(false);
        t.console.out_text(line.c_str());
        t.console.log_enable(true);
    }
    return result;
}

namespace {

// Without option i the speed is judged and shown with each new sample, six seconds apart. Until
// the second one it is also shown from the first, once a second has passed and anew at each new
// second, so that a user sees a speed after a second, not after six; measured in hundredths,
// since whole seconds would be off by up to one over so short a span. No verdict: option x
// keeps the samples' rhythm.
void show_first_speed(TransferContext& t, int32_t total, uint32_t done, uint32_t now) {
    SpeedSamples& s = t.progress.samples;
    if (s.ring_full || s.next_slot != 1 || now == s.shown_at) return;
    const int64_t span_cs = clock_now_cs(t) - s.first_cs;
    if (span_cs < 100) return;
    s.shown_at = now;
    const uint64_t speed = uint64_t{done - s.done_at[0]} * 100 / static_cast<uint64_t>(span_cs);
    if (t.console.message_level() > 0 && total != 0 && speed >= 1) {
        s.speed = static_cast<uint32_t>(std::min<uint64_t>(speed, UINT32_MAX));
    }
}

}  // namespace

int16_t progress_sample(TransferContext& t, int32_t total, int32_t done, int16_t count) {
    SpeedSamples& s = t.progress.samples;
    const TransferSettings& o = t.settings;
    if (count == 0) {
        s.shown_count = 0;
        s.next_slot = 0;
        s.ring_full = false;
        s.last_sample = 0;
        s.speed = 0;
    }
    // The count is 16 bits and a large file passes 32767 packets: read as unsigned, the sampling
    // goes on instead of stopping when the count turns negative.
    if (static_cast<uint16_t>(count) < 2) return 0;
    const uint32_t now = static_cast<uint32_t>(clock_now(t));
    const uint32_t done_u = static_cast<uint32_t>(done);

    // The count fell below the latest sample (a download that started again from its first
    // byte): a span across that point measures nothing, so sampling starts over here.
    if (s.ring_full || s.next_slot != 0) {
        const int16_t latest =
            static_cast<int16_t>((s.next_slot + SAMPLE_SLOTS - 1) % SAMPLE_SLOTS);
        if (done_u < s.done_at[latest]) {
            s.next_slot = 0;
            s.ring_full = false;
            s.last_sample = 0;
            s.speed = 0;
        }
    }

    if (now - s.last_sample >= SAMPLE_GAP_S) {
        if (!s.ring_full && s.next_slot == 0) s.first_cs = clock_now_cs(t);
        s.done_at[s.next_slot] = done_u;
        s.time_at[s.next_slot] = now;
        s.last_sample = now;
        if (++s.next_slot >= SAMPLE_SLOTS) {
            s.next_slot = 0;
            s.ring_full = true;
        }
    } else if (o.progress_interval < 0) {
        show_first_speed(t, total, done_u, now);
        return 0;
    }
    if (o.progress_interval > 0) {
        if (++s.shown_count < o.progress_interval) return 0;
        s.shown_count = 0;
    }
    const int16_t reference = s.ring_full ? s.next_slot : 0;
    const uint32_t dt = now - s.time_at[reference];
    if (dt == 0) return 0;
    const uint32_t speed = (done_u - s.done_at[reference]) / dt;

    int16_t verdict = 0;
    if (o.min_speed > 0 && speed / 10 < static_cast<uint32_t>(o.min_speed)) verdict = -1;
    // progress_update shows it, with the time left, from now on.
    if (t.console.message_level() > 0 && o.progress_interval != 0 && speed >= 1 && total != 0) {
        s.speed = speed;
    }
    return verdict;
}

void show_remaining(ConsoleSink& console, int32_t remaining, int32_t speed) {
    const std::string text = remaining_text(remaining, speed);
    if (!text.empty()) console.out_text(text.c_str());
}

std::string remaining_text(int32_t remaining, int32_t speed) {
    if (remaining == 0) return {};
    return " (" + std::to_string(static_cast<uint32_t>(speed)) + _(" バイト／秒、あと ") +
           hms_text(static_cast<uint32_t>(remaining)) + _(" で終了)");
}

uint16_t text_columns(std::string_view utf8) {
    // Our texts' only characters beyond ASCII are full-width, two columns each.
    uint32_t columns = 0;
    for (const char c : utf8) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x80) {
            columns += 1;
        } else if (b >= 0xC0) {
            columns += 2;
        }
    }
    return static_cast<uint16_t>(std::min<uint32_t>(columns, UINT16_MAX));
}

void show_hms(ConsoleSink& console, uint32_t seconds) {
    console.out_text(hms_text(seconds).c_str());
}

std::string hms_text(uint32_t seconds) {
    // The hour field grows as wide as it needs.
    char text[32] = {};
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds % 3600 / 60), static_cast<unsigned>(seconds % 60));
    return text;
}

std::string share_text(uint32_t done, uint32_t total) {
    if (total == 0) return {};
    const uint64_t share = std::min<uint64_t>(uint64_t{done} * 100 / total, 100);
    return " " + std::to_string(share) + "%";
}

void show_speed(ConsoleSink& console, int32_t bytes, int64_t elapsed_cs) {
    if (console.message_level() == 0) return;
    // Tenths of a byte per second, truncated; the clock counts hundredths, so a run under one
    // counts as one. In 64 bits: bytes × 1000 passes 32 bits from 4 MB on.
    const int64_t cs = elapsed_cs > 0 ? elapsed_cs : 1;
    const uint64_t v =
        static_cast<uint64_t>(static_cast<uint32_t>(bytes)) * 1000 / static_cast<uint64_t>(cs);
    char text[32] = {};
    std::snprintf(text, sizeof text, "%llu.%u", static_cast<unsigned long long>(v / 10),
                  static_cast<unsigned>(v % 10));
    console.out_text(_("速度: "));
    console.out_text(text);
    console.out_text(_(" バイト／秒\n"));
}
