/*
 * Runs the emulated PC-98 board against a line, a clock and a keyboard held in memory, so that a
 * test decides what comes in and when. Host bytes queue in the line and move singly into the
 * attached USART; from there the receive interrupt takes them at an interrupt point. Port writes,
 * time and key reads, console output and idle() begin with such a point, while the peeks do
 * without one. Time is a count of seconds that moves only when the test sets or advances it, or
 * when idle() finds no byte that can be delivered.
 */
#include "platform/sim_machine.h"

#include <deque>

#include "platform/pc98_board.h"

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian, H. Hinnant's algorithm).
int64_t days_from_civil(int y, int m, int d) {
    // Years are counted from March, so a leap day is the last day of its year and needs no special
    // case. 1995-03-07 gives era 4, yoe 395, doy 6 and doe 144276, hence day 9196.
    y -= m <= 2 ? 1 : 0;
    // Division truncates towards zero; the shift by 399 makes it round down, so yoe stays within 0
    // to 399 for negative years too.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days counted in doe before dividing by 365; otherwise the last days of a
    // year late in the era would spill into the next one.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February are months 10 and 11 of the March-based year, so they belong to the
    // next civil year.
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

int64_t seconds_of(const LocalDateTime& t) {
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hours * 3600 + t.minutes * 60 +
           t.seconds;
}

struct LineByte {
    uint8_t value = 0;
    uint8_t errors = 0;
};

// The in-memory line: the host's bytes wait here until the attached USART takes them, one at a
// time like a real receiver, so RTS off stops the flow after the byte already in the USART.
class SimLine : public LineBackend {
public:
    void fill(int channel, Usart8251& usart) override {
        // A USART the line is not attached to gets nothing, and the bytes stay queued for the
        // attached one.
        if (channel != attached || incoming.empty()) return;
        const LineByte b = incoming.front();
        incoming.pop_front();
        (void)usart.receive(&b.value, 1, b.errors);
    }
    void transmit(int channel, uint8_t byte) override {
        (void)channel;
        // Bytes from all channels land in the one string, whichever USART is attached.
        sent.push_back(static_cast<char>(byte));
    }
    // Nothing to note: pull() and line_has_bytes() read RTS from the USART itself each time.
    void rts_changed(int, bool) override {}
    bool cts_asserted() override { return cts; }

    std::deque<LineByte> incoming;
    std::string sent;
    uint8_t next_errors = 0;
    int attached = 0;
    bool cts = true;
    bool closed = false;
};

}  // namespace

struct SimMachine::Impl {
    // Declared before board, which is constructed with it: members are built in this order and
    // destroyed in reverse.
    SimLine line;
    Pc98Board board{line};
    std::string console, errors, person;
    std::vector<PortWrite> writes;
    std::deque<uint8_t> keys;
    bool keyboard = true;
    bool record_writes = true;
    bool line_refused = false;
    int signal = 0;
    int64_t clock_s = seconds_of(LocalDateTime{1995, 3, 7, 21, 5, 9});
    int clock_cs = 0;  // the hundredths within clock_s
    int idle_step_s = 1;
    uint64_t idle_count = 0;

    // Every call into the machine while interrupts are enabled may take the receive interrupt.
    void enter() { board.interrupt_point(); }

    // A byte is in the attached USART, or would move into it at the next point.
    bool line_has_bytes() const {
        // A byte already in the USART counts even with RTS off; one still queued counts only while
        // RTS and the receiver are on.
        const Usart8251& u = board.usart(line.attached);
        return u.rx_ready() || (!line.incoming.empty() && u.rts() && u.receiver_enabled());
    }

    // Held in the USART or in the line, bound to reach the ring: idle() must not move the clock
    // past them, but bytes that can never be delivered must not stop time either.
    bool bytes_on_their_way() const { return line_has_bytes() && board.receive_path_open(); }

