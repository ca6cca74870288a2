/*
 * The tests run restore files against real folders: bytes go in through Write, Commit puts them
 * under the target's name, and an object destroyed without Commit leaves the target as it stood.
 * The fixture keeps an outside folder next to the destination, so a write that escapes through a
 * link or a climbing path shows as a change there. Path checks and flag masks are pure functions
 * and are tested from tables. Property tests work on a folder descriptor from OpenFolderBeneath,
 * which the caller closes. The leftovers test shares one TKsRestoreLeftovers between successive
 * restores, and there the order in which files appear decides the result.
 */
#include "ksRestoreFiles.h"

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksFileTimes.h"
#include "ksKernelTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link is described itself and not the file it points to. A failed call is
// recorded but does not stop the test; the zeroed struct is then what the caller compares.
struct stat StatOf(const std::string& Path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(Path.c_str(), &status), 0) << Path;
    return status;
}

// Version items hold dates as a TDateTime in local time, so Unix seconds go through local seconds
// first. A test can then put in 1600000000 and compare st_mtime with the same number.
TDateTime DateTimeOfFileTime(int64_t FileTime)
{
    return LocalSecondsToDateTime(FileTimeToLocalSeconds(FileTime));
}

class RestoreFiles : public KernelTest {
protected:
    void SetUp() override
    {
        FDestination = FFolder.File("dest");
        FOutside = FFolder.File("outside");
        fs::create_directories(FDestination);
        fs::create_directories(FOutside);
        // This file is the witness for escapes: the link tests compare its bytes, its mode and the
        // number of entries beside it.
        WriteTextFile(FOutside + "/secret", "outside bytes");
    }

    // Writes Bytes into RelativePath below the destination through a restore file and
    // commits with Mode.
    void Restore(const std::string& RelativePath, const std::string& Bytes, mode_t Mode = 0644)
    {
        // The object lives until the end of this method, so the commit comes before its
        // destruction. Exceptions from creating, writing or committing pass through to the caller,
        // which the EXPECT_THROW checks rely on.
        TKsRestoreFile file(FDestination, RelativePath);
        file.Write(Bytes.data(), Bytes.size());
        file.Commit(Mode);
    }

    // The names of the entries of the destination itself, in byte order.
    std::set<std::string> Entries() const
    {
        // A directory iterator gives entries in no fixed order; the set sorts them, so two
        // listings can be compared directly.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(FDestination)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Neither path ends in a slash; the tests add "/" before a name themselves.
    std::string FDestination;
    std::string FOutside;
};

} // namespace

TEST(RestorePaths, OnlyPathsThatStayBelowTheDestinationAreSafe)
{
    struct Case {
        std::string Path;
        bool Safe;
    };
    // A part is refused when it is exactly "." or "..", or empty; "..a" and "a.." are ordinary
    // names. So "a/./b" and "a//b" fail although they would stay below the destination. The last
    // path is built with its length, 3, because a plain C string would end at the zero byte and
    // test just "a".
    const Case cases[] = {
        {"a.txt", true},      {"dir/sub/a.txt", true},
        {".hidden", true},    {"..a", true},
        {"a..", true},        {"", false},
        {"/etc/x", false},    {"../x", false},
        {"a/../../x", false}, {"a/./b", false},
        {"a//b", false},      {"a/", false},
        {".", false},         {"..", false},
        {"dir/..", false},    {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSafeRelativePath(c.Path), c.Safe) << c.Path;
    }
}

TEST(RestorePaths, OnlyARelativePathOfABackslashPlatformIsTranslated)
{
    // Platforms 0 and 1 have their backslashes turned into slashes. Platform 2 keeps the text
    // untouched, since there a backslash is a legal character inside a name.
    EXPECT_EQ(TranslateRelativePath("docs\\2024\\a b.txt", 1), "docs/2024/a b.txt");
    EXPECT_EQ(TranslateRelativePath("docs\\a.txt", 0), "docs/a.txt");
    EXPECT_EQ(TranslateRelativePath("odd\\name:with*chars?", 2), "odd\\name:with*chars?");
    // A translation never makes a safe path out of one that climbs.
    EXPECT_FALSE(IsSafeRelativePath(TranslateRelativePath("a\\..\\..\\x", 1)));
}

