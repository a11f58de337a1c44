// The operator gives up a transfer, with the abort key or a signal in its place: every kind of
// transfer ends alike, with the operator's cancel (and which signal) and the download's message,
// never a time-out, the failure packet and one result.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "link/failure.h"
#include "link/receiver.h"
#include "transfer/transfer_host.h"

namespace {

using namespace transfer_test;

enum class Kind { download, upload };
struct GiveUp {
    const char* name;
    Kind kind;
    int sig;  // 0: the abort key
};

void PrintTo(const GiveUp& g, std::ostream* os) {
    *os << g.name;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class GiveUpTransfer : public ::testing::TestWithParam<GiveUp> {};

INSTANTIATE_TEST_SUITE_P(Kinds, GiveUpTransfer,
                         ::testing::Values(GiveUp{"download_abort_key", Kind::download, 0},
                                           GiveUp{"download_sigint", Kind::download, SIGINT},
                                           GiveUp{"download_sigterm", Kind::download, SIGTERM},
                                           GiveUp{"upload_abort_key", Kind::upload, 0},
                                           GiveUp{"upload_sigint", Kind::upload, SIGINT},
                                           GiveUp{"upload_sighup", Kind::upload, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a few packets each way the operator gives up; a download's question about the partial
// file is answered "n" by a keyboard, and at once without one.
TEST_P(GiveUpTransfer, EndsWithTheSameMessageAndResult) {
    const GiveUp& g = GetParam();
    Rig r;
    r.m.set_keyboard(g.sig == 0);
    r.a.shell.options.message_bits = 2;  // -v: the time-outs would show
    if (g.kind == Kind::download) {
        for (int i = 0; i < 20; ++i) r.host.queue("N" + pattern(512, i));
    } else {
        write_file(r.path("UP.DAT"), pattern(20 * 512));
    }
    bool given = false;
    const std::function<void()> host_idle = r.m.on_idle;
    r.m.on_idle = [&] {
        host_idle();
        const size_t moved =
            g.kind == Kind::download ? r.host.acks().size() : r.host.packets().size();
        if (!given && moved >= 4) {
            given = true;
            if (g.sig == 0) {
                r.m.push_keys(" ");
            } else {
                r.m.raise_signal(g.sig);
            }
        }
        if (g.sig == 0 && r.console().find("を削除しますか") != std::string::npos)
            r.m.push_keys("n");
    };
    ASSERT_EQ(r.deliver(g.kind == Kind::download ? td("down.dat") : "TU?UP.DAT"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_ABORTED);
    EXPECT_EQ(TRANSFER_ABORTED & 0xFF, 254) << "the abort key's exit code";
    r.host.pump();
    EXPECT_TRUE(given);
    EXPECT_EQ(count_of(r.console(), "処理を中断します\n"), 1) << r.console();
    const std::string how = g.sig == 0 ? "スペースキー" : std::string("SIG") + sigabbrev_np(g.sig);
    EXPECT_EQ(count_of(r.console(), "\n操作者が中断しました（" + how + "）\n処理を中断します\n"), 1)
        << r.console();
    EXPECT_EQ(count_of(r.console(), "Timeout"), 0) << r.console();
    EXPECT_EQ(failure_text(r), "FATransfer cancelled");
    EXPECT_EQ(r.m.caught_signal(), g.sig);
    EXPECT_FALSE(r.host.ran_away());
}

// A line cut in the middle of an upload ends it as a download's cut line does: a failed transfer
// (exit code 255), never the low byte of the abort key's value that the dead line stands in for
// (32), and without the operator's cancel.
TEST(CutLine, AnUploadEndsAsAFailedTransfer) {
    Rig r;
    write_file(r.path("UP.DAT"), pattern(20 * 512));
    const std::function<void()> host_idle = r.m.on_idle;
    r.m.on_idle = [&] {
        host_idle();
        if (r.host.packets().size() >= 4) r.m.close_line();
    };
    ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
    const int16_t result = t_dispatch(r.a.transfer);
    EXPECT_EQ(result, TRANSFER_FAILED);
    EXPECT_EQ(result & 0xFF, 255);
    EXPECT_EQ(r.console().find("操作者が中断しました"), std::string::npos) << r.console();
}

// A signal while kov asks a question: the answer is No, the operator's cancel follows it, and the
// transfer ends as by the abort key, with its failure packet.
TEST(GiveUpAtAQuestion, ASignalSaysTheOperatorCancelled) {
    Rig r;
    r.m.set_keyboard(true);
    r.a.transfer.settings.overwrite = false;
    write_file(r.path("DOWN.DAT"), "old");
    const std::function<void()> host_idle = r.m.on_idle;
    r.m.on_idle = [&] {
        host_idle();
        if (r.m.caught_signal() == 0 && r.console().find("(y/n)") != std::string::npos)
            r.m.raise_signal(SIGINT);
    };
    ASSERT_EQ(r.deliver(td("DOWN.DAT")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_ABORTED);
    r.host.pump();
    EXPECT_NE(r.console().find(" No\n操作者が中断しました（SIGINT）\n"), std::string::npos)
        << r.console();
    EXPECT_EQ(count_of(r.console(), "処理を中断します\n"), 1) << r.console();
    EXPECT_EQ(failure_text(r), "FATransfer cancelled");
    EXPECT_EQ(read_file(r.path("DOWN.DAT")), "old");
}

}  // namespace
