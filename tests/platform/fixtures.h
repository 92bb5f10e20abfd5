// Fixtures of the platform tests: a fresh directory for each test, removed
// with everything in it afterwards, and a handle that closes itself.
#ifndef OSTREL_TESTS_PLATFORM_FIXTURES_H
#define OSTREL_TESTS_PLATFORM_FIXTURES_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <windows.h>

#include "handle.h"

// Makes the directory under TMPDIR, or under /tmp when that is unset or empty, and keeps its path
// in dir_. Path() places names inside it, and the other helpers build on Path(). They use plain
// C++ and POSIX calls, so they give a view of the disk that is separate from the Windows calls.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/ostrel-platform-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        // Empty when mkdtemp() failed; nothing is removed then.
        if (!dir_.empty()) {
            // FTW_DEPTH visits contents before their directory, which must be empty to be removed.
            // FTW_PHYS keeps symbolic links from being followed.
            nftw(dir_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
        }
    }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    void MakeFile(const std::string &name, const std::string &contents) const
    {
        std::ofstream(Path(name), std::ios::binary) << contents;
    }

    std::string Contents(const std::string &name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool Exists(const std::string &name) const
    {
        struct stat status;
        return lstat(Path(name).c_str(), &status) == 0;
    }

    std::string dir_;

private:
    static int RemoveOne(const char *path, const struct stat *, int, struct FTW *)
    {
        std::remove(path);
        return 0;
    }
};

#endif
