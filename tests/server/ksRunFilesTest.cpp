// The files a run met, each once whichever side names it: the server by the path within the
// root, the client kernel by the full path it wrote, in the root's folder or elsewhere.

#include "ksRunFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The id itself is arbitrary. What matters is that kRoot + 1 differs from it, which gives the
// tests a second root holding the same relative paths.
constexpr int64_t kRoot = 7;
// Ends with a separator, and sibling folders such as /home/ann/docs-old and /home/ann/docsx share
// its leading letters, so a bare prefix comparison would wrongly take their files as lying inside
// the root.
const std::string kRootPath = "/home/ann/docs/";

// One call made on the set and the answer it must give. New depends on the notes before it in the
// same case, so reordering a case's notes changes the expected values.
struct TNote {
    bool Full;        // the client's full path, else the server's relative one
    int64_t Root;
    std::string Path;
    bool New;         // whether the note is a file not met yet
};

TEST(RunFiles, OneFileWhicheverSideNamesItFirst)
{
    // In "other files", /home/ann/docs/sub/a.txt is new although a.txt was noted: inside the
    // root's folder the whole remainder sub/a.txt is compared, not its tail. A.txt is new as well,
    // because letter case counts. Outside the folder tails do match: after x/a.txt, the path
    // docs-old/y/a.txt is new, while docs-old/x/a.txt is the file already met.
    const struct {
        const char* What;
        std::vector<TNote> Notes;
    } cases[] = {
        {"the server, then the client in the root's folder",
         {{false, kRoot, "sub/a.txt", true}, {true, kRoot, "/home/ann/docs/sub/a.txt", false}}},
        {"the client in the root's folder, then the server",
         {{true, kRoot, "/home/ann/docs/sub/a.txt", true}, {false, kRoot, "sub/a.txt", false}}},
        {"the server, then the client in another folder",
         {{false, kRoot, "sub/a.txt", true}, {true, kRoot, "/tmp/restore/sub/a.txt", false}}},
        {"the client in another folder, then the server",
         {{true, kRoot, "/tmp/restore/sub/a.txt", true}, {false, kRoot, "sub/a.txt", false}}},
        {"a Windows path of the server", {{false, kRoot, "sub\\a.txt", true}, {true, kRoot, "/x/sub/a.txt", false}}},
        {"twice by the same side",
         {{false, kRoot, "a.txt", true}, {false, kRoot, "a.txt", false}, {true, kRoot, "/o/a.txt", false},
          {true, kRoot, "/o/a.txt", false}}},
        {"the same path in another root", {{false, kRoot, "a.txt", true}, {false, kRoot + 1, "a.txt", true}}},
        {"other files", {{false, kRoot, "a.txt", true}, {true, kRoot, "/home/ann/docs/b.txt", true},
                         {false, kRoot, "A.txt", true}, {true, kRoot, "/home/ann/docs/sub/a.txt", true}}},
        // Outside the root's folder only the trailing components tell (a restore elsewhere).
        {"outside the root's folder, the longest trailing match",
         {{false, kRoot, "x/a.txt", true}, {true, kRoot, "/home/ann/docs-old/y/a.txt", true},
          {true, kRoot, "/home/ann/docs-old/x/a.txt", false}}},
        {"a folder that only starts like the root's",
         {{true, kRoot, "/home/ann/docsx/a.txt", true}, {false, kRoot, "docsx/a.txt", false}}},
        // A newer kernel names the file by its path within the root, as the server does.
        {"the client by its relative path, then the server and an older client",
         {{true, kRoot, "sub/a.txt", true}, {false, kRoot, "sub/a.txt", false},
          {true, kRoot, "/home/ann/docs/sub/a.txt", false}}},
        {"a relative path is that file alone, not one it ends with",
         {{false, kRoot, "a.txt", true}, {true, kRoot, "sub/a.txt", true}, {true, kRoot, "b/sub/a.txt", true}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.What);
        // A fresh set for each case, since the cases reuse the same root and paths and would
        // otherwise see each other's files.
        TKsRunFiles files;
        for (const TNote& note : test.Notes) {
            // Only the full form needs the root's path, to tell whether the file lies in the
            // root's folder or elsewhere.
            const bool added = note.Full ? files.NoteFull(note.Root, kRootPath, note.Path)
                                         : files.NoteRelative(note.Root, note.Path);
            EXPECT_EQ(added, note.New) << note.Path;
        }
        // The first note of each case is expected to be new, so replaying it after the clear
        // answers true only if the file was dropped.
        files.Clear();
        const TNote& first = test.Notes.front();
        EXPECT_TRUE(first.Full ? files.NoteFull(first.Root, kRootPath, first.Path)
                               : files.NoteRelative(first.Root, first.Path))
            << "forgotten";
    }
}

TEST(RunFiles, AFullPathIsFoundWithoutBeingNoted)
{
    TKsRunFiles files;
    ASSERT_TRUE(files.NoteRelative(kRoot, "sub/a.txt"));
    EXPECT_TRUE(files.ContainsFull(kRoot, kRootPath, "/home/ann/docs/sub/a.txt"));
    // Outside the root's folder, the trailing part sub/a.txt is enough to find the file.
    EXPECT_TRUE(files.ContainsFull(kRoot, kRootPath, "/tmp/elsewhere/sub/a.txt"));
    EXPECT_FALSE(files.ContainsFull(kRoot, kRootPath, "/home/ann/docs/sub/b.txt"));
    // The same path under another root id is another file.
    EXPECT_FALSE(files.ContainsFull(kRoot + 1, kRootPath, "/home/ann/docs/sub/a.txt"));
    // Looking did not note it.
    EXPECT_TRUE(files.NoteFull(kRoot, kRootPath, "/home/ann/docs/sub/b.txt"));
}

TEST(RunFiles, FullPathsAndWhatTheyStandForBelowTheRoot)
{
    // The root's path works with or without its final separator. The result keeps the separators
    // of the path given, so C:\Data\sub\a.txt yields sub\a.txt. A colon alone does not make a path
    // full: a:b.txt is relative.
    const struct {
        std::string RootPath;
        std::string Path;
        bool Full;
        // Empty when the path is outside the root, is the root's folder itself, or is relative;
        // IsFullPath tells the last from the others.
        std::string Below;
    } cases[] = {
        {"/home/ann/docs/", "/home/ann/docs/sub/a.txt", true, "sub/a.txt"},
        {"/home/ann/docs", "/home/ann/docs/a.txt", true, "a.txt"},
        {"/home/ann/docs/", "/home/ann/docsx/a.txt", true, ""},
        {"/home/ann/docs/", "/tmp/restore/sub/a.txt", true, ""},
        {"/home/ann/docs/", "/home/ann/docs/", true, ""},
        {"C:\\Data\\", "C:\\Data\\sub\\a.txt", true, "sub\\a.txt"},
        {"/home/ann/docs/", "sub/a.txt", false, ""},
        {"/home/ann/docs/", "a:b.txt", false, ""},
        {"C:/Data/", "C:/Data/a.txt", true, "a.txt"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.RootPath + " " + test.Path);
        EXPECT_EQ(TKsRunFiles::IsFullPath(test.Path), test.Full);
        EXPECT_EQ(TKsRunFiles::BelowRoot(test.RootPath, test.Path), test.Below);
    }
}

} // namespace
