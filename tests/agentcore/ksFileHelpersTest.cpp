/*
 * Checks the file helpers against what the system itself reports: each test makes files in its own
 * temporary folder, calls a helper, then compares the result with lstat, md5sum or a fixed value.
 * Times enter the helpers as TDateTime on the local clock, so the tests convert from Unix seconds
 * first. Missing files are tried beside real ones, to fix what each helper returns on failure. The
 * last two tests need no file and cover pattern matching and the temporary folder's name.
 */
#include "ksFileHelpers.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksFileTimes.h"
#include "ksKernelTestSupport.h"
#include "ksText.h"

namespace {

// Uses lstat, so a link is described itself and not its target. A failure is recorded but does not
// stop the test: the caller then gets a zeroed structure.
struct stat StatOf(const std::string& Path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(Path.c_str(), &status), 0) << Path;
    return status;
}

// What md5sum prints for the file, upper-cased.
std::string Md5SumOf(const std::string& Path)
{
    // The shell reads the path between single quotes, so spaces are allowed but the path may not
    // hold a quote itself.
    const std::string command = "md5sum '" + Path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    char line[128] = {};
    // popen succeeds as soon as the shell starts, so a command that prints nothing shows only
    // here, as a null from fgets.
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    // The digest is the first 32 characters of the line; the file's name follows it.
    return read ? UpperCase(std::string(line, 32)) : "";
}

// Turns Unix seconds into the local-clock TDateTime the setters take, by way of local seconds, so
// the offset is that of the given moment.
TDateTime DateTimeOfFileTime(int64_t FileTime)
{
    return LocalSecondsToDateTime(FileTimeToLocalSeconds(FileTime));
}

class FileHelpers : public KernelTest {
protected:
    std::string NewFile(const std::string& Name, const std::string& Bytes = "abc")
    {
        std::string path = FFolder.File(Name);
        WriteTextFile(path, Bytes);
        return path;
    }
};

} // namespace

TEST_F(FileHelpers, OpenModesAreCheckedBeforeTheFileIsOpened)
{
    const std::string file = NewFile("data.bin");
    struct Case {
        uint8_t Mode;
        bool Opens;
    };
    // The low four bits hold the access and the high four the sharing: 0x42 is sharing 4 with
    // access 2 and opens, 0x23 fails on access 3, and 0x50 fails on sharing 5 although its access
    // 0 is valid.
    const Case cases[] = {
        {0x00, true},  {0x20, true},  {0x42, true}, {0x41, true}, // read, shared read, read-write, write
        {0x03, false}, {0x23, false},                             // access 3
        {0x50, false}, {0xF0, false},                             // sharing above 4
    };
    for (const Case& c : cases) {
        const int handle = OpenForBackup(file, c.Mode);
        // Descriptor 0 is a valid result, so success is tested as zero or more.
        EXPECT_EQ(handle >= 0, c.Opens) << "mode " << int(c.Mode);
        if (handle >= 0) {
            ::close(handle);
        }
    }
    // An invalid mode fails before anything is looked at: the missing file is not the reason.
    EXPECT_EQ(OpenForBackup(FFolder.File("missing"), 0x50), -1);
    EXPECT_EQ(OpenForBackup(FFolder.File("missing"), 0x00), -1);
}

TEST_F(FileHelpers, CreateForBackupTruncatesWithPrivateRights)
{
    const std::string file = NewFile("old.bin", "previous content");
    const int handle = CreateForBackup(file);
    ASSERT_GE(handle, 0);
    ::close(handle);
    // The old content is gone although nothing was written: creating alone truncates.
    EXPECT_EQ(GetFileSize(file), 0);

    const std::string fresh = FFolder.File("fresh.bin");
    const int created = CreateForBackup(fresh);
    ASSERT_GE(created, 0);
    ::close(created);
    // The 07777 mask drops the file type that st_mode also holds and keeps the permission, set-id
    // and sticky bits.
    EXPECT_EQ(StatOf(fresh).st_mode & 07777, 0600u);
    EXPECT_TRUE(CanOpenFile(fresh));
    EXPECT_FALSE(CanOpenFile(FFolder.File("missing")));
}

TEST_F(FileHelpers, SetFileTimesSetsModificationAndLastAccess)
{
    const std::string file = NewFile("times.txt");
    const int64_t written = 1700000000;  // 2023-11-14, winter
    const int64_t accessed = 1690000000; // 2023-07-22, summer
    // After the mask the times come in the order creation, last access, modification. Mask 7
    // includes the creation bit, 4, yet the call succeeds on the strength of the other two times.
    EXPECT_TRUE(
        SetFileTimes(file, 7, DateTimeOfFileTime(1), DateTimeOfFileTime(accessed), DateTimeOfFileTime(written)));
    const struct stat status = StatOf(file);
    EXPECT_EQ(status.st_mtime, written);
    EXPECT_EQ(status.st_atime, accessed);
    // The creation time alone cannot be set.
    EXPECT_FALSE(SetFileTimes(file, 4, DateTimeOfFileTime(1), 0, 0));
    EXPECT_FALSE(
        SetFileTimes(FFolder.File("missing"), 7, 0, DateTimeOfFileTime(accessed), DateTimeOfFileTime(written)));
    EXPECT_EQ(StatOf(file).st_mtime, written);
}