    // A host byte already in flight reaches the USART even while interrupts are off.
    void pull() {
        Usart8251& u = board.usart(line.attached);
        // Only an empty receiver is filled, and by one byte: after "abc" is sent to an idle USART,
        // 'a' is in it and "bc" waits in the line, where dropping RTS can still hold it.
        if (u.rx_count() == 0 && u.rts() && u.receiver_enabled()) line.fill(line.attached, u);
    }

    LocalDateTime now() const {
        LocalDateTime t;
        // Rounds down before 1970 as well: clock_s -1 gives day -1 and rest 86399, which is
        // 23:59:59 on 1969-12-31.
        const int64_t days = clock_s >= 0 ? clock_s / 86400 : (clock_s - 86399) / 86400;
        const int64_t rest = clock_s - days * 86400;
        civil_from_days(days, t.year, t.month, t.day);
        t.hours = static_cast<int>(rest / 3600);
        t.minutes = static_cast<int>(rest / 60 % 60);
        t.seconds = static_cast<int>(rest % 60);
        return t;
    }
};

SimMachine::SimMachine() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
SimMachine::~SimMachine() = default;

void SimMachine::host_send(std::string_view bytes) {
    host_send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void SimMachine::host_send(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        impl_->line.incoming.push_back(LineByte{bytes[i], impl_->line.next_errors});
        // An injected error marks one byte only. A call with count 0 leaves it pending for the
        // next byte.
        impl_->line.next_errors = 0;
    }
    impl_->pull();
}

std::string SimMachine::take_sent() {
    std::string out;
    out.swap(impl_->line.sent);
    return out;
}

void SimMachine::inject_line_error(uint8_t status_bits) {
    // Replaces an injection still pending rather than adding to it; bits other than PE, OE and FE
    // are dropped.
    impl_->line.next_errors = static_cast<uint8_t>(status_bits & Usart8251::STATUS_ERRORS);
}

void SimMachine::close_line() {
    impl_->line.closed = true;
}
void SimMachine::set_cts(bool asserted) {
    // Set before the board is told, since cts_asserted() answers from this field.
    impl_->line.cts = asserted;
    impl_->board.cts_changed();
}

void SimMachine::attach_line(int port_select) {
    // Any other value selects the built-in USART. A byte already in the previous USART stays there
    // and no longer counts in pending_host_bytes() or line_closed().
    impl_->line.attached = port_select == 1 || port_select == 2 ? port_select : 0;
    impl_->pull();
}

void SimMachine::set_time(const LocalDateTime& t) {
    impl_->clock_s = seconds_of(t);
    impl_->clock_cs = 0;
}
void SimMachine::advance_seconds(int seconds) {
    impl_->clock_s += seconds;
}
void SimMachine::advance_hundredths(int hundredths) {
    // Carries whole seconds over: 30 hundredths plus 250 make 280, so the clock moves 2 seconds
    // and keeps 80.
    const int64_t total = impl_->clock_cs + int64_t{hundredths};
    impl_->clock_s += total / 100;
    impl_->clock_cs = static_cast<int>(total % 100);
}

void SimMachine::set_idle_step(int seconds) {
    impl_->idle_step_s = seconds;
}
uint64_t SimMachine::idle_count() const {
    return impl_->idle_count;
}

void SimMachine::push_keys(std::string_view keys) {
    for (char c : keys) impl_->keys.push_back(static_cast<uint8_t>(c));
}

void SimMachine::raise_signal(int sig) {
    // The first signal stays; later ones do not replace it.
    if (impl_->signal == 0) impl_->signal = sig;
}
void SimMachine::refuse_line() {
    impl_->line_refused = true;
}
void SimMachine::set_keyboard(bool present) {
    impl_->keyboard = present;
}
std::string SimMachine::console() const {
    return impl_->console;
}
std::string SimMachine::errors() const {
    return impl_->errors;
}
void SimMachine::clear_console() {
    impl_->console.clear();
}
void SimMachine::clear_errors() {
    impl_->errors.clear();
}
const std::vector<PortWrite>& SimMachine::port_writes() const {
    return impl_->writes;
}
void SimMachine::record_port_writes(bool on) {
    impl_->record_writes = on;
}