TEST(RestorePaths, EachPartIsRestoredOnlyWhenBothPlatformsCarryIt)
{
    struct Case {
        uint8_t Flags;
        uint8_t Platform;
        uint8_t Effective;
    };
    // The results behave as a mask for the platform: 14 for platform 2, 2 for platform 1 and 0 for
    // platform 0. So 3 from platform 2 gives 3 & 14 = 2, and 15 from platform 1 gives 15 & 2 = 2.
    const Case cases[] = {
        {15, 2, 14},                        // attributes never
        {12, 2, 12}, {3, 2, 2}, {15, 1, 2}, // Windows carries dates, no owner, no rights
        {15, 0, 0},                         // generic: the size alone
        {0, 2, 0},
    };
    for (const Case& c : cases) {
        // The casts make the message show numbers; a uint8_t would be streamed as a character.
        EXPECT_EQ(EffectiveRestoreFlags(c.Flags, c.Platform), c.Effective)
            << int(c.Flags) << " from platform " << int(c.Platform);
    }
}

TEST_F(RestoreFiles, ATemporaryFileReplacesTheTargetOnlyWhenCommitted)
{
    WriteTextFile(FDestination + "/report.doc", "previous copy");
    WriteTextFile(FDestination + "/report.~tmp", "an unrelated file");
    // A name a temporary file once had may be anybody's file now: it is left alone.
    WriteTextFile(FDestination + "/report.doc.~tmp", "somebody's file");
    const std::set<std::string> before{"report.doc", "report.~tmp", "report.doc.~tmp"};
    // Unnamed while written where the file system can (here it can), else named from the start.
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TKsRestoreFile file(FDestination, "report.doc", nullptr, unnamed);
        EXPECT_EQ(file.Unnamed(), unnamed);
        // rfind with position 0 tests for a prefix. An unnamed file has its future name drawn
        // already, so WritePath answers for both kinds, even while no such entry exists in the
        // folder.
        EXPECT_EQ(file.WritePath().rfind(FDestination + "/report.doc.~tmp", 0), 0u) << file.WritePath();
        EXPECT_EQ(file.WritePath(), FDestination + "/" + file.WriteName());
        EXPECT_TRUE(IsRestoreTemporaryName(file.WriteName(), "report.doc", NAME_MAX)) << file.WriteName();
        if (unnamed) {
            EXPECT_EQ(Entries(), before) << "nothing named while written";
        } else {
            // The mask drops the file type and keeps the permission, set-id and sticky bits.
            // Half-written content must not be readable by other users, whatever mode the commit
            // will set later.
            EXPECT_EQ(StatOf(file.WritePath()).st_mode & 07777, 0600u);
        }
        file.Write("half", 4);
        // Dropped without a commit: a failed download.
    }
    EXPECT_EQ(Entries(), before) << "the temporary file is gone, nothing else was touched";
    EXPECT_EQ(ReadTextFile(FDestination + "/report.doc"), "previous copy");
    EXPECT_EQ(ReadTextFile(FDestination + "/report.~tmp"), "an unrelated file");
    EXPECT_EQ(ReadTextFile(FDestination + "/report.doc.~tmp"), "somebody's file");

    {
        TKsRestoreFile file(FDestination, "report.doc");
        file.Write("first try", 9);
        // "new copy" is one byte shorter than "first try". A Rewind that moved the position back
        // without cutting the file would leave "new copyy", and one that kept the count would
        // report 17 instead of 8.
        file.Rewind();
        file.Write("new copy", 8);
        EXPECT_EQ(file.Written(), 8);
        EXPECT_EQ(ReadTextFile(FDestination + "/report.doc"), "previous copy") << "untouched until the commit";
        file.Commit(0640);
    }
    EXPECT_EQ(ReadTextFile(FDestination + "/report.doc"), "new copy");
    EXPECT_EQ(StatOf(FDestination + "/report.doc").st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(), before);
}

