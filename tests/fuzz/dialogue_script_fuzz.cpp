// The whole dialogue against a host that answers: the scripted host of script_host.h gives one
// record each time the agent waits, its packets framed with the agent's check method and quoting
// of the moment, so that negotiations, downloads, uploads and resends are reached by their
// contents. Raw records still put arbitrary bytes on the line. Every download the script's model
// follows (script_host.h) must leave what it says: the host's bytes, or, after a failed
// replacement, the file as it was.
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
    // Every file the downloads followed left holds what the model says: the data of its last
    // whole download, or what it held before a replacement that failed.
    for (const auto& [name, content] : script->known_files()) {
        std::ifstream file(run / "dl" / name, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
        if (got != content)
            std::fprintf(stderr, "dl/%s: %zu bytes, the model says %zu\n", name.c_str(), got.size(),
                         content.size());
        FUZZ_CHECK(got == content);
        if (fuzz::tracing())
            std::fprintf(stderr, "--- dl/%s holds its %zu bytes\n", name.c_str(), got.size());
    }
    return 0;
}
