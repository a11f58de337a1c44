#include "platform/posix_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <ctime>

#include "platform/messages.h"

namespace {

const char* const STALLED_TEXT = N_("回線が出力を受け付けません。送れない文字は捨てます。\n");
const char* const BINARY_REFUSED_TEXT =
    N_("telnet の相手がバイナリ転送（BINARY）に同意しません。CR の変換を戻して続けます。\n");
const char* const OVERLONG_SUBNEGOTIATION_TEXT =
    N_("telnet の相手のサブネゴシエーションが終わらないので、その先はデータとして読みます。\n");

// The clock idle() sleeps by: time() lags it by up to a tick, and a wait would then sleep a
// second longer than it counts. `hundredths`, when given, gets the part of the second.
std::tm local_now(uint8_t* hundredths = nullptr) {
    timespec ts{};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    const time_t t = ts.tv_sec;
    std::tm tm{};
    (void)localtime_r(&t, &tm);
    if (hundredths != nullptr) *hundredths = static_cast<uint8_t>(ts.tv_nsec / 10000000);
    return tm;
}

}  // namespace

// The console is chosen here while every line is unopened, and again in open_line(), since an
// opened line can change which streams must be kept off it.
PosixMachine::Devices::Devices(const Machine& m) : machine(m) {
    for (int ch = 0; ch < LINE_COUNT; ++ch) board.set_tx_sink(ch, lines[ch].tx_sink());
    console.choose(lines);
}

// After ~PosixMachine() this is the second close of the same lines, so close_lines() must bear
// being repeated.
PosixMachine::Devices::~Devices() {
    close_lines();
}

void PosixMachine::Devices::close_lines() {
    for (PosixLine& l : lines) {
        if (!l.close()) say_stalled();
    }
    note_arms();
    keyboard.drop();
}

PosixMachine::PosixMachine() = default;

PosixMachine::~PosixMachine() {
    d_.console.flush();
    d_.close_lines();
    d_.tell_person_now();
}

void PosixMachine::Devices::tell_person_now() {
    if (person_note.empty() || !console.reaches_nobody()) return;
    const int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    // The terminal is cooked again: a line feed starts the line, after whatever was on it.
    const std::string text = "\n" + person_note;
    write_all(fd, text.data(), text.size());
    close(fd);
    person_note.clear();
}

void PosixMachine::Devices::say(const std::string& text) {
    if (ConsoleSink* sink = machine.console_sink()) {
        sink->out_warning(text.c_str());
        return;
    }
    console.write_error(text.data(), text.size());
}

void PosixMachine::Devices::say_stalled() {
    say(_(STALLED_TEXT));
}

void PosixMachine::Devices::say_binary_refused() {
    say(_(BINARY_REFUSED_TEXT));
}

void PosixMachine::Devices::say_overlong_subnegotiation() {
    say(_(OVERLONG_SUBNEGOTIATION_TEXT));
}

void PosixMachine::Devices::point() {
    // Zero means enter() has counted down a full run of idle points: from 4096, 4095 calls return
    // early and the 4096th gets here.
    if (points_to_check == 0) {
        points_to_check = REREAD_CHECK_POINTS;
        for (PosixLine& l : lines) l.check_reread();
        note_arms();
    }
    // With interrupts off nothing is delivered, but the re-read check above has still had its
    // turn.
    if (!board.interrupt_flag()) return;
    board.interrupt_point();
    note_arms();
}

void PosixMachine::Devices::open_line(int channel) {
    PosixLine& l = lines[channel];
    // Set before the attempt, so that line_refused() looks at this channel even when the open
    // fails.
    current = channel;
    const std::string why = l.open(channel);
    if (!why.empty()) {
        say(why);
        return;
    }
    keyboard.keep_off(l);
    l.take_raw(board.usart(channel).rts());
    console.choose(lines);
    flushed();
}

void PosixMachine::Devices::flush_all() {
    for (PosixLine& l : lines) {
        if (l.pending_output() && !l.flush()) say_stalled();
    }
    flushed();
}

// A byte counts only while the receive path is open; one that cannot be delivered would otherwise
// keep wait() from ever sleeping.
bool PosixMachine::Devices::bytes_waiting() const {
    if (!board.receive_path_open()) return false;
    for (int ch = 0; ch < LINE_COUNT; ++ch) {
        if (board.usart(ch).rx_ready()) return true;
    }
    return false;
}