TEST_F(RestoreFiles, UntilTheCommitTheTargetKeepsItsBytesRightsAndDates)
{
    const std::string target = FDestination + "/plain.txt";
    WriteTextFile(target, "previous copy");
    ::chmod(target.c_str(), 0444);
    // utimensat takes the access time first and the modification time second. The check below
    // looks at the second, 1600000000.
    const timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    {
        TKsRestoreFile file(FDestination, "plain.txt");
        file.Write("never whole", 11);
    }
    // The mode and date are read after the uncommitted object is gone, so a change made either
    // while writing or while cleaning up would show here.
    const struct stat kept = StatOf(target);
    EXPECT_EQ(ReadTextFile(target), "previous copy");
    EXPECT_EQ(kept.st_mode & 07777, 0444u);
    EXPECT_EQ(kept.st_mtime, 1600000000);
    EXPECT_EQ(Entries(), std::set<std::string>{"plain.txt"});

    // A read-only target is replaced all the same: it is its folder that changes.
    Restore("plain.txt", "restored", 0604);
    EXPECT_EQ(ReadTextFile(target), "restored");
    EXPECT_EQ(StatOf(target).st_mode & 07777, 0604u);
}

TEST_F(RestoreFiles, TwoWritersOfOneTargetOrALongNameEachGetATemporaryFileOfTheirOwn)
{
    // Two restore threads may write a file and the one named after its temporary file at once,
    // named or not.
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        // Both objects are alive at the same time, so the second must draw its name while the
        // first still uses its own.
        TKsRestoreFile first(FDestination, "twice.txt", nullptr, unnamed);
        TKsRestoreFile second(FDestination, "twice.txt", nullptr, unnamed);
        EXPECT_NE(first.WritePath(), second.WritePath());
        first.Write("first", 5);
        second.Write("second", 6);
        first.Commit(0600);
        EXPECT_EQ(ReadTextFile(FDestination + "/twice.txt"), "first");
        // The later commit wins: it replaces the file the first one has just put in place, and
        // does not fail because the target exists.
        second.Commit(0600);
        EXPECT_EQ(ReadTextFile(FDestination + "/twice.txt"), "second");
    }
    // A name drawn for an unnamed file and taken meanwhile is not taken: another is drawn.
    {
        TKsRestoreFile file(FDestination, "twice.txt");
        ASSERT_TRUE(file.Unnamed());
        // Until the commit nothing in the folder holds the drawn name, which lets the test create
        // a file there and force a collision.
        const std::string taken = file.WriteName();
        WriteTextFile(FDestination + "/" + taken, "somebody's");
        file.Write("third", 5);
        file.Commit(0600);
        EXPECT_EQ(ReadTextFile(FDestination + "/twice.txt"), "third");
        EXPECT_EQ(ReadTextFile(FDestination + "/" + taken), "somebody's");
        // Removed so that the listing at the end of the test holds exactly the two targets.
        fs::remove(FDestination + "/" + taken);
    }

    // The longest name a folder holds: its temporary file's name is cut short.
    const std::string longest(NAME_MAX, 'n');
    {
        TKsRestoreFile file(FDestination, longest);
        // The ending takes 13 characters, ".~tmp" and eight more, so the target's name gives up
        // its last 13 to stay within NAME_MAX. Appending without the cut would make a name the
        // file system refuses.
        EXPECT_EQ(file.WriteName().size(), static_cast<size_t>(NAME_MAX));
        EXPECT_NE(file.WriteName().find(".~tmp"), std::string::npos);
        file.Write("long", 4);
        file.Commit(0600);
    }
    EXPECT_EQ(ReadTextFile(FDestination + "/" + longest), "long");
    EXPECT_EQ(Entries(), (std::set<std::string>{"twice.txt", longest}));
}

