// The whole dialogue over arbitrary host bytes, all of them on the line from the start.
//
// Input: the two settings bytes of dialogue_run.h, then the host's bytes.
#include "dialogue_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t flags = in.take();
    const uint8_t more = in.take();
    fuzz::run_dialogue(flags, more, [&](Agent&, SimMachine&, fuzz::HostLine& host) {
        host.send(in.rest(), in.rest_size());
    });
    return 0;
}