TEST_F(FileHelpers, TimesRoundTripThroughLocalClockSeconds)
{
    const std::string file = NewFile("season.txt");
    // A winter and a summer time (the tests run under Europe/Paris): each must come back as
    // the same file time whatever the offset of the day the test runs.
    for (const int64_t fileTime : {int64_t{1705320000}, int64_t{1721044800}}) {
        // Both are noon UTC, which is 13:00 in Paris in January and 14:00 in July. One offset
        // applied to both would move one of them by 3600 seconds.
        ASSERT_TRUE(SetLastWriteTime(file, DateTimeOfFileTime(fileTime)));
        EXPECT_EQ(StatOf(file).st_mtime, fileTime);
        const TDateTime read = GetLastWriteTime(file);
        // Compared as whole seconds, so a rounding difference inside the TDateTime does not count.
        EXPECT_EQ(DateTimeToLocalSeconds(read), FileTimeToLocalSeconds(fileTime));
        // Writing back the value just read must leave the file's time where it was, or repeated
        // copies would drift.
        ASSERT_TRUE(SetLastWriteTime(file, read));
        EXPECT_EQ(StatOf(file).st_mtime, fileTime);
        ASSERT_TRUE(SetLastAccessTime(file, read));
        EXPECT_EQ(DateTimeToLocalSeconds(GetLastAccessTime(file)), FileTimeToLocalSeconds(fileTime));
    }
    EXPECT_EQ(GetLastWriteTime(FFolder.File("missing")), 0);
}

TEST_F(FileHelpers, OwnerAndRightsReadAsStatShowsThem)
{
    const std::string file = NewFile("owned.txt");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // The ids start at 99 and not 0, because under root an output left untouched at 0 would look
    // right.
    uint32_t uid = 99;
    uint32_t gid = 99;
    uint32_t rights = 0;
    ASSERT_TRUE(GetOwnerIds(file, uid, gid));
    ASSERT_TRUE(GetRights(file, rights));
    const struct stat status = StatOf(file);
    EXPECT_EQ(uid, status.st_uid);
    EXPECT_EQ(gid, status.st_gid);
    EXPECT_EQ(rights, 0640u);
    EXPECT_FALSE(GetRights(FFolder.File("missing"), rights));

    // 04751 carries the set-user-ID bit, so this fails if only the lower nine permission bits are
    // applied.
    EXPECT_TRUE(SetRights(file, 04751));
    EXPECT_EQ(StatOf(file).st_mode & 07777, 04751u);
}

TEST_F(FileHelpers, OwnerIdsAreSetOnlyByRoot)
{
    const std::string file = NewFile("chown.txt");
    // An ordinary user can check only that the refusal comes back as false; the skip then leaves
    // the test before the part that needs root.
    if (::geteuid() != 0) {
        EXPECT_FALSE(SetOwnerIds(file, 0, 0)); // refused, not raised
        GTEST_SKIP() << "changing an owner needs root";
    }
    EXPECT_TRUE(SetOwnerIds(file, 12345, 23456));
    const struct stat status = StatOf(file);
    EXPECT_EQ(status.st_uid, 12345u);
    EXPECT_EQ(status.st_gid, 23456u);
}

