// The quoted half of the byte layer: a read that undoes a DLE pair and flags a control byte
// that the quoting table says should have come quoted (0x100 or more, so the receiver refuses
// the packet), and a write that quotes by the table. It reads and writes through the serial
// layer, by the link's QuoteTable.
#pragma once

#include <cstddef>
#include <cstdint>

struct LinkContext;

[[nodiscard]] int16_t link_get_decoded(LinkContext& lc);
void link_put_quoted(LinkContext& lc, uint8_t byte);
void link_put_quoted_run(LinkContext& lc, const uint8_t* bytes, size_t count);
