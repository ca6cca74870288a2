/*
 * Checks the debug trace by writing through it and then looking at the file system. The file tests
 * build a trace from an on/off flag and a path in the fixture's folder, and compare the file's
 * text, its permissions or its absence. The last test covers how the environment decides whether
 * the kernel's own trace is on, and the name of its default file.
 */
#include "ksDebugTrace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ksKernelTestSupport.h"

namespace {

// Uses lstat, which does not follow a link, so a symbolic link counts as existing even when its
// target does not.
bool Exists(const std::string& Path)
{
    struct stat status {};
    return ::lstat(Path.c_str(), &status) == 0;
}

} // namespace

TEST_F(KernelTest, TraceWritesTheThreeLineForms)
{
    const std::string file = FFolder.File("debuglog1.txt");
    TKsDebugTrace trace(true, file);
    trace.Call("TKsBaseBackupClient.Execute");
    trace.External("liblinkgate.so", "ksbOpenSession");
    trace.Thread("TKsWatchDogThread", "Starting thread");
    trace.Line("free text");
    EXPECT_EQ(ReadTextFile(file), "+ Called \"TKsBaseBackupClient.Execute\"\n"
                                  "+ Called external @liblinkgate.so \"ksbOpenSession\"\n"
                                  "+ From thread TKsWatchDogThread; \"Starting thread\"\n"
                                  "free text\n");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits. Only the owner may read and write the trace.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A name holding a TAB, a CR or a LF stays on its line: each control byte is written "\xHH";
// other bytes (a Latin-1 or UTF-8 letter, a backslash) are written as they are.
TEST_F(KernelTest, TraceWritesEachLineWhole)
{
    const std::string file = FFolder.File("debuglog3.txt");
    TKsDebugTrace trace(true, file);
    trace.Thread("TKsBackupThread", std::string("\"/data/a\tb\rc\nd\x1b\x7f caf\xe9 C:\\x\" not backed up"));
    trace.Line("next");
    EXPECT_EQ(ReadTextFile(file),
              std::string("+ From thread TKsBackupThread; \"\"/data/a\\x09b\\x0Dc\\x0Ad\\x1B\\x7F caf\xe9 C:\\x\" "
                          "not backed up\"\nnext\n"));
}

TEST_F(KernelTest, TraceOffCreatesNothing)
{
    const std::string file = FFolder.File("debuglog2.txt");
    TKsDebugTrace trace(false, file);
    trace.Call("TKsBaseBackupClient.Execute");
    trace.Line("text");
    EXPECT_FALSE(Exists(file));

    // The tests run without "ksbdebug": the kernel's own trace writes nothing either.
    ASSERT_FALSE(TraceEnabled());
    TraceCall("TKsBaseBackupClient.Execute");
    EXPECT_FALSE(Exists(DefaultTraceFileName()));
}

TEST_F(KernelTest, TraceIsNotWrittenThroughALink)
{
    const std::string victim = FFolder.File("victim.txt");
    WriteTextFile(victim, "keep");
    const std::string file = FFolder.File("debuglog3.txt");
    // The trace's path is itself a link to victim.txt. An open that followed it would add the line
    // there, so unchanged text shows that the link was not written through.
    ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    TKsDebugTrace trace(true, file);
    trace.Call("TKsBaseBackupClient.Execute");
    EXPECT_EQ(ReadTextFile(victim), "keep");
}

TEST(KernelTraceEnvironment, OnlyExactlyOneTurnsTheTraceOn)
{
    // nullopt means the variable is not set, which differs from being set to an empty text. "11"
    // shows that the whole value is compared, not just its first character.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"1", true}, {"0", false}, {"", false}, {"11", false}, {"yes", false},
    };
    for (const auto& [value, on] : cases) {
        TKsScopedEnvironment debug("ksbdebug", value);
        EXPECT_EQ(TraceWantedByEnvironment(), on) << value.value_or("(unset)");
    }
    EXPECT_EQ(DefaultTraceFileName(), "debuglog" + std::to_string(::getpid()) + ".txt");
}
