// Win32 names: what each form denotes, as every call that takes a name sees it.
#include <gtest/gtest.h>

#include "names.h"

namespace {

using ostrel::NameKind;
using ostrel::ParseName;

TEST(ParseName, SortsEachFormByWhatItDenotes)
{
    struct Case {
        const char *name;
        NameKind kind;
        // Empty for the pipe system, devices and names under them. Path kinds, remote ones
        // included, keep their case and come out with forward slashes.
        const char *text;
    };
    const Case cases[] = {
        {"\\\\.\\pipe\\Plain", NameKind::Pipe, "plain"},
        {"\\\\.\\PiPe\\MiXeD", NameKind::Pipe, "mixed"},
        {"//./pipe/a/b", NameKind::Pipe, "a\\b"},
        {"\\/.\\pipe/x", NameKind::Pipe, "x"},
        {"\\\\?\\pipe\\Lit/eral", NameKind::Pipe, "lit/eral"},  // \\?\ keeps '/'
        {"\\\\?\\pipe/x", NameKind::LiteralPath, "pipe/x"},     // and is no separator there
        {"\\\\.\\pipe\\", NameKind::PipeSystem, ""},
        {"\\\\?\\pipe\\", NameKind::PipeSystem, ""},
        {"\\\\.\\PIPE", NameKind::PipeDevice, ""},
        {"\\\\?\\pipe", NameKind::PipeDevice, ""},
        {"\\\\.\\pipes", NameKind::Device, ""},
        {"\\\\.\\nul", NameKind::Device, ""},
        {"\\\\.\\other\\x", NameKind::UnderDevice, ""},
        {"\\\\.\\pipx/x", NameKind::UnderDevice, ""},
        {"\\\\?\\C:\\dir\\file", NameKind::LiteralPath, "C:/dir/file"},
        {"\\\\server\\pipe\\x", NameKind::RemotePipe, "//server/pipe/x"},
        {"//server/PIPE/x", NameKind::RemotePipe, "//server/PIPE/x"},
        {"\\\\server\\share\\file", NameKind::Remote, "//server/share/file"},
        {"\\\\server\\pipes", NameKind::Remote, "//server/pipes"},
        {"\\\\\\pipe\\x", NameKind::Remote, "///pipe/x"},
        {"c:\\pipe\\x", NameKind::Path, "c:/pipe/x"},
        {"dir\\file.txt", NameKind::Path, "dir/file.txt"},
        {"/tmp/file", NameKind::Path, "/tmp/file"},
        {"\\file", NameKind::Path, "/file"},
    };
    for (const Case &c : cases) {
        // The checks below do not stop the loop, so one run reports each row that differs, under
        // its name.
        SCOPED_TRACE(c.name);
        ostrel::ParsedName parsed = ParseName(c.name);
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.text, c.text);
    }
}

}  // namespace
