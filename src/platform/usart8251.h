// Intel 8251A USART in asynchronous mode, as the PC-98 wires it: a data register and a status
// (read) / command (write) register. The mode instruction is not emulated: the terminal program
// set speed and format before we start, so every control write is a command instruction.
// Received bytes wait in a small FIFO (what the line backend fetched); the head is the receive
// holding register, and its line error lands in the status when it reaches the head.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Where a USART's written bytes go without a call to the line: the line's transmit buffer, while
// it has room. What is stored there is what the line's own store would have stored.
struct TxSink {
    uint8_t* bytes = nullptr;
    size_t count = 0;
    size_t room = 0;  // count may grow up to this; at it, the line itself takes the byte
};

class Usart8251 {
public:
    // Status read format (8251A datasheet):
    //   D7 DSR  D6 SYNDET/BRKDET  D5 FE  D4 OE  D3 PE  D2 TxEMPTY  D1 RxRDY  D0 TxRDY
    static constexpr uint8_t STATUS_TXRDY = 0x01;
    static constexpr uint8_t STATUS_RXRDY = 0x02;
    static constexpr uint8_t STATUS_TXEMPTY = 0x04;
    static constexpr uint8_t STATUS_PE = 0x08;
    static constexpr uint8_t STATUS_OE = 0x10;
    static constexpr uint8_t STATUS_FE = 0x20;
    static constexpr uint8_t STATUS_ERRORS = STATUS_PE | STATUS_OE | STATUS_FE;
    // Command instruction format:
    //   D7 EH  D6 IR (internal reset)  D5 RTS  D4 ER (error reset)  D3 SBRK  D2 RxE  D1 DTR  D0
    //   TxEN
    static constexpr uint8_t COMMAND_TXEN = 0x01;
    static constexpr uint8_t COMMAND_DTR = 0x02;
    static constexpr uint8_t COMMAND_RXE = 0x04;
    static constexpr uint8_t COMMAND_ER = 0x10;
    static constexpr uint8_t COMMAND_RTS = 0x20;
    static constexpr uint8_t COMMAND_IR = 0x40;

    static constexpr size_t RX_FIFO_SIZE = 512;

    // Registers, as the CPU sees them.
    // Takes the head byte; RxRDY follows the next one.
    uint8_t read_data() {
        if (rx_count_ == 0) return last_data_;  // the holding register keeps its last byte
        last_data_ = rx_data_[rx_head_];
        rx_head_ = (rx_head_ + 1) % RX_FIFO_SIZE;
        if (--rx_count_ == 0) {
            refresh_status();  // RxRDY drops
        } else if (rx_error_bytes_ != 0) {
            head_arrives();  // the status changes only if the new head brings errors
        }
        return last_data_;
    }
    uint8_t read_status() const { return status(); }
    void write_command(uint8_t command);

    // Pins and the receiver's side, for the line backend.
    bool rts() const { return (command_ & COMMAND_RTS) != 0; }
    bool receiver_enabled() const { return (command_ & COMMAND_RXE) != 0; }
    bool rx_ready() const { return rx_count_ > 0; }
    size_t rx_count() const { return rx_count_; }
    size_t rx_room() const { return RX_FIFO_SIZE - rx_count_; }
    // Bytes off the line; each may carry line error bits (PE/OE/FE). Bytes beyond the room are
    // not taken: the result is how many were.
    size_t receive(const uint8_t* bytes, size_t count, uint8_t error_bits = 0);

    // Side-effect-free peeks.
    uint8_t status() const { return status_; }
    uint8_t command() const { return command_; }
    uint64_t bytes_read() const { return bytes_received_ - rx_count_; }

private:
    void head_arrives() {
        if (rx_errors_[rx_head_] == 0) return;
        errors_ |= rx_errors_[rx_head_];
        --rx_error_bytes_;
        refresh_status();
    }
    // Kept at every change, since it is read more often than it changes. We hand every written
    // byte on at once, so the transmitter is always ready and empty.
    void refresh_status() {
        status_ = static_cast<uint8_t>(STATUS_TXRDY | STATUS_TXEMPTY | errors_ |
                                       (rx_count_ > 0 ? STATUS_RXRDY : 0));
    }

    std::array<uint8_t, RX_FIFO_SIZE> rx_data_{};
    std::array<uint8_t, RX_FIFO_SIZE> rx_errors_{};
    size_t rx_head_ = 0;
    size_t rx_count_ = 0;
    size_t rx_error_bytes_ = 0;  // bytes behind the head that carry line errors
    uint8_t errors_ = 0;         // sticky until ER
    uint8_t status_ = STATUS_TXRDY | STATUS_TXEMPTY;
    uint8_t last_data_ = 0;
    // As the terminal program leaves it: TxEN, DTR, RxE, RTS.
    uint8_t command_ = COMMAND_TXEN | COMMAND_DTR | COMMAND_RXE | COMMAND_RTS;
    uint64_t bytes_received_ = 0;  // every byte the FIFO took; those read are the rest
};
