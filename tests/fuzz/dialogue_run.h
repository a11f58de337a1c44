// The dialogue as the entry runs it, for the dialogue's entry points: a fresh directory for each
// input, whose "dl" holds a file to upload (UP.TXT), two to collide with (EXIST.TXT and the
// empty EMPTY.TXT) and a directory SUB, and the options of two settings bytes. Afterwards
// nothing may exist outside "dl" but the temporary files TMP<n>.$$$ of the current directory,
// no descriptor may be left open, the end of the dialogue must have released its buffers, and
// the wire may carry at most one failure packet. Whenever the agent waits, and at the end, no
// pending slot of the window may name a closed file (a resend would read it), and a packet of the
// host's that the agent has accepted is answered (acknowledged, answered by a packet of the
// agent's, or refused with a failure packet), or the run ends, before the agent has waited
// UNANSWERED_WAITS times: no accepted packet is left for the time-outs to end.
//
// Settings bytes:
//   0: bit 0 message level 2 instead of 0, 1 option c, 2 option r, 3 option a, 4 option f,
//      5 option e, 6 the directory given as an absolute path, 7 the command-line name UP.TXT
//   1: bit 0 option b, 1 option j, 2 option l (echo), 3 option x1000, 4 option i0,
//      5-7 block units (16, 1, 4, 8, 24, 32, 128, 255)
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "link/receiver.h"
#include "shell/agent.h"
#include "support/agent_rig.h"
#include "support/temp_dir.h"
#include "support/wire.h"

namespace fuzz {

namespace fs = std::filesystem;

inline constexpr uint8_t BLOCK_UNITS[8] = {16, 1, 4, 8, 24, 32, 128, 255};

// glibc keeps every open stream on its list _IO_list_all, linked through _chain. It is looked
// up in libc itself: a reference from here would read a copy that libc never updates.
inline FILE* const* open_streams() {
#if defined(__GLIBC__)
    static FILE* const* list = [] {
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return libc != nullptr ? static_cast<FILE* const*>(dlsym(libc, "_IO_list_all")) : nullptr;
    }();
    return list;
#else
    return nullptr;
#endif
}

// Whether `file` is an open stream. It is compared, never used: after fclose it is freed.
inline bool stream_is_open(const FILE* file) {
    FILE* const* list = open_streams();
    if (list == nullptr) return true;  // no way to tell: the check passes
    for (const FILE* s = *list; s != nullptr; s = s->_chain)
        if (s == file) return true;
    return false;
}

inline void check_slots_name_open_files(const Agent& a) {
    for (const SendSlot& slot : a.link.window)
        if (slot.state != SlotState::free && slot.file != nullptr)
            FUZZ_CHECK(stream_is_open(slot.file));
}

// Waits after which an accepted host packet must have been answered: the agent answers it before
// it waits again, or ends the run; an ignored one waits at least a time-out of 16 seconds.
inline constexpr int UNANSWERED_WAITS = 12 / HostLine::IDLE_STEP_S;

// Counts the agent's waits while a host packet it accepted waits for its answer.
class AnswerWatch {
public:
    void at_wait(const Agent& a) {
        waits_ = host_packet_pending(a.link) && !a.dialogue.ending ? waits_ + 1 : 0;
        if (waits_ > UNANSWERED_WAITS)
            std::fprintf(stderr, "the host's packet %d waits unanswered\n",
                         a.link.sender.current_seq);
        FUZZ_CHECK(waits_ <= UNANSWERED_WAITS);
    }

private:
    int waits_ = 0;
};

// One directory per process, holding the directory of the present input; removed at exit. In
// memory where there is such a file system: a directory is made for every input.
inline const fs::path& base_directory() {
    static const test_support::TempDir base = [] {
        std::error_code ec;
        return fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                   ? test_support::TempDir("/dev/shm")
                   : test_support::TempDir();
    }();
    static const fs::path path = base.path();
    FUZZ_CHECK(base.made());
    return path;
}

inline int open_descriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++count;
    closedir(d);
    return count;
}

inline void write_file(const fs::path& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 10 == 9 ? '\n' : 'a' + i % 26));
}

