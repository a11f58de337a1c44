// A fresh directory for a test that makes files: created with mkdtemp, made the current
// directory for the test, and removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        char old[PATH_MAX] = {};
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        old_dir_ = old;
        std::string pattern = (std::filesystem::temp_directory_path() / "kov_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(old_dir_.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

private:
    std::string old_dir_;
    std::string root_;
};
