// The temporary directory of the platform and pipe tests: a fresh one for
// each test, removed with everything in it afterwards, and the few file
// helpers the tests use inside it.
#ifndef OSTREL_TESTS_SUPPORT_TEMP_DIR_H
#define OSTREL_TESTS_SUPPORT_TEMP_DIR_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <gtest/gtest.h>

class TempDirTest : public ::testing::Test {
protected:
    // The directory is `parent`/`prefix`-XXXXXX, made with mode 0700.
    explicit TempDirTest(std::string prefix = "ostrel-platform", std::string parent = TmpDir())
        : prefix_(std::move(prefix)), parent_(std::move(parent))
    {
    }

    void SetUp() override
    {
        std::string pattern = parent_ + "/" + prefix_ + "-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        if (!dir_.empty()) {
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

    // $TMPDIR, else /tmp.
    static std::string TmpDir()
    {
        const char *base = std::getenv("TMPDIR");
        return base != nullptr && *base != '\0' ? base : "/tmp";
    }

    std::string dir_;

private:
    // A test may have taken its own permissions away; a link is removed, never
    // followed.
    static int RemoveOne(const char *path, const struct stat *, int type, struct FTW *)
    {
        if (type != FTW_SL && type != FTW_SLN) {
            chmod(path, 0700);
        }
        std::remove(path);
        return 0;
    }

    std::string prefix_;
    std::string parent_;
};

#endif