TEST_F(FileHelpers, NoSetterFollowsASymbolicLink)
{
    const std::string target = NewFile("target.txt");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // The target gets a time that differs from the 1500000000 tried through the link, so a setter
    // that followed it would show.
    ASSERT_TRUE(SetLastWriteTime(target, DateTimeOfFileTime(1600000000)));
    const std::string link = FFolder.File("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const struct stat before = StatOf(target);

    // SetRights and SetAttributes must report failure on a link. The results of the other two are
    // ignored, since what counts for them is that the target keeps its times and owner.
    const std::pair<const char*, std::function<void()>> setters[] = {
        {"SetFileTimes",
         [&] { SetFileTimes(link, 7, 0, DateTimeOfFileTime(1500000000), DateTimeOfFileTime(1500000000)); }},
        {"SetRights", [&] { EXPECT_FALSE(SetRights(link, 0600)); }},
        {"SetAttributes", [&] { EXPECT_FALSE(SetAttributes(link, kKsAttrReadOnly)); }},
        {"SetOwnerIds", [&] { SetOwnerIds(link, before.st_uid + 1, before.st_gid + 1); }},
    };
    for (const auto& [name, set] : setters) {
        set();
        const struct stat after = StatOf(target);
        EXPECT_EQ(after.st_mtime, before.st_mtime) << name;
        EXPECT_EQ(after.st_mode, before.st_mode) << name;
        EXPECT_EQ(after.st_uid, before.st_uid) << name;
        EXPECT_EQ(after.st_gid, before.st_gid) << name;
    }
    // Opening follows a link only when asked to.
    EXPECT_EQ(OpenForBackup(link, 0), -1);
    const int handle = OpenForBackup(link, 0, true);
    EXPECT_GE(handle, 0);
    ::close(handle);
    // Had creation followed the link, it would have emptied the target; its three bytes "abc" must
    // still be there.
    EXPECT_EQ(CreateForBackup(link), -1);
    EXPECT_EQ(GetFileSize(target), 3);
}

TEST_F(FileHelpers, AttributesComeFromTheMode)
{
    const std::string file = NewFile("attr.txt");
    const std::string folder = FFolder.File("sub");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(GetAttributes(file), kKsAttrNormal);
    EXPECT_EQ(GetAttributes(folder), kKsAttrDirectory);
    // A missing file reads as an ordinary one, so this result cannot be used to test for
    // existence.
    EXPECT_EQ(GetAttributes(FFolder.File("missing")), kKsAttrNormal);

    // The archive flag is accepted but has no place in the mode: only read-only, kept as a cleared
    // owner write bit, reads back.
    EXPECT_TRUE(SetAttributes(file, kKsAttrReadOnly | kKsAttrArchive));
    EXPECT_EQ(StatOf(file).st_mode & S_IWUSR, 0u);
    EXPECT_EQ(GetAttributes(file), kKsAttrReadOnly);
    EXPECT_TRUE(SetAttributes(file, kKsAttrNormal));
    EXPECT_NE(StatOf(file).st_mode & S_IWUSR, 0u);

    // Clearing the archive bit reports success and changes nothing.
    const struct stat before = StatOf(file);
    EXPECT_TRUE(ClearArchiveBit(file));
    EXPECT_EQ(StatOf(file).st_mode, before.st_mode);
    EXPECT_FALSE(IsArchiveBitSet(GetAttributes(file)));
    // Archive and normal do not count in the comparison: both sides come down to read-only.
    EXPECT_TRUE(SameAttributes(kKsAttrArchive | kKsAttrReadOnly, kKsAttrReadOnly | kKsAttrNormal));
    EXPECT_FALSE(SameAttributes(kKsAttrReadOnly, kKsAttrDirectory));
}

TEST_F(FileHelpers, ComputeFileMd5EqualsMd5sum)
{
    // 3 MiB whose bytes advance by 7 and shift by one more every 4096 bytes, so neighbouring
    // blocks differ and one read twice or skipped would alter the digest.
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 + i / 4096);
    }
    for (const std::string& bytes : {std::string(), std::string("x"), big}) {
        const std::string file = NewFile("md5-" + std::to_string(bytes.size()), bytes);
        const std::string md5 = ComputeFileMd5(file);
        // Without the length check, an empty result from both sides would pass as equal.
        EXPECT_EQ(md5.size(), 32u);
        EXPECT_EQ(md5, Md5SumOf(file)) << bytes.size() << " bytes";
    }
    EXPECT_EQ(ComputeFileMd5(FFolder.File("missing")), "");
}

TEST(FileHelpersText, WildcardMatchIsExactCaseAndWhole)
{
    struct Case {
        const char* Pattern;
        const char* Text;
        bool Matches;
    };
    const Case cases[] = {
        {"*", "", true},
        {"*", "anything", true},
        {"*.tmp", "Cache.tmp", true},
        {"*.tmp", "Cache.TMP", false},
        {"*.tmp", "Cache.tmp.old", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"Docs/*", "Docs/a/b.txt", true},
        {"Docs/*", "docs/a.txt", false},
        {"*a*b*", "xxaxxbxx", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatch(c.Pattern, c.Text), c.Matches) << c.Pattern << " / " << c.Text;
    }
    // Caught by hand because the message is checked as well as the type; reaching the line after
    // the call is itself a failure.
    try {
        WildcardMatch("", "x");
        ADD_FAILURE() << "an empty pattern was accepted";
    } catch (const EKsException& e) {
        EXPECT_STREQ(e.what(), "Search string cannot be blank");
    }
}

TEST(FileHelpersText, TempDirEndsWithASlash)
{
    {
        // The inner block ends this override before the next one begins. A slash is added to the
        // given folder, and with TMPDIR unset the folder is /tmp/.
        TKsScopedEnvironment tmp("TMPDIR", std::string("/var/tmp"));
        EXPECT_EQ(GetTempDir(), "/var/tmp/");
    }
    TKsScopedEnvironment none("TMPDIR", std::nullopt);
    EXPECT_EQ(GetTempDir(), "/tmp/");
}