TEST_F(RestoreFiles, FoldersAreMadeAndNoLinkBelowTheDestinationIsFollowed)
{
    Restore("a/b/c/deep.txt", "deep");
    EXPECT_EQ(ReadTextFile(FDestination + "/a/b/c/deep.txt"), "deep");

    // A link planted as a folder of the path, toward another folder: refused, nothing
    // written there.
    fs::create_symlink(FOutside, FDestination + "/planted");
    // One path names a file that exists behind the link and the other a new one, so both
    // overwriting and creating are covered. The exception alone does not prove that nothing was
    // written, hence the checks on the outside folder.
    EXPECT_THROW(Restore("planted/secret", "overwritten"), EKsLocalException);
    EXPECT_THROW(Restore("planted/new.txt", "new"), EKsLocalException);
    EXPECT_EQ(ReadTextFile(FOutside + "/secret"), "outside bytes");
    EXPECT_FALSE(fs::exists(FOutside + "/new.txt"));

    // A link, or a hard link, standing at the target's name: the link goes, what it points
    // to stays; until the commit the link stays as it was.
    fs::create_symlink(FOutside + "/secret", FDestination + "/link.txt");
    {
        TKsRestoreFile dropped(FDestination, "link.txt");
        dropped.Write("dropped", 7);
    }
    EXPECT_TRUE(fs::is_symlink(FDestination + "/link.txt"));
    Restore("link.txt", "restored");
    EXPECT_FALSE(fs::is_symlink(FDestination + "/link.txt"));
    EXPECT_EQ(ReadTextFile(FDestination + "/link.txt"), "restored");
    // A hard link shares its content with the outside file, so writing in place would change both.
    // The restore has to swap the folder entry instead, which leaves the other name with the old
    // bytes.
    fs::create_hard_link(FOutside + "/secret", FDestination + "/hard.txt");
    Restore("hard.txt", "restored");
    EXPECT_EQ(ReadTextFile(FDestination + "/hard.txt"), "restored");
    EXPECT_EQ(ReadTextFile(FOutside + "/secret"), "outside bytes");
    // A default directory_iterator is the end of a listing, so the distance is the number of
    // entries: the secret file and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(FOutside), fs::directory_iterator()), 1) << "nothing new outside";

    // The destination itself may be a link: the host named it.
    fs::create_symlink(FDestination, FFolder.File("dest-link"));
    TKsRestoreFile file(FFolder.File("dest-link"), "via-link.txt");
    file.Write("x", 1);
    file.Commit(0600);
    EXPECT_EQ(ReadTextFile(FDestination + "/via-link.txt"), "x");
}

TEST_F(RestoreFiles, AFolderAtTheTargetsNameOrAnUnsafePathIsRefused)
{
    // The inner folder makes the target a folder with content; its survival shows that nothing was
    // cleared to make room for the file.
    fs::create_directories(FDestination + "/taken/inner");
    EXPECT_THROW(Restore("taken", "x"), EKsLocalException);
    EXPECT_TRUE(fs::is_directory(FDestination + "/taken/inner"));
    EXPECT_EQ(Entries(), std::set<std::string>{"taken"}) << "no temporary file left";
    for (const char* path : {"../escaped", "/etc/escaped", "a/../../escaped", ""}) {
        EXPECT_THROW(Restore(path, "x"), EKsLocalException) << path;
    }
    // Both "../escaped" and "a/../../escaped" would resolve to this place, the parent of the
    // destination.
    EXPECT_FALSE(fs::exists(FFolder.File("escaped")));
}

