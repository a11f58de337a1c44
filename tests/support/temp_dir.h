// A fresh directory for a test that makes files: made with mkdtemp under TMPDIR (else /tmp) or
// under a directory the test names, and removed with everything in it when the object goes (kept
// when KOV_TEST_KEEP or KOV_E2E_KEEP is set, for looking at a failure). enter() makes it the
// current directory until then, as the agent names its files relative to that. Only write()
// and read() report through gtest, so a fuzz target may use the rest.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
public:
    TempDir() : TempDir(default_parent()) {}
    explicit TempDir(const std::string& under) {
        std::string pattern = under + "/kov_test_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        if (!old_cwd_.empty()) {
            std::error_code ec;
            std::filesystem::current_path(old_cwd_, ec);
        }
        if (path_.empty() || keep()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // False when mkdtemp failed: the test cannot run.
    [[nodiscard]] bool made() const { return !path_.empty(); }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

    // The directory is the current one until the object goes. False when it cannot be.
    bool enter() {
        std::error_code ec;
        const std::filesystem::path before = std::filesystem::current_path(ec);
        if (ec || !made()) return false;
        std::filesystem::current_path(path_, ec);
        if (ec) return false;
        old_cwd_ = before;
        return true;
    }

    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << file(name);
    }
    [[nodiscard]] std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    [[nodiscard]] bool exists(const std::string& name) const {
        struct stat st {};
        return stat(file(name).c_str(), &st) == 0;
    }

private:
    static std::string default_parent() {
        const char* base = std::getenv("TMPDIR");
        return base != nullptr && *base != '\0' ? base : "/tmp";
    }
    static bool keep() {
        return std::getenv("KOV_TEST_KEEP") != nullptr || std::getenv("KOV_E2E_KEEP") != nullptr;
    }

    std::string path_;
    std::filesystem::path old_cwd_;
};

// A test that runs in a fresh directory of its own, the current directory while it runs.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.enter()) << "no temporary directory"; }
    TempDir dir;
};

}  // namespace test_support
