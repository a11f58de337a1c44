#include "platform/usart8251.h"

#include <algorithm>
#include <cstring>

void Usart8251::write_command(uint8_t command) {
    if ((command & COMMAND_IR) != 0) {
        // Internal reset returns the chip to mode-instruction state; the next control write is
        // the terminal program's business, so keep the line as it was and drop only the errors.
        errors_ = 0;
        refresh_status();
        return;
    }
    if ((command & COMMAND_ER) != 0) errors_ = 0;
    command_ = static_cast<uint8_t>(command & ~COMMAND_ER);
    refresh_status();
}

size_t Usart8251::receive(const uint8_t* bytes, size_t count, uint8_t error_bits) {
    const bool was_empty = rx_count_ == 0;
    const size_t taken = count < rx_room() ? count : rx_room();
    const auto errors = static_cast<uint8_t>(error_bits & STATUS_ERRORS);
    // At most two pieces: up to the end of the FIFO's memory, and from its start.
    size_t done = 0;
    while (done < taken) {
        const size_t tail = (rx_head_ + rx_count_) % RX_FIFO_SIZE;
        const size_t piece = std::min(taken - done, RX_FIFO_SIZE - tail);
        std::memcpy(rx_data_.data() + tail, bytes + done, piece);
        std::memset(rx_errors_.data() + tail, errors, piece);
        rx_count_ += piece;
        done += piece;
    }
    bytes_received_ += taken;
    if (errors != 0) rx_error_bytes_ += taken;
    if (was_empty && rx_count_ > 0) head_arrives();
    refresh_status();
    return taken;
}
