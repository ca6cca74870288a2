// The book of a run's files: which file a kernel's path names, one rule for every list a kernel
// names (files failed, unfinished sends, versions sent), the catalog's rule of the files' platform
// for the paths stored and found damaged, and what each list answers.

#include "ksRunFileBook.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ksText.h"

namespace {

constexpr int64_t kRoot = 7;
// Indexes of the platform table.
constexpr uint8_t kGeneric = 0;
constexpr uint8_t kWindows = 1;
constexpr uint8_t kUnix = 2;

TKsRootOfBackupStruct RootAt(int64_t Id, const std::string& LocalPath, uint8_t Class = 0)
{
    TKsRootOfBackupStruct root{};
    root.ID = Id;
    CopyToCharArray(root.LocalPath, LocalPath);
    root.Class = Class;
    return root;
}

// The files the server sent in kRoot (and one in another root), by their paths within the root
// as the catalog gives them, each with its version.
struct TServerFile {
    int64_t Root;
    std::string Path;
    int64_t Version;
};
const std::vector<TServerFile> kServerFiles = {
    {kRoot, "a.txt", 1},
    {kRoot, "sub/a.txt", 2},
    {kRoot, "sub\\b.txt", 3},
    {kRoot + 1, "c.txt", 4},
};

TEST(RunFileBook, EveryListNamesTheSameFileForAKernelPath)
{
    const TKsRootOfBackupStruct root = RootAt(kRoot, "/home/ann/docs/");
    const struct {
        const char* What;
        std::string Path;  // as the kernel names it
        std::string Named; // the server's path of the file it names; "" none
    } cases[] = {
        {"its path within the root", "sub/a.txt", "sub/a.txt"},
        {"its full path in the root's folder", "/home/ann/docs/sub/a.txt", "sub/a.txt"},
        {"in the root's folder, the path below it and not a trailing part", "/home/ann/docs/x/sub/a.txt", ""},
        {"elsewhere, the longest trailing part", "/tmp/restore/sub/a.txt", "sub/a.txt"},
        {"elsewhere, a shorter trailing part when no longer one is a file", "/tmp/restore/other/a.txt", "a.txt"},
        {"elsewhere, the file at the top", "/tmp/restore/a.txt", "a.txt"},
        {"a folder that only starts like the root's", "/home/ann/docs-old/sub/a.txt", "sub/a.txt"},
        {"Windows separators on either side", "C:\\restore\\sub\\b.txt", "sub\\b.txt"},
        {"a relative path names that file alone, not one it ends with", "other/a.txt", ""},
        {"a relative path that a sent file ends with names nothing", "b.txt", ""},
        {"letter case counts in a relative path", "SUB/A.txt", ""},
        {"letter case counts in the root's folder", "/home/ann/docs/A.TXT", ""},
        {"letter case counts in a trailing part: the shorter one that matches", "/tmp/restore/SUB/a.txt", "a.txt"},
        {"a file of another root", "c.txt", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.What) + ": " + test.Path);
        TKsRunFileBook book;
        int64_t version = -1;
        for (const TServerFile& file : kServerFiles) {
            book.NoteSent(file.Root, file.Path, file.Version);
            book.NoteBlockSent(file.Version);
            ASSERT_TRUE(book.NoteUnfinishedSend(file.Root, file.Path));
            if (file.Root == kRoot && file.Path == test.Named) {
                version = file.Version;
            }
        }
        ASSERT_EQ(version < 0, test.Named.empty()) << "the case names a file the table lacks";
        EXPECT_EQ(book.WholeSentVersion(root, test.Path), version);
        // Every file failed as an unfinished send: the kernel's path names the same one.
        EXPECT_EQ(book.NoteClientFailed(root, test.Path).New, test.Named.empty());
        EXPECT_EQ(book.TakeUnfinishedSend(root, test.Path), test.Named);
        if (!test.Named.empty()) {
            // Taken once; the path may then name a shorter tail's file.
            EXPECT_NE(book.TakeUnfinishedSend(root, test.Path), test.Named);
        }
    }
}