TEST_F(RestoreFiles, PropertiesComeBackDatesThenOwnerThenRights)
{
    // Starts from 0600, so the rights set below are a real change.
    Restore("props.bin", "content", 0600);
    TKsFileVersionItem item;
    item.Modification = DateTimeOfFileTime(1600000000);
    item.LastAccess = DateTimeOfFileTime(1500000000);
    item.Rights = 04751;
    // The process's own ids are used because giving a file to another owner needs privileges.
    item.UID = ::geteuid();
    item.GID = ::getegid();
    const int folder = OpenFolderBeneath(FDestination, "", false);
    ASSERT_GE(folder, 0);
    // The order matters for 04751: a change of owner can clear the set-user-ID bit, so rights set
    // before the owner could end as 0751.
    EXPECT_TRUE(RestoreItemProperties(folder, "props.bin", item, kKsRestoreDates | kKsRestoreOwner | kKsRestoreRights));
    // Taken before the file's bytes are read for the digest below, since a read may move the
    // access time.
    const struct stat status = StatOf(FDestination + "/props.bin");
    EXPECT_EQ(status.st_mtime, 1600000000);
    EXPECT_EQ(status.st_atime, 1500000000);
    EXPECT_EQ(status.st_mode & 07777, 04751u) << "the set-id bit set after the owner stays";
    EXPECT_EQ(status.st_uid, ::geteuid());

    TKsFileVersionItem local;
    ASSERT_TRUE(ReadLocalItem(folder, "props.bin", local));
    EXPECT_EQ(local.Size, 7);
    EXPECT_EQ(local.Rights, 04751u);
    // The item never had its size set, so the lambda makes a copy with 7, the length of "content".
    // The two flags say whether rights and owner count, in that order.
    EXPECT_TRUE(SameRestoredMetadata(
        local,
        [&] {
            TKsFileVersionItem version = item;
            version.Size = 7;
            return version;
        }(),
        true, true));
    TKsFileVersionItem other = local;
    other.Rights = 0644;
    EXPECT_FALSE(SameRestoredMetadata(local, other, true, false));
    EXPECT_TRUE(SameRestoredMetadata(local, other, false, false)) << "rights left out unless restored";
    // Starts again from the local item so that the owner is the single difference; the rights
    // changed above would otherwise blur the result.
    other = local;
    other.UID = local.UID + 1;
    EXPECT_FALSE(SameRestoredMetadata(local, other, false, true));
    EXPECT_TRUE(SameRestoredMetadata(local, other, true, false));

    // Nothing is set through a link.
    fs::create_symlink(FOutside + "/secret", FDestination + "/props-link");
    const mode_t before = StatOf(FOutside + "/secret").st_mode;
    EXPECT_FALSE(RestoreItemProperties(folder, "props-link", item, kKsRestoreRights));
    EXPECT_EQ(StatOf(FOutside + "/secret").st_mode, before);
    EXPECT_FALSE(ReadLocalItem(folder, "props-link", local));
    EXPECT_EQ(LocalFileMd5(folder, "props-link"), "");
    // The digest of the seven bytes "content" in upper-case hex. The comparison is by text, so the
    // letter case is part of what is expected; a refused link gives an empty string instead.
    EXPECT_EQ(LocalFileMd5(folder, "props.bin"), "9A0364B9E99BB480DD25E1F0284C8555");
    ::close(folder);
}

TEST_F(RestoreFiles, ANewFileTakesTheModeTheUmaskLeaves)
{
    // umask can be read only by setting it, so the old value is kept and put back for later tests.
    // With 027 the result is 0666 & ~027 = 0640.
    const mode_t previous = ::umask(027);
    EXPECT_EQ(NewFileMode(), 0640u);
    ::umask(previous);
    // Asked again under the old mask, so a mode remembered from the first call would fail whenever
    // the two masks give different modes.
    EXPECT_EQ(NewFileMode(), 0666u & ~previous);
}

