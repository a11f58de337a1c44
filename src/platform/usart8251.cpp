#include "platform/usart8251.h"

void Usart8251::write_command(uint8_t command) {
    if ((command & COMMAND_IR) != 0) {
        // Internal reset returns the chip to mode-instruction state; the next control write is
        // the terminal program's business, so keep the line as it was and drop only the errors.
        errors_ = 0;
        return;
    }
    if ((command & COMMAND_ER) != 0) errors_ = 0;
    command_ = static_cast<uint8_t>(command & ~COMMAND_ER);
}

size_t Usart8251::receive(const uint8_t* bytes, size_t count, uint8_t error_bits) {
    size_t taken = 0;
    const bool was_empty = rx_count_ == 0;
    while (taken < count && rx_count_ < RX_FIFO_SIZE) {
        const size_t tail = (rx_head_ + rx_count_) % RX_FIFO_SIZE;
        rx_data_[tail] = bytes[taken];
        rx_errors_[tail] = static_cast<uint8_t>(error_bits & STATUS_ERRORS);
        ++rx_count_;
        ++taken;
    }
    if (was_empty && rx_count_ > 0) head_arrives();
    return taken;
}