TEST(RunFileBook, ARestoredFileThatFailsIsNamedEitherWay)
{
    const TKsRootOfBackupStruct root = RootAt(kRoot, "/home/ann/docs");
    TKsRunFileBook book;
    EXPECT_TRUE(book.NoteRestored(root, "sub/a.txt"));
    EXPECT_FALSE(book.NoteRestored(root, "/home/ann/docs/sub/a.txt"));
    EXPECT_TRUE(book.NoteRestored(root, "/tmp/out/sub/b.txt"));

    const struct {
        std::string Path;
        bool New;
        bool Restored;
    } failures[] = {
        {"/tmp/out/sub/a.txt", true, true},
        {"sub/a.txt", false, false},
        {"sub/b.txt", true, true},
        {"sub/c.txt", true, false},
        {"sub/c.txt", false, false},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.Path);
        const TKsRunFileBook::TClientFailure found = book.NoteClientFailed(root, failure.Path);
        EXPECT_EQ(found.New, failure.New);
        EXPECT_EQ(found.Restored, failure.Restored);
    }
    // The server's own failure of a file the client failed first is the same file.
    EXPECT_FALSE(book.NoteFailed(kRoot, "sub/c.txt"));
    EXPECT_TRUE(book.NoteFailed(kRoot, "sub/d.txt"));
    EXPECT_FALSE(book.NoteUnfinishedSend(kRoot, "sub/d.txt")) << "failed already: not kept as a send";
    EXPECT_EQ(book.TakeUnfinishedSend(root, "sub/d.txt"), "");
}

TEST(RunFileBook, VersionsSentWholeAndDamaged)
{
    const TKsRootOfBackupStruct root = RootAt(kRoot, "/home/ann/docs");
    TKsRunFileBook book;
    book.NoteSent(kRoot, "a.txt", 10);
    EXPECT_EQ(book.WholeSentVersion(root, "a.txt"), -1) << "no block of it went whole";
    book.NoteBlockSent(10);
    EXPECT_EQ(book.WholeSentVersion(root, "a.txt"), 10);
    book.NoteSent(kRoot, "a.txt", 11);
    EXPECT_EQ(book.WholeSentVersion(root, "a.txt"), -1) << "the later send of the file counts";
    book.NoteBlockSent(11);
    EXPECT_EQ(book.WholeSentVersion(root, "/tmp/out/a.txt"), 11);

    book.NoteDamagedVersion(30);
    book.NoteDamagedVersion(20);
    book.NoteDamagedVersion(30);
    EXPECT_EQ(book.DamagedVersions(), (std::set<int64_t>{20, 30}));
}

TEST(RunFileBook, AResetForgetsTheVersionsAndABeginEverything)
{
    const TKsRootOfBackupStruct root = RootAt(kRoot, "/home/ann/docs");
    TKsRunFileBook book;
    const auto fill = [&] {
        book.NoteSent(kRoot, "a.txt", 10);
        book.NoteBlockSent(10);
        book.NoteDamagedVersion(10);
        book.NoteUnfinishedSend(kRoot, "b.txt");
        book.NoteRestored(root, "c.txt");
    };
    fill();
    book.Reset();
    EXPECT_EQ(book.WholeSentVersion(root, "a.txt"), -1);
    EXPECT_TRUE(book.DamagedVersions().empty());
    EXPECT_FALSE(book.NoteFailed(kRoot, "b.txt")) << "the files stay until the next begin";
    EXPECT_FALSE(book.NoteRestored(root, "c.txt"));

    fill();
    book.Begin(kUnix);
    EXPECT_EQ(book.WholeSentVersion(root, "a.txt"), -1);
    EXPECT_TRUE(book.DamagedVersions().empty());
    EXPECT_EQ(book.TakeUnfinishedSend(root, "b.txt"), "");
    EXPECT_TRUE(book.NoteFailed(kRoot, "b.txt"));
    EXPECT_TRUE(book.NoteRestored(root, "c.txt"));
}

