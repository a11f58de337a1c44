#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "link/link_fixture.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "support/agent_rig.h"

using namespace link_test;

namespace {

// One end of a line: an agent on its own sim machine.
struct End {
    End() {
        EXPECT_EQ(rig.open_link(), 0);
        a.shell.options.message_bits = 0;
    }
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
};

// Random packets of every byte value go from the sender of one agent to the receiver of another
// under each check method and quoting preset, and arrive whole. The frame codec, the other
// reading of the frame that the test hosts use, writes the very same bytes and reads them back.
TEST(RoundTrip, RandomPacketsArriveWholeUnderEveryMethodAndPreset) {
    std::mt19937 random(20261220);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> size(1, 300);
    for (const CheckMethod method : CHECK_METHODS) {
        for (int16_t preset = 0; preset < 4; ++preset) {
            End from;
            End to;
            for (End* e : {&from, &to}) {
                e->a.link.check.method = method;
                quote_preset(e->a.link.quote, preset);
            }
            for (int i = 0; i < 25; ++i) {
                std::string packet = "N";
                const int n = size(random);
                for (int k = 0; k < n; ++k) packet += static_cast<char>(byte(random));
                std::memcpy(from.a.link.packet.bytes.get(), packet.data(), packet.size());
                from.a.link.sender.current_seq = next_seq(from.a.link.sender.current_seq);
                from.a.link.sender.cached_seq = -1;
                from.a.link.window[from.a.link.sender.current_seq].kind = SlotKind::data;
                from.a.link.window[from.a.link.sender.current_seq].file = nullptr;
                ASSERT_EQ(packet_send(from.a.link, static_cast<uint16_t>(packet.size())), 0);
                send_ack(from.a.link,
                         from.a.link.sender.current_seq);  // as if the host had taken it
                std::string wire = from.m.take_sent();
                wire.resize(wire.size() - 2);  // the acknowledgement
                to.m.host_send(wire);
                const std::string where = "method " + std::to_string(check_method_number(method)) +
                                          ", preset " + std::to_string(preset) + ", packet " +
                                          std::to_string(i);
                EXPECT_EQ(hex(test_support::host_frame(from.a.link.sender.current_seq, packet,
                                                       method, from.a.link.quote)),
                          hex(wire))
                    << where;
                test_support::WireReader reader(method, from.a.link.quote);
                FrameEvent last = FrameEvent::none;
                for (const char c : wire) {
                    const FrameEvent e = reader.feed(static_cast<uint8_t>(c));
                    if (e != FrameEvent::none) last = e;
                }
                EXPECT_EQ(last, FrameEvent::packet) << where;
                EXPECT_EQ(reader.seq(), from.a.link.sender.current_seq) << where;
                EXPECT_EQ(reader.packet(), packet) << where;

                to.a.link.receiver.rx_state = RxState::wait_dle;
                ASSERT_EQ(packet_receive(to.a.link, ReceiveMode::receiving), 1) << where;
                const std::string got(reinterpret_cast<char*>(to.a.link.packet.bytes.get()) + 1,
                                      to.a.link.packet.length - 1u);
                ASSERT_EQ(got, packet) << where;
                EXPECT_EQ(to.a.link.sender.current_seq, from.a.link.sender.current_seq) << where;
                send_ack(to.a.link, to.a.link.sender.current_seq);
                (void)to.m.take_sent();
            }
        }
    }
}

}  // namespace
