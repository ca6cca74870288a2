/*
 * Drives counters that are small text files, one per name, in a folder below the runtime folder.
 * Increments and decrements find that folder themselves, while ReadCounter and WriteCounter are
 * handed it, so the tests cross-check the two routes and also look at the text on disk. The cases
 * cover the floor at zero, defaults for missing or damaged files, refused names, a runtime folder
 * with loose permissions, and two processes counting at once.
 */
#include "ksSharedCounters.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ksKernelTestSupport.h"

namespace {

bool Exists(const std::string& Path)
{
    // lstat does not follow links, so even a dangling symbolic link at this path would count as
    // existing.
    struct stat status {};
    return ::lstat(Path.c_str(), &status) == 0;
}

} // namespace

TEST_F(KernelTest, CounterNeverGoesBelowZero)
{
    ASSERT_TRUE(IncrementCounter(kKsBackupsCountCounter));
    ASSERT_TRUE(IncrementCounter(kKsBackupsCountCounter));
    const std::string folder = SharedCountersDir();
    EXPECT_EQ(folder, RuntimeDir() + "/SharedCounters");
    // The default of -1 can never be a real count, so a missing or damaged file would show here.
    EXPECT_EQ(ReadCounter(folder, kKsBackupsCountCounter, -1), 2);
    // The count goes 2, 1, 0, and the third decrement still reports success while leaving 0.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(DecrementCounter(kKsBackupsCountCounter));
    }
    EXPECT_EQ(ReadCounter(folder, kKsBackupsCountCounter, -1), 0);
    EXPECT_EQ(ReadTextFile(folder + "/" + kKsBackupsCountCounter), "0\n");
}

TEST_F(KernelTest, MissingCounterReadsTheDefaultAndIsNotCreated)
{
    const std::string folder = SharedCountersDir();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(ReadCounter(folder, "Missing", 0), 0);
    EXPECT_EQ(ReadCounter(folder, "Missing", 5), 5);
    EXPECT_FALSE(Exists(folder + "/Missing"));
    // Nor is a counter created by a decrement that finds nothing to subtract.
    EXPECT_TRUE(DecrementCounter("Missing"));
    EXPECT_FALSE(Exists(folder + "/Missing"));
}

TEST_F(KernelTest, UnreadableCounterIsRewrittenWithTheDefault)
{
    const std::string folder = SharedCountersDir();
    // "12abc" is refused whole although it starts with digits, and "99999999999" does not fit a
    // 32-bit int.
    for (const char* content : {"abc", "", "12abc", "99999999999"}) {
        WriteTextFile(folder + "/Broken", content);
        EXPECT_EQ(ReadCounter(folder, "Broken", 7), 7) << content;
        EXPECT_EQ(ReadTextFile(folder + "/Broken"), "7\n") << content;
    }
    WriteTextFile(folder + "/Broken", "abc");
    // An increment treats unreadable text as 0, so the result is 1.
    EXPECT_TRUE(IncrementCounter("Broken"));
    EXPECT_EQ(ReadCounter(folder, "Broken", -1), 1);
}

TEST_F(KernelTest, CounterNamesStayInTheirFolder)
{
    const std::string folder = SharedCountersDir();
    for (const char* name : {"", ".", "..", "../Escaped", "a/b"}) {
        EXPECT_FALSE(IncrementCounter(name)) << name;
        EXPECT_FALSE(WriteCounter(folder, name, 3)) << name;
        EXPECT_EQ(ReadCounter(folder, name, 4), 4) << name;
    }
    EXPECT_FALSE(Exists(RuntimeDir() + "/Escaped"));
}

TEST_F(KernelTest, RuntimeFolderOpenToOthersIsRefused)
{
    ASSERT_FALSE(SharedCountersDir().empty());
    ASSERT_EQ(::chmod(RuntimeDir().c_str(), 0777), 0);
    EXPECT_FALSE(IncrementCounter(kKsBackupsCountCounter));
    EXPECT_EQ(SharedCountersDir(), "");
    ASSERT_EQ(::chmod(RuntimeDir().c_str(), 0755), 0);
    EXPECT_TRUE(IncrementCounter(kKsBackupsCountCounter));
}

TEST_F(KernelTest, TwoProcessesCountTogether)
{
    constexpr int kRounds = 1000;
    pid_t children[2] = {};
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = true;
            for (int i = 0; i < kRounds; ++i) {
                // The increment stands before "&& ok", so the child goes on counting after a
                // failure.
                ok = IncrementCounter("Together") && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // An update lost between the two processes would leave the sum below 2000.
    EXPECT_EQ(ReadCounter(SharedCountersDir(), "Together", -1), 2 * kRounds);
}