inline bool is_temp_name(const std::string& name) {
    if (name.size() <= 7 || name.compare(0, 3, "TMP") != 0) return false;
    if (name.compare(name.size() - 4, 4, ".$$$") != 0) return false;
    for (size_t i = 3; i < name.size() - 4; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Everything in the run's directory: "dl" and what is in it, or a temporary file.
inline void check_contained(const fs::path& run) {
    for (const auto& entry : fs::directory_iterator(run)) {
        const std::string name = entry.path().filename().string();
        if (name == "dl") {
            FUZZ_CHECK(entry.is_directory() && !entry.is_symlink());
            continue;
        }
        if (!is_temp_name(name)) std::fprintf(stderr, "outside the directory: %s\n", name.c_str());
        FUZZ_CHECK(is_temp_name(name));
    }
    size_t in_base = 0;
    for (const auto& entry : fs::directory_iterator(run.parent_path())) {
        (void)entry;
        ++in_base;
    }
    FUZZ_CHECK(in_base == 1);
}

// The failure packets in what the agent sent, but Fr, which goes as a text: at most one in a
// run, and never sent again. Read with the wire reader whatever the check method (its check is
// not what counts here, and a frame cut short by the end of the line counts too). Check bytes
// beyond the first that happen to read DLE 'B', a digit and 'F' would count as well: a chance
// of one in 2^24 for a CRC-32.
inline int failure_packets(const std::string& sent) {
    static const CheckMethod any_method = CheckMethod::checksum;
    static const QuoteTable refuses_nothing{};
    test_support::WireReader reader(any_method, refuses_nothing);
    int count = 0;
    auto count_if_failure = [&](FrameEvent e) {
        if (e != FrameEvent::packet && e != FrameEvent::bad_packet) return;
        const std::string bytes = reader.packet();
        if (!bytes.empty() && bytes[0] == 'F' && bytes != "Fr") ++count;
    };
    for (const char c : sent) count_if_failure(reader.feed(static_cast<uint8_t>(c)));
    count_if_failure(reader.give_up());
    return count;
}

// Runs host_dialogue as the entry does, in a fresh directory, with the options of the two
// settings bytes; `host` starts the host's side on the line. Then checks what the run left.
// Returns the run's directory, which stays until the next run.
inline fs::path run_dialogue(
    uint8_t flags, uint8_t more,
    const std::function<void(Agent&, SimMachine&, HostLine&)>& host_start) {
    const fs::path run = base_directory() / "run";
    std::error_code ec;
    fs::remove_all(run, ec);  // the last input's
    FUZZ_CHECK(fs::create_directories(run / "dl"));
    write_file(run / "dl" / "UP.TXT", 700);
    write_file(run / "dl" / "EXIST.TXT", 300);
    write_file(run / "dl" / "EMPTY.TXT", 0);
    FUZZ_CHECK(fs::create_directory(run / "dl" / "SUB"));
    char old_dir[PATH_MAX] = {};
    FUZZ_CHECK(getcwd(old_dir, sizeof old_dir) != nullptr);
    FUZZ_CHECK(chdir(run.c_str()) == 0);
    const std::string absolute_dl = (run / "dl").string();
    const int descriptors = open_descriptors();

    {
        test_support::AgentRig rig;
        SimMachine& m = rig.m;
        HostLine host(m);
        Agent& a = rig.a;
        Options& o = a.shell.options;
        o.message_bits = (flags & 0x01) != 0 ? 2 : 0;
        if ((flags & 0x02) != 0) o.flags &= static_cast<uint16_t>(~FLAG_ONE_TRANSFER);
        if ((flags & 0x04) != 0) o.flags |= FLAG_RESUME;
        if ((flags & 0x08) != 0) o.append = 1;
        if ((flags & 0x10) != 0) o.flags |= FLAG_OVERWRITE;
        if ((flags & 0x20) != 0) o.flags &= static_cast<uint16_t>(~FLAG_ENQ_REPLY);
        o.directory = (flags & 0x40) != 0 ? absolute_dl.c_str() : "dl";
        if ((flags & 0x80) != 0) FUZZ_CHECK(add_file_name(a.shell, "UP.TXT") == 0);
        if ((more & 0x01) != 0) o.flags |= FLAG_BINARY;
        if ((more & 0x02) != 0) o.flags &= static_cast<uint16_t>(~FLAG_SET_TIME);
        if ((more & 0x04) != 0) o.message_bits |= 4;
        if ((more & 0x08) != 0) o.min_speed = 1000;
        if ((more & 0x10) != 0) o.progress_interval = 0;
        o.block_units = BLOCK_UNITS[more >> 5];

        rig.open();
        host_start(a, m, host);
        std::function<void()> host_idle = m.on_idle;
        AnswerWatch answers;
        m.on_idle = [&a, &host_idle, &answers] {
            check_slots_name_open_files(a);
            answers.at_wait(a);
            host_idle();
        };
        const int16_t r = host_dialogue(a.dialogue);
        check_slots_name_open_files(a);
        m.on_idle = host_idle;
        rig.close();
        const std::string sent = m.take_sent();
        trace_run(m, sent, r);
        FUZZ_CHECK(failure_packets(sent) <= 1);

        FUZZ_CHECK(r <= 0);
        FUZZ_CHECK(a.link.sender.current_seq >= 0 && a.link.sender.current_seq <= 9);
        FUZZ_CHECK(a.link.sender.last_acked >= 0 && a.link.sender.last_acked <= 9);
        FUZZ_CHECK(a.link.packet.bytes == nullptr);
        FUZZ_CHECK(a.transfer.names.local_path.path == nullptr);
        FUZZ_CHECK(a.transfer.host_name.name == nullptr);
        FUZZ_CHECK(a.transfer.echo.bytes == nullptr);
    }

    FUZZ_CHECK(open_descriptors() == descriptors);
    FUZZ_CHECK(chdir(old_dir) == 0);
    check_contained(run);
    return run;
}

}  // namespace fuzz
