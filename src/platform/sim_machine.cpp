// Not built yet: replaced when the platform layer is written.
#include "platform/sim_machine.h"

struct SimMachine::Impl {
    std::string console, errors;
    std::vector<PortWrite> writes;
};

SimMachine::SimMachine() : impl_(std::make_unique<Impl>()) {}
SimMachine::~SimMachine() = default;
void SimMachine::host_send(std::string_view) {}
void SimMachine::host_send(const uint8_t*, size_t) {}
std::string SimMachine::take_sent() { return {}; }
void SimMachine::inject_line_error(uint8_t) {}
void SimMachine::close_line() {}
void SimMachine::set_cts(bool) {}
void SimMachine::attach_line(int) {}
void SimMachine::set_time(const LocalDateTime&) {}
void SimMachine::advance_seconds(int) {}
void SimMachine::set_idle_step(int) {}
uint64_t SimMachine::idle_count() const { return 0; }
void SimMachine::push_keys(std::string_view) {}
void SimMachine::set_keyboard(bool) {}
std::string SimMachine::console() const { return impl_->console; }
std::string SimMachine::errors() const { return impl_->errors; }
void SimMachine::clear_console() {}
const std::vector<PortWrite>& SimMachine::port_writes() const { return impl_->writes; }
void SimMachine::clear_port_writes() {}
uint8_t SimMachine::peek_imr() const { return 0; }
bool SimMachine::peek_rts() const { return false; }
bool SimMachine::peek_rx_interrupt_enabled() const { return false; }
bool SimMachine::peek_interrupts_enabled() const { return false; }
uint8_t SimMachine::port_in(uint16_t) { return 0x01; }
void SimMachine::port_out(uint16_t, uint8_t) {}
void SimMachine::interrupts_disable() {}
void SimMachine::interrupts_enable() {}
InterruptVector SimMachine::get_vector(uint8_t) { return {}; }
void SimMachine::set_vector(uint8_t, InterruptVector) {}
DosTime SimMachine::dos_time() { return {}; }
int16_t SimMachine::dos_key() { return -1; }
LocalDateTime SimMachine::local_time() { return {}; }
void SimMachine::idle() {}
void SimMachine::console_write(const char* b, size_t n) { impl_->console.append(b, n); }
void SimMachine::error_write(const char* b, size_t n) { impl_->errors.append(b, n); }
bool SimMachine::line_closed() const { return true; }
bool SimMachine::has_keyboard() const { return false; }
