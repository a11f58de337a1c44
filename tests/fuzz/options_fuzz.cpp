// The option language over arbitrary words, as the entry reads them: the KOV variable first,
// then the command line.
//
// Input: words separated by NUL. The first word is the value of KOV; the others are the
// arguments after the program's name.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

std::vector<std::string> split_words(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    return words;
}

bool is_argument(const std::vector<char*>& argv, const char* p) {
    for (size_t i = 1; i + 1 < argv.size(); ++i)
        if (p == argv[i]) return true;
    return false;
}

// What the code after the parse takes for granted of the settings: each in its range, the
// directory and the file names copies it may keep, the log a name it can open.
void check_settings(const Agent& a, const std::vector<char*>& argv) {
    const Options& o = a.shell.options;
    const RunSettings& s = a.shell.settings;
    FUZZ_CHECK(o.block_units != 0);
    FUZZ_CHECK(o.progress_interval >= -1 && o.progress_interval <= 9);
    FUZZ_CHECK(o.message_bits >= 0 && o.message_bits <= 7);
    FUZZ_CHECK(s.first_byte == 0 || s.first_byte == 10 || s.first_byte == 13);
    FUZZ_CHECK(a.serial.ring_memory[0] <= 9);
    FUZZ_CHECK(o.log_name != nullptr && o.log_name[0] != '\0');
    if (o.directory != nullptr) {
        // The directory area (a terminated copy of at most 255 characters) or an argument.
        const bool in_area = o.directory == s.directory_area.data();
        FUZZ_CHECK(in_area || is_argument(argv, o.directory));
        if (in_area) FUZZ_CHECK(std::memchr(o.directory, '\0', DIRECTORY_AREA_SIZE) != nullptr);
    }
    // Every listed name is a copy of an argument that does not begin with '-'.
    size_t names = 0;
    for (const FileNameNode* n = o.file_names.first.get(); n != nullptr; n = n->next.get()) {
        FUZZ_CHECK(n->name != nullptr);
        bool found = false;
        for (size_t i = 1; i + 1 < argv.size() && !found; ++i)
            found = argv[i][0] != '-' && std::strcmp(argv[i], n->name.get()) == 0;
        FUZZ_CHECK(found);
        if (n->next == nullptr) FUZZ_CHECK(o.file_names.last == n);
        ++names;
    }
    FUZZ_CHECK(names + 1 <= argv.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = split_words(data, size);
    std::string kov = "KOV=" + words[0];
    std::string other = "KOVX=-h";  // not the variable: must be passed over
    char* envp[] = {other.data(), kov.data(), nullptr};
    std::string program = "kov";
    std::vector<char*> argv{program.data()};
    for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
    argv.push_back(nullptr);

    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    m.set_keyboard(false);
    Agent& a = rig.a;
    int16_t r = parse_env(a.shell, envp);
    if (r >= 0) r = parse_args(a.shell, static_cast<int>(argv.size() - 1), argv.data());
    if (r >= 0) {
        FUZZ_CHECK(r == 0);
        check_settings(a, argv);
    } else {
        // The run ends, and only after the help or the complaint has been shown.
        FUZZ_CHECK(r == PARSE_EXIT_1 || r == PARSE_EXIT_2 || r == PARSE_EXIT_0);
        FUZZ_CHECK(!m.errors().empty());
    }
    return 0;
}
