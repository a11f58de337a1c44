// What the posix and the sim machine do alike: the CPU's port instructions, its interrupt flag
// and the vector table are the emulated PC-98 board's, and every call into the machine while
// interrupts are enabled is an interrupt point. A machine M gives its board() and its enter()
// (the interrupt point); the base is a template over it so that the calls of every byte stay
// direct, without a second virtual call.
#pragma once

#include <cstdint>

#include "platform/machine.h"
#include "platform/pc98_board.h"

template <class M>
class BoardMachine : public Machine {
public:
    [[gnu::always_inline]] uint8_t port_in(uint16_t port) override {
        self().enter();
        return self().board().port_in(port);
    }
    [[gnu::always_inline]] void port_out(uint16_t port, uint8_t value) override {
        self().enter();
        self().board().port_out(port, value);
    }
    PortHandle port_handle(uint16_t port) override {
        Pc98Board* board = M::IDLE_POINTS_SKIPPABLE ? &self().board() : nullptr;
        return PortHandle{port, pc98_ports::slot_of(port), board};
    }
    void interrupts_disable() override {
        self().enter();
        self().board().set_interrupt_flag(false);
    }
    void interrupts_enable() override {
        self().board().set_interrupt_flag(true);
        self().enter();
    }
    InterruptVector get_vector(uint8_t number) override {
        self().enter();
        return self().board().get_vector(number);
    }
    void set_vector(uint8_t number, InterruptVector vector) override {
        self().enter();
        self().board().set_vector(number, vector);
    }

private:
    M& self() { return static_cast<M&>(*this); }
};
