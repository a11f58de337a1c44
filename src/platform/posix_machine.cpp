// Not built yet: a machine with no line, replaced when the platform layer is written.
#include "platform/posix_machine.h"

#include <unistd.h>

struct PosixMachine::Impl {};

PosixMachine::PosixMachine() : impl_(std::make_unique<Impl>()) {}
PosixMachine::~PosixMachine() = default;
uint8_t PosixMachine::port_in(uint16_t) { return 0x01; }
void PosixMachine::port_out(uint16_t, uint8_t) {}
void PosixMachine::interrupts_disable() {}
void PosixMachine::interrupts_enable() {}
InterruptVector PosixMachine::get_vector(uint8_t) { return {}; }
void PosixMachine::set_vector(uint8_t, InterruptVector) {}
DosTime PosixMachine::dos_time() { return {}; }
int16_t PosixMachine::dos_key() { return -1; }
LocalDateTime PosixMachine::local_time() { return {}; }
void PosixMachine::idle() {}
void PosixMachine::console_write(const char* b, size_t n) { (void)!write(1, b, n); }
void PosixMachine::error_write(const char* b, size_t n) { (void)!write(2, b, n); }
bool PosixMachine::line_closed() const { return true; }
bool PosixMachine::has_keyboard() const { return false; }