TEST_F(RestoreFiles, AFolderBeneathIsOpenedWithoutCreatingUnlessAsked)
{
    EXPECT_EQ(OpenFolderBeneath(FDestination, "x/y", false), -1);
    EXPECT_FALSE(fs::exists(FDestination + "/x"));
    // Neither "fresh" nor "dest" exists yet: when asked to create, the call makes the destination
    // and its parents too, not just the part beneath it.
    const int made = OpenFolderBeneath(FFolder.File("fresh/dest"), "x/y", true);
    ASSERT_GE(made, 0);
    ::close(made);
    EXPECT_TRUE(fs::is_directory(FFolder.File("fresh/dest/x/y")));
    fs::create_symlink(FOutside, FDestination + "/hop");
    // Permission to create does not soften the rule on links: a link in the path still gives -1.
    EXPECT_EQ(OpenFolderBeneath(FDestination, "hop", true), -1);
}

TEST_F(RestoreFiles, WhatAKilledRestoreLeftIsRemovedWhenItsFileIsRestoredAndNothingElse)
{
    WriteTextFile(FDestination + "/report.doc", "previous copy");
    const std::string longest(NAME_MAX, 'n');
    // With a NAME_MAX of 255 this keeps 242 characters and adds 13, which is 255 again: the cut
    // form a temporary file of the longest name takes.
    const std::string longLeft = longest.substr(0, NAME_MAX - 13) + ".~tmpzz00zz00";
    // Leftovers of report.doc and of the long name, and names like them that are not the
    // kernel's: other characters, another length, another file's, a folder.
    const std::vector<std::string> left{"report.doc.~tmpa1b2c3d4", "report.doc.~tmp00000000", longLeft};
    // Together these fix the pattern: the target's full name, ".~tmp", then exactly eight
    // lower-case letters or digits. Upper case, seven or nine characters, a bare ending or another
    // file's name does not match.
    const std::vector<std::string> kept{"report.doc.~tmpA1B2C3D4",  "report.doc.~tmpa1b2c3d",
                                        "report.doc.~tmpa1b2c3d45", "other.doc.~tmpa1b2c3d4",
                                        "report.doc.~tmp",          "xreport.doc.~tmpa1b2c3d4"};
    for (const std::string& name : left) {
        WriteTextFile(FDestination + "/" + name, "left by a killed restore");
    }
    for (const std::string& name : kept) {
        WriteTextFile(FDestination + "/" + name, "somebody's");
    }
    // "folder00" is eight characters, so the name fits the pattern; it stays because it is a
    // folder.
    fs::create_directory(FDestination + "/report.doc.~tmpfolder00");
    TKsRestoreLeftovers leftovers;
    // The folder is listed when its first file is restored: a file that appears later (another
    // thread's temporary file, named from the start) is never taken for a leftover.
    {
        TKsRestoreFile file(FDestination, "first.txt", &leftovers);
        file.Commit(0600);
    }
    // "new00000" fits the pattern for report.doc as well, so the name cannot save this file. It
    // stays because it was not there when the folder was listed for first.txt.
    WriteTextFile(FDestination + "/report.doc.~tmpnew00000", "written by another thread");
    {
        TKsRestoreFile file(FDestination, "report.doc", &leftovers);
        file.Write("new copy", 8);
        file.Commit(0600);
    }
    {
        TKsRestoreFile file(FDestination, longest, &leftovers);
        file.Commit(0600);
    }
    // The names in left are missing from this set on purpose: restoring report.doc and the long
    // name must have removed all three.
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert({"report.doc", "first.txt", longest, "report.doc.~tmpfolder00", "report.doc.~tmpnew00000"});
    EXPECT_EQ(Entries(), expected);
    EXPECT_EQ(ReadTextFile(FDestination + "/report.doc"), "new copy");
    for (const std::string& name : kept) {
        EXPECT_EQ(ReadTextFile(FDestination + "/" + name), "somebody's") << name;
    }
}
