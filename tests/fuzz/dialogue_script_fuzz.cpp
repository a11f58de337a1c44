// The whole dialogue against a host that answers: the scripted host of script_host.h gives one
// record each time the agent waits, its packets framed with the agent's check method and quoting
// of the moment, so that negotiations, downloads, uploads and resends are reached by their
// contents. Raw records still put arbitrary bytes on the line. A plain download must leave the
// host's bytes in its file.
//
// Input: the two settings bytes of dialogue_run.h, then the host's records.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "dialogue_run.h"
#include "script_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t flags = in.take();
    const uint8_t more = in.take();
    std::unique_ptr<fuzz::ScriptHost> script;
    const fuzz::fs::path run =
        fuzz::run_dialogue(flags, more, [&](Agent& a, SimMachine& m, fuzz::HostLine& host) {
            script = std::make_unique<fuzz::ScriptHost>(a, m, in);
            host.answer_with([&script] { return script->answer(); });
        });
    // A plain download's file holds what the host sent, unless a name from the command line
    // or the minimum speed (which may abort it) is in play.
    const bool name_given = (flags & 0x80) != 0;
    const bool speed_limit = (more & 0x08) != 0;
    if (script->plain_download() && !name_given && !speed_limit) {
        const auto& d = *script->plain_download();
        std::ifstream file(run / "dl" / d.name, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
        if (got != d.data)
            std::fprintf(stderr, "dl/%s: %zu bytes, the host sent %zu\n", d.name.c_str(),
                         got.size(), d.data.size());
        FUZZ_CHECK(got == d.data);
        if (fuzz::tracing())
            std::fprintf(stderr, "--- dl/%s holds the %zu bytes sent\n", d.name.c_str(),
                         got.size());
    }
    return 0;
}
