// The transfer clock (seconds since the first reading's midnight, counting on across midnights,
// and in hundredths for the average speed) and the progress display: file name, total size, a
// progress line rewritten in place and kept out of the log (the bytes, the share of the total,
// the speed and the time left), the average speed, and the minimum-speed verdict of option x.
// The speed is measured from the oldest of up to 16 samples, taken at least 6 seconds apart;
// until the second sample it is shown from the first one at each new second, and the line keeps
// the latest speed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class ConsoleSink;

struct TransferContext;

struct SpeedSamples {
    std::array<uint32_t, 16> done_at{};
    std::array<uint32_t, 16> time_at{};
    int16_t next_slot = 0;
    bool ring_full = false;
    uint32_t last_sample = 0;
    int16_t shown_count = 0;
    uint32_t speed = 0;    // the latest speed shown (bytes per second), 0 before the first
    int64_t first_cs = 0;  // the first sample's time in hundredths, for the speed before the second
    uint32_t shown_at = 0;  // the clock's second of the last such speed
};

struct ProgressState {
    int16_t day_hours = 0;
    int32_t last_clock = 0;
    SpeedSamples samples;
    uint16_t shown_columns = 0;  // the width of the progress line on the console now
    std::string remaining_text;  // the speed and time left for this update's line, or empty
};

[[nodiscard]] int32_t clock_now(TransferContext& t);
// The same clock in hundredths of a second.
[[nodiscard]] int64_t clock_now_cs(TransferContext& t);
void show_file_name(TransferContext& t);
void show_total_size(ConsoleSink& console, int32_t size);
[[nodiscard]] int16_t progress_update(TransferContext& t, int32_t total, int32_t done,
                                      int16_t count);
// The average speed over the elapsed hundredths of a second (a run under one counts as one).
void show_speed(ConsoleSink& console, int32_t bytes, int64_t elapsed_cs);
void show_hms(ConsoleSink& console, uint32_t seconds);
[[nodiscard]] int16_t progress_sample(TransferContext& t, int32_t total, int32_t done,
                                      int16_t count);
void show_remaining(ConsoleSink& console, int32_t remaining, int32_t speed);
// The texts of show_remaining and show_hms.
[[nodiscard]] std::string remaining_text(int32_t remaining, int32_t speed);
[[nodiscard]] std::string hms_text(uint32_t seconds);
// " N%" of the total, at most 100, or empty without a total.
[[nodiscard]] std::string share_text(uint32_t done, uint32_t total);
// Console columns of one of our UTF-8 texts.
[[nodiscard]] uint16_t text_columns(std::string_view utf8);

// A byte count or size in decimal through out_text: sizes are unsigned 32-bit, so a file of
// 2 GiB or more is not shown as a negative number.
void out_unsigned(ConsoleSink& console, uint32_t n);