void PosixMachine::Devices::wait(bool with_keyboard) {
    flush_all();
    console.flush_paced();
    if (bytes_waiting()) return;
    // A line whose last read filled the buffer has more, most likely: read it again at once.
    // If it has nothing after all, the next wait sleeps.
    bool more_likely = false;
    for (int ch = 0; ch < LINE_COUNT; ++ch) {
        PosixLine& l = lines[ch];
        const Usart8251& u = board.usart(ch);
        // A USART that still holds a byte must be emptied first, and with RTS off the driver wants
        // no more input.
        if (!l.readable() || !l.read_was_full() || u.rx_ready() || !u.rts()) continue;
        l.arm_after_full_read();
        more_likely = true;
    }
    note_arms();
    if (more_likely) return;
    console.flush();  // the wait may sleep: the screen is up to date first
    std::array<pollfd, LINE_COUNT + 1> fds{};
    std::array<int, LINE_COUNT + 1> owner{};
    nfds_t count = 0;
    for (int ch = 0; ch < LINE_COUNT; ++ch) {
        const PosixLine& l = lines[ch];
        // Input on a line with RTS off would end every sleep without being read.
        if (!l.readable() || !board.usart(ch).rts()) continue;
        fds[count] = pollfd{l.in_fd(), POLLIN, 0};
        owner[count++] = ch;
    }
    // A background process cannot read its keys: they must not end every sleep.
    if (with_keyboard && keyboard.ready(lines)) {
        fds[count] = pollfd{keyboard.fd(), POLLIN, 0};
        owner[count++] = -1;
    }
    // Until the seconds field of the clock changes: the waits count those changes.
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    // Stays within 1 to 1000: 250 ms into the second gives 750. Dropping the fraction of a
    // millisecond makes the sleep end after the change, not just before it.
    const int timeout_ms = 1000 - static_cast<int>(now.tv_nsec / 1000000);
    (void)retry_eintr([&] { return poll(fds.data(), count, timeout_ms); });
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        // Any event arms the line, a hang-up or an error too, so that the next read meets it.
        // After a timeout no entry has events.
        if (owner[i] >= 0) {
            lines[owner[i]].arm();
            board.set_line_armed(true);
        } else if ((fds[i].revents & POLLIN) == 0) {
            keyboard.drop();  // the terminal hung up: no more keys, and no spinning on it
        }
    }
}

DosTime PosixMachine::dos_time() {
    enter();
    uint8_t hundredths = 0;
    const std::tm tm = local_now(&hundredths);
    // A leap second reads as the last second's end.
    if (tm.tm_sec > 59) hundredths = 99;
    return DosTime{static_cast<uint8_t>(tm.tm_hour), static_cast<uint8_t>(tm.tm_min),
                   static_cast<uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec), hundredths};
}

int16_t PosixMachine::dos_key() {
    enter();
    return d_.keyboard.key(d_.lines);
}

LocalDateTime PosixMachine::local_time() {
    enter();
    const std::tm tm = local_now();
    return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour,        tm.tm_min,     tm.tm_sec > 59 ? 59 : tm.tm_sec};
}

void PosixMachine::idle() {
    enter();
    d_.wait(true);
    // Takes in what the wait armed before the caller looks for it.
    enter();
}

// Leaves the keyboard out of the poll, so a key press does not cut the wait short.
void PosixMachine::idle_line() {
    enter();
    d_.wait(false);
    enter();
}

void PosixMachine::line_flush() {
    enter();
    d_.flush_all();
    d_.console.flush_paced();
}

void PosixMachine::console_write(const char* bytes, size_t count) {
    enter();
    d_.console.write_console(bytes, count);
}

void PosixMachine::error_write(const char* bytes, size_t count) {
    enter();
    d_.console.write_error(bytes, count);
}

bool PosixMachine::line_closed() const {
    if (d_.current < 0) return false;
    // A closed line is not reported while its USART still holds a byte for the driver.
    return !d_.lines[d_.current].readable() && !d_.board.usart(d_.current).rx_ready();
}

bool PosixMachine::line_refused() const {
    return d_.current >= 0 && d_.lines[d_.current].state() == LineState::refused;
}

int PosixMachine::caught_signal() const {
    return SignalGuard::caught();
}

bool PosixMachine::has_keyboard() {
    return d_.keyboard.ready(d_.lines);
}

void PosixMachine::tell_person(const char* bytes, size_t count) {
    d_.person_note.assign(bytes, count);
}
