// kov against bphost after a failure packet has passed between transfers: the host's next
// command is received and carried out, not shown as text.
#include <gtest/gtest.h>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;

TEST(AfterFailure, TheNextTransferRunsAfterNotImplemented) {
    struct Case {
        const char* what;
        std::vector<std::string> transfer;  // bphost's action after the refused packet
        std::string local;                  // the file kov must end up with
        std::string saved;                  // the file bphost must end up with
    };
    const Case cases[] = {
        {"a download", {"--download", "src:DL.BIN"}, "DL.BIN", ""},
        {"an upload", {"--upload", "UP.BIN:src", "--save", "got"}, "", "got"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(3000, 411);
        dir.write("src", src);
        dir.write("UP.BIN", src);
        std::vector<std::string> host = {"--packet", "Nxyz"};
        host.insert(host.end(), c.transfer.begin(), c.transfer.end());
        const auto r = e2e::run(dir, host, {"-v"});
        EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.host_report, "failure from agent: NNot implemented"))
            << r.host_report;
        const std::string& kept = c.local.empty() ? c.saved : c.local;
        EXPECT_TRUE(dir.read(kept) == src) << kept;
    }
}

}  // namespace