void SimMachine::clear_port_writes() {
    impl_->writes.clear();
}
uint8_t SimMachine::peek_imr() const {
    return impl_->board.pic().imr();
}
uint8_t SimMachine::peek_isr() const {
    return impl_->board.pic().isr();
}
bool SimMachine::peek_rts() const {
    return impl_->board.usart(0).rts();
}
bool SimMachine::peek_rts(int channel) const {
    return impl_->board.usart(channel).rts();
}
uint8_t SimMachine::peek_status(int channel) const {
    return impl_->board.usart(channel).status();
}
bool SimMachine::peek_rx_interrupt_enabled() const {
    return impl_->board.ppi().rx_interrupt_enabled();
}
bool SimMachine::peek_interrupts_enabled() const {
    return impl_->board.interrupt_flag();
}
size_t SimMachine::pending_host_bytes() const {
    return impl_->line.incoming.size() + impl_->board.usart(impl_->line.attached).rx_count();
}

Pc98Board& SimMachine::board() {
    return impl_->board;
}

void SimMachine::enter() {
    impl_->enter();
}

void SimMachine::port_out(uint16_t port, uint8_t value) {
    // An interrupt already pending is taken before the write changes the chips. The pull at the
    // end lets a write that turns RTS or the receiver on bring in a queued byte at once.
    impl_->enter();
    if (impl_->record_writes) impl_->writes.push_back(PortWrite{port, value});
    impl_->board.port_out(port, value);
    impl_->pull();
}

DosTime SimMachine::dos_time() {
    impl_->enter();
    const LocalDateTime t = impl_->now();
    return DosTime{static_cast<uint8_t>(t.hours), static_cast<uint8_t>(t.minutes),
                   static_cast<uint8_t>(t.seconds), static_cast<uint8_t>(impl_->clock_cs)};
}

int16_t SimMachine::dos_key() {
    impl_->enter();
    // Scripted keys stay queued while the keyboard is absent, and can be read once it is back.
    // Keys come back as 0x01 to 0xFF, so -1 cannot be mistaken for one.
    if (!impl_->keyboard) return -1;
    while (!impl_->keys.empty()) {
        const uint8_t k = impl_->keys.front();
        impl_->keys.pop_front();
        if (k != 0) return k;  // DOS gives 0 for "no key"; a scripted NUL is no key either
    }
    return -1;
}

LocalDateTime SimMachine::local_time() {
    impl_->enter();
    return impl_->now();
}

void SimMachine::idle() {
    impl_->enter();
    ++impl_->idle_count;
    if (on_idle) on_idle();
    // Looked at after the hook, so that its answer counts, and before the next interrupt point,
    // which may take the last byte and leave no trace of it. If the hook sends one deliverable
    // byte, the clock stands still for this call even though the byte is gone by the end.
    const bool bytes_waiting = impl_->bytes_on_their_way();
    impl_->enter();
    if (!bytes_waiting) impl_->clock_s += impl_->idle_step_s;
}

void SimMachine::console_write(const char* bytes, size_t count) {
    impl_->enter();
    impl_->console.append(bytes, count);
}

void SimMachine::error_write(const char* bytes, size_t count) {
    impl_->enter();
    impl_->errors.append(bytes, count);
}

bool SimMachine::line_closed() const {
    // The end of the line shows only once the queue and the attached USART are empty. Bytes
    // already in the driver's ring are not counted, so a reader has to look there first, as
    // link_get_waiting() does.
    return impl_->line.closed && impl_->line.incoming.empty() &&
           impl_->board.usart(impl_->line.attached).rx_count() == 0;
}

bool SimMachine::line_refused() const {
    return impl_->line_refused;
}

int SimMachine::caught_signal() const {
    return impl_->signal;
}

bool SimMachine::has_keyboard() {
    return impl_->keyboard;
}

void SimMachine::tell_person(const char* bytes, size_t count) {
    // Each call replaces the earlier text, unlike the console and error output, which accumulate.
    impl_->person.assign(bytes, count);
}

std::string SimMachine::person() const {
    return impl_->person;
}
