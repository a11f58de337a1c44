// The whole dialogue against a host that answers: the scripted host of script_host.h gives one
// record each time the agent waits, its packets framed with the agent's check method and quoting
// of the moment, so that negotiations, downloads, uploads and resends are reached by their
// contents. Raw records still put arbitrary bytes on the line.
//
// Input: the two settings bytes of dialogue_run.h, then the host's records.
#include <memory>

#include "dialogue_run.h"
#include "script_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t flags = in.take();
    const uint8_t more = in.take();
    std::unique_ptr<fuzz::ScriptHost> script;
    fuzz::run_dialogue(flags, more, [&](Agent& a, SimMachine& m, fuzz::HostLine& host) {
        script = std::make_unique<fuzz::ScriptHost>(a, m, in);
        host.answer_with([&script] { return script->answer(); });
    });
    return 0;
}
