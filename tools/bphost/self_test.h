// bphost's check of its own framing: known check bytes, and seeded round trips of packets of
// every check method and quoting through frame_packet and FrameReader, spoilt ones refused.
#pragma once

namespace bphost {

// Prints each failure on stderr; returns the number of failures.
int self_test();

}  // namespace bphost