TEST(RunFileBook, OneFileByTheCatalogsRuleAndByAKernelsName)
{
    // Second names the file First named, in another form or root: the paths stored and found
    // damaged tell it as the catalog's lookup of the files' platform does; the lists of files a
    // kernel names tell it byte for byte, separators aside, on every platform.
    const struct {
        const char* What;
        uint8_t Platform;
        std::string First;
        int64_t SecondRoot;
        std::string Second;
        bool OneCatalogRow;
        bool OneKernelName;
    } cases[] = {
        {"the same path", kUnix, "sub/a.txt", kRoot, "sub/a.txt", true, true},
        {"the same path in another root", kWindows, "sub/a.txt", kRoot + 1, "sub/a.txt", false, false},
        {"other capitals where names keep case", kUnix, "Sub/a.txt", kRoot, "sub/A.TXT", false, false},
        {"other capitals where names ignore case", kWindows, "Sub/a.txt", kRoot, "sub/A.TXT", true, false},
        {"other capitals on the generic platform", kGeneric, "Sub/a.txt", kRoot, "sub/A.TXT", true, false},
        {"ISO-8859-1 letters in other capitals", kWindows, "\xE9t\xE9.txt", kRoot, "\xC9T\xC9.TXT", true, false},
        {"ISO-8859-1 letters where names keep case", kUnix, "\xE9t\xE9.txt", kRoot, "\xC9T\xC9.TXT", false, false},
        {"other separators where names ignore case", kWindows, "sub\\a.txt", kRoot, "sub/a.txt", false, true},
        {"other separators where names keep case", kUnix, "sub\\a.txt", kRoot, "sub/a.txt", false, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.What) + ": " + test.First + " and " + test.Second);
        TKsRunFileBook book;
        book.Begin(test.Platform);
        EXPECT_TRUE(book.NoteStoredPath(kRoot, test.First));
        EXPECT_EQ(book.NoteStoredPath(test.SecondRoot, test.Second), !test.OneCatalogRow);

        book.NoteDamagedPath(kRoot, test.First);
        EXPECT_EQ(book.IsDamagedPath(test.SecondRoot, test.Second), test.OneCatalogRow);
        EXPECT_EQ(book.TakeDamagedPath(test.SecondRoot, test.Second), test.OneCatalogRow);
        EXPECT_EQ(book.IsDamagedPath(kRoot, test.First), !test.OneCatalogRow) << "taken once";

        EXPECT_TRUE(book.NoteFailed(kRoot, test.First));
        EXPECT_EQ(book.NoteFailed(test.SecondRoot, test.Second), !test.OneKernelName);
    }
}

TEST(RunFileBook, PathsStoredAndDamagedLastUntilTheReset)
{
    TKsRunFileBook book;
    book.Begin(kWindows);
    const auto fill = [&] {
        book.NoteStoredPath(kRoot, "a.txt");
        book.NoteDamagedPath(kRoot, "b.txt");
    };
    fill();
    EXPECT_FALSE(book.NoteStoredPath(kRoot, "A.TXT"));
    book.Reset();
    EXPECT_TRUE(book.NoteStoredPath(kRoot, "a.txt"));
    EXPECT_FALSE(book.IsDamagedPath(kRoot, "b.txt"));

    // A begin forgets them too, and its platform's rule holds from then on.
    fill();
    book.Begin(kUnix);
    EXPECT_TRUE(book.NoteStoredPath(kRoot, "a.txt"));
    EXPECT_TRUE(book.NoteStoredPath(kRoot, "A.TXT"));
    EXPECT_FALSE(book.TakeDamagedPath(kRoot, "b.txt"));
}

TEST(RunFileBook, TheReportNamesAClientFileByItsPathWithinTheRoot)
{
    const struct {
        std::string RootPath;
        uint8_t Class; // 0: a folder, else a single file
        std::string Path;
        std::string Named;
    } cases[] = {
        {"/home/ann/docs/", 0, "sub/a.txt", "sub/a.txt"},
        {"/home/ann/docs/", 0, "/home/ann/docs/sub/a.txt", "sub/a.txt"},
        {"C:\\Data\\", 0, "C:\\Data\\sub\\a.txt", "sub\\a.txt"},
        {"/home/ann/docs/", 0, "/tmp/restore/sub/a.txt", "/tmp/restore/sub/a.txt"},
        {"/home/ann/notes.txt", 1, "/home/ann/notes.txt", "notes.txt"},
        {"C:\\Data\\notes.txt", 1, "C:/Data/notes.txt", "notes.txt"},
        {"/home/ann/notes.txt", 1, "/tmp/restore/notes.txt", "/tmp/restore/notes.txt"},
        {"/home/ann/notes.txt", 1, "notes.txt", "notes.txt"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.RootPath + " " + test.Path);
        EXPECT_EQ(TKsRunFileBook::NameInRoot(RootAt(kRoot, test.RootPath, test.Class), test.Path), test.Named);
    }
}

} // namespace
