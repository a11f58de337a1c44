// The port addresses of the emulated PC-98 space and what each one is: known at compile time, so
// that an access to a fixed port is dispatched there, and a port the driver resolves once (a
// PortHandle) carries its slot.
#pragma once

#include <array>
#include <cstdint>

// The PC-98 decodes the low byte of these ports; what lies above 0xFF is open bus here.
namespace pc98_ports {
enum class PortKind : uint8_t {
    open_bus,
    usart_data,
    usart_status,
    pic_command,
    pic_mask,
    ppi_port_b,
    ppi_port_c,
    ppi_control,
};
struct PortSlot {
    PortKind kind = PortKind::open_bus;
    uint8_t channel = 0;
};
constexpr std::array<PortSlot, 256> port_map() {
    std::array<PortSlot, 256> map{};
    // The built-in RS-232C and the extension board's channels 1 and 2.
    constexpr uint8_t usart_data[] = {0x30, 0xB1, 0xB9};
    constexpr uint8_t usart_status[] = {0x32, 0xB3, 0xBB};
    for (uint8_t channel = 0; channel < 3; ++channel) {
        map[usart_data[channel]] = {PortKind::usart_data, channel};
        map[usart_status[channel]] = {PortKind::usart_status, channel};
    }
    map[0x00] = {PortKind::pic_command, 0};
    map[0x02] = {PortKind::pic_mask, 0};
    map[0x33] = {PortKind::ppi_port_b, 0};
    map[0x35] = {PortKind::ppi_port_c, 0};
    map[0x37] = {PortKind::ppi_control, 0};
    return map;
}
inline constexpr std::array<PortSlot, 256> PORT_MAP = port_map();
constexpr PortSlot slot_of(uint16_t port) {
    return port < 256 ? PORT_MAP[port] : PortSlot{};
}
}  // namespace pc98_ports

class Pc98Board;

// A port the driver touches for every byte, resolved once when it opens its line. A machine
// whose idle interrupt points do nothing that an access needs names its board: while a point
// would be idle, an access through the handle goes to the board at once (pc98_board.h).
struct PortHandle {
    uint16_t port = 0;
    pc98_ports::PortSlot slot{};
    Pc98Board* board = nullptr;
};

// A handle held for one kind of register. The board stays only when the port is of that kind,
// so that an access through it needs no dispatch.
template <pc98_ports::PortKind K>
struct PortOf {
    PortOf() = default;
    explicit PortOf(const PortHandle& h)
        : port(h.port), channel(h.slot.channel), board(h.slot.kind == K ? h.board : nullptr) {}
    uint16_t port = 0;
    uint8_t channel = 0;
    Pc98Board* board = nullptr;
};
