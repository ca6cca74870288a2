/*
 * The tests check how backup roots store paths, counters and item lists, and how restore roots are
 * built from them and from the host's options. A restore root points at its backup root and writes
 * its destination into that root's local path, so filling or changing restore roots also changes
 * the backup roots. Counters and lists are used from several threads at once, while paths and
 * options are set up by one. Table tests make a fresh root for each case; the restore tests share
 * three roots with fixed positions.
 */
#include "ksRoots.h"

#include <sys/stat.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelTestSupport.h"

namespace {

class RootsTest : public KernelTest {};

// A restore option as a host fills it.
TKsRestoreRootOption Option(int64_t RootID, bool Restore, const std::string& TargetPath, bool OnlyMatching,
                            const std::string& PatternList)
{
    // The texts are copied without a terminator, so the zeroed struct is what ends them. A text
    // must be shorter than its array for a zero to remain after it.
    TKsRestoreRootOption option;
    std::memset(&option, 0, sizeof option);
    option.RootID = RootID;
    option.Restore = Restore ? 1 : 0;
    std::memcpy(option.TargetPath, TargetPath.data(), TargetPath.size());
    option.OnlyMatching = OnlyMatching ? 1 : 0;
    std::memcpy(option.PatternList, PatternList.data(), PatternList.size());
    return option;
}

TEST_F(RootsTest, LocalPathsOfFolderAndFileRoots)
{
    struct Case {
        uint8_t IsFile;
        const char* Path;
        const char* Stored;
        const char* FullPathOfSubA; // GetFullPath("sub/a.txt")
        const char* ReportOfSubA;   // ReportPath("sub/a.txt"): how the server's report names it
    };
    // A folder's path ends in exactly one slash, so a relative path can simply be appended; a
    // file's path loses its trailing slashes. An empty path stays empty: with a slash added,
    // "sub/a.txt" would become "/sub/a.txt". For a file root the relative path is ignored, and
    // reports use the last part of the root's own path.
    const Case cases[] = {
        {0, "/data/docs", "/data/docs/", "/data/docs/sub/a.txt", "sub/a.txt"},
        {0, "/data/docs/", "/data/docs/", "/data/docs/sub/a.txt", "sub/a.txt"},
        {0, "/", "/", "/sub/a.txt", "sub/a.txt"},
        {0, "", "", "sub/a.txt", "sub/a.txt"}, // never the file system's root by accident
        {1, "/data/a.txt", "/data/a.txt", "/data/a.txt", "a.txt"},
        {1, "/data/a.txt//", "/data/a.txt", "/data/a.txt", "a.txt"},
    };
    for (const Case& c : cases) {
        TKsRootOfBackup root;
        // The kind is set before the path because it decides whether SetLocalPath adds a slash or
        // removes them.
        root.IsFile = c.IsFile;
        root.SetLocalPath(c.Path);
        EXPECT_EQ(root.LocalPath(), c.Stored) << c.Path;
        EXPECT_EQ(root.GetFullPath("sub/a.txt"), c.FullPathOfSubA) << c.Path;
        EXPECT_EQ(root.ReportPath("sub/a.txt"), c.ReportOfSubA) << c.Path;
        // The root's own folder, which a walk may fail to list.
        EXPECT_EQ(root.ReportPath(""), c.IsFile != 0 ? "a.txt" : ".") << c.Path;
    }
}

TEST_F(RootsTest, LocalExistsByKind)
{
    const std::string folder = FFolder.File("docs");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = FFolder.File("a.txt");
    WriteTextFile(file, "a");
    struct Case {
        uint8_t IsFile;
        std::string Path;
        bool Exists;
    };
    // The entry must exist and be of the root's kind, so a file at a folder root's path counts as
    // missing, and the reverse. An empty path does not exist for either kind, rather than standing
    // for the current folder.
    const Case cases[] = {
        {0, folder, true}, {0, file, false},   {0, FFolder.File("gone"), false},
        {1, file, true},   {1, folder, false}, {1, FFolder.File("gone.txt"), false},
        {0, "", false},    {1, "", false},
    };
    for (const Case& c : cases) {
        TKsRootOfBackup root;
        root.IsFile = c.IsFile;
        root.SetLocalPath(c.Path);
        EXPECT_EQ(root.LocalExists(), c.Exists) << int(c.IsFile) << " " << c.Path;
    }
}

TEST_F(RootsTest, RecursionAndWorkFolder)
{
    TKsRootOfBackup folderRoot;
    EXPECT_FALSE(folderRoot.IsRecursive());
    folderRoot.SetRecursive(true);
    EXPECT_TRUE(folderRoot.IsRecursive());
    TKsRootOfBackup fileRoot;
    fileRoot.IsFile = 1;
    // The request is accepted without an error but has no effect, as a single file has nothing
    // below it.
    fileRoot.SetRecursive(true);
    EXPECT_FALSE(fileRoot.IsRecursive());

    // The override lasts as long as this object, so it must stay alive through the WorkFolder
    // calls below, which fall back on TMPDIR when no folder is set.
    TKsScopedEnvironment temp("TMPDIR", FFolder.Path());
    TKsRootOfBackup root;
    EXPECT_EQ(root.ID, -1);
    EXPECT_EQ(root.QueueWait, 500);
    EXPECT_EQ(root.IsFile, 0);
    EXPECT_EQ(root.WorkFolder(), FFolder.Path() + "/");
    root.SetWorkFolder("/var/work");
    EXPECT_EQ(root.WorkFolder(), "/var/work/");
    root.SetWorkFolder("/var/work/");
    EXPECT_EQ(root.WorkFolder(), "/var/work/");
    // An empty text brings the fallback back; it does not become "/".
    root.SetWorkFolder("");
    EXPECT_EQ(root.WorkFolder(), FFolder.Path() + "/");
}

TEST_F(RootsTest, CountersByKind)
{
    struct Case {
        uint8_t Kind;
        int32_t Amount;
        int64_t Expected; // the counter of that kind afterwards (from 10)
    };
    // The seen-files counter ignores negative amounts, while the others listed may go down. Kinds
    // 7 and 255 lie outside the range: adding does nothing and reading gives 0. The last case ends
    // at 10 - 2147483648 = -2147483638, which needs a counter wider than 32 bits; its amount is
    // written as a subtraction because 2147483648 does not fit an int.
    const Case cases[] = {
        {rcFilesSeen, -3, 10},
        {rcFilesSeen, 0, 10},
        {rcFilesSeen, 2, 12},
        {rcFailures, -3, 7},
        {rcFailures, 3, 13},
        {rcSent, -1, 9},
        {rcServerVersions, 5, 15},
        {7, 5, 0},
        {255, 5, 0},
        {rcMirrorDeleted, -2147483647 - 1, 10 - 2147483648LL},
    };
    for (const Case& c : cases) {
        TKsRootOfBackup root;
        for (uint8_t kind = 0; kind < kRootCounterKinds; ++kind) {
            // Counters start at 10 and not 0, so that a decrease, an ignored amount and the 0 of
            // an unknown kind give different values.
            root.AddToCounter(kind, 10);
        }
        root.AddToCounter(c.Kind, c.Amount);
        EXPECT_EQ(root.Counter(c.Kind), c.Expected) << int(c.Kind) << " " << c.Amount;
        // Guards against an amount landing in a neighbour. For an unknown kind this covers the
        // whole range, so an index out of bounds must not reach a real counter.
        for (uint8_t kind = 0; kind < kRootCounterKinds; ++kind) {
            if (kind != c.Kind) {
                EXPECT_EQ(root.Counter(kind), 10) << int(c.Kind) << ": kind " << int(kind) << " moved";
            }
        }
    }
}

TEST_F(RootsTest, CountersAndListsTakeSeveralThreadsAtOnce)
{
    TKsRootsOfBackup roots;
    TKsRootOfBackup& root = roots.Add();
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop changes it while threads start;
        // the root is shared by reference, which is the point of the test.
        threads.emplace_back([&root, t] {
            for (int i = 0; i < kRounds; ++i) {
                root.AddToCounter(rcFailures, 1);
                root.AddToCounter(rcFilesSeen, 2);
                // The thread and round numbers make the names distinct, so a list that keeps a
                // name once still has to hold all 20000.
                const std::string name = "t" + std::to_string(t) + "/f" + std::to_string(i);
                root.FailedItems.Add(name);
                root.DoneItems.Add(name);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 4 threads of 5000 rounds give 20000 failures and 40000 files seen; a lost update would leave
    // less. The second root then adds 5 to the total, making 20005.
    EXPECT_EQ(root.Counter(rcFailures), kThreads * kRounds);
    EXPECT_EQ(root.Counter(rcFilesSeen), 2 * kThreads * kRounds);
    EXPECT_EQ(root.FailedItems.Count(), size_t{kThreads * kRounds});
    EXPECT_EQ(root.DoneItems.Count(), size_t{kThreads * kRounds});
    roots.Add().AddToCounter(rcFailures, 5);
    EXPECT_EQ(roots.TotalFailures(), kThreads * kRounds + 5);
}

TEST_F(RootsTest, ItemListsFoldCaseAsTheCatalog)
{
    TKsItemList sorted(true);
    // The bytes E9 and C9 are the small and capital e with an acute accent in Latin-1, so folding
    // has to go beyond ASCII. Five names go in and three remain.
    for (const char* name : {"b.txt", "A.txt", "a.TXT", "\xE9t\xE9.doc", "\xC9T\xC9.DOC"}) {
        sorted.Add(name);
    }
    // Each name once (the first spelling), in folded order.
    EXPECT_EQ(sorted.Names(), (std::vector<std::string>{"A.txt", "b.txt", "\xE9t\xE9.doc"}));
    EXPECT_TRUE(sorted.Contains("B.TXT"));
    EXPECT_TRUE(sorted.Contains("\xC9t\xE9.Doc"));
    EXPECT_FALSE(sorted.Contains("c.txt"));

    // An unsorted list keeps the order of adding and both spellings of a.txt, yet its search still
    // ignores case.
    TKsItemList unsorted(false);
    for (const char* name : {"b.txt", "A.txt", "a.TXT"}) {
        unsorted.Add(name);
    }
    EXPECT_EQ(unsorted.Names(), (std::vector<std::string>{"b.txt", "A.txt", "a.TXT"}));
    EXPECT_TRUE(unsorted.Contains("B.txt"));
    unsorted.Clear();
    EXPECT_TRUE(unsorted.Empty());
}

TEST_F(RootsTest, PatternLists)
{
    struct Case {
        const char* Text;
        std::vector<std::string> Patterns;
    };
    // An unclosed quote runs to the end of the text, so the "|" after it is part of the pattern.
    const Case cases[] = {
        {"", {}},
        {"*.doc", {"*.doc"}},
        {"*.doc|*.txt", {"*.doc", "*.txt"}},
        {"  *.doc|   *.txt", {"*.doc", "*.txt"}},            // blanks before a piece are skipped
        {"\"my file.txt\"|*.doc", {"my file.txt", "*.doc"}}, // quotes group and are dropped
        {"\"a|b\"|c", {"a|b", "c"}},                         // a "|" inside quotes does not cut
        {"||*.doc| |", {"*.doc"}},                           // empty pieces are dropped
        {"don't*.txt|x", {"don't*.txt", "x"}},               // a single quote is a character
        {"\"unclosed|x", {"unclosed|x"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitPatternList(c.Text), c.Patterns) << c.Text;
    }
}

// Three roots: 7 a folder, 8 a single file, 9 a folder.
class RestoreRootsTest : public KernelTest {
protected:
    void SetUp() override
    {
        // The order is relied on: tests reach these roots as FRoots[0], [1] and [2], and restore
        // roots come out in the same order.
        AddRoot(7, 0, "/data/seven/");
        AddRoot(8, 1, "/data/eight.txt");
        AddRoot(9, 0, "/data/nine/");
        // Zeroing leaves no options and a count of 0. Operation 1 is the one under which options
        // are read, so a test that expects them ignored for another reason keeps it.
        std::memset(&FParams, 0, sizeof FParams);
        FParams.Operation = 1;
    }
    void AddRoot(int64_t ID, uint8_t IsFile, const std::string& Path)
    {
        TKsRootOfBackup& root = FRoots.Add();
        root.ID = ID;
        root.IsFile = IsFile;
        root.SetLocalPath(Path);
    }
    void UseOptions(std::vector<TKsRestoreRootOption>& Options)
    {
        // The parameters keep a pointer into the vector, not a copy. The vector must outlive the
        // fill, and this must be called again after it is assigned new content.
        FParams.RestoreRootOptionCount = static_cast<int32_t>(Options.size());
        FParams.RestoreRootOptions = Options.data();
    }
    // (root id, destination, selection mode, patterns) of each restore root.
    struct TExpected {
        int64_t RootID;
        std::string Destination;
        uint8_t SelectionMode;
        std::vector<std::string> Patterns;
    };
    void ExpectRestoreRoots(const std::vector<TExpected>& Expected, const std::string& Case)
    {
        // The count is checked first because the loop indexes by the expected size. A failed
        // ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(FRestoreRoots.Count(), Expected.size()) << Case;
        for (size_t i = 0; i < Expected.size(); ++i) {
            TKsRestoreRoot& restoreRoot = FRestoreRoots[i];
            ASSERT_NE(restoreRoot.BackupRoot, nullptr) << Case;
            EXPECT_EQ(restoreRoot.BackupRoot->ID, Expected[i].RootID) << Case;
            EXPECT_EQ(restoreRoot.Destination(), Expected[i].Destination) << Case;
            // The threads restore into the destination.
            EXPECT_EQ(restoreRoot.BackupRoot->LocalPath(), Expected[i].Destination) << Case;
            EXPECT_EQ(restoreRoot.SelectionMode, Expected[i].SelectionMode) << Case;
            EXPECT_EQ(restoreRoot.Patterns, Expected[i].Patterns) << Case;
            EXPECT_TRUE(restoreRoot.Selected) << Case;
        }
    }

    // The restore roots hold pointers into these roots, so this member is declared first and
    // destroyed last.
    TKsRootsOfBackup FRoots;
    TKsRestoreRoots FRestoreRoots;
    TKsExecuteParams FParams;
};

TEST_F(RestoreRootsTest, RootsWithoutOptionsGoToTheirOwnPaths)
{
    const std::vector<TExpected> ownPaths = {
        {7, "/data/seven/", 0, {}}, {8, "/data/eight.txt", 0, {}}, {9, "/data/nine/", 0, {}}};
    // This option leaves root 7 out, so if it were read in the cases below, the result could not
    // match ownPaths.
    std::vector<TKsRestoreRootOption> options = {Option(7, false, "", true, "")};

    FRestoreRoots.FillFromRoots(FRoots, FParams); // no option list at all
    ExpectRestoreRoots(ownPaths, "no options");

    UseOptions(options);
    FParams.RestoreRootOptionCount = -1;
    FRestoreRoots.FillFromRoots(FRoots, FParams);
    ExpectRestoreRoots(ownPaths, "count -1");

    FParams.RestoreRootOptionCount = 1;
    // A count of 1 with a null pointer must be taken as no options, without reading through the
    // pointer.
    FParams.RestoreRootOptions = nullptr;
    FRestoreRoots.FillFromRoots(FRoots, FParams);
    ExpectRestoreRoots(ownPaths, "null options");

    // Options are read only by a restore of the roots.
    UseOptions(options);
    FParams.Operation = 2;
    FRestoreRoots.FillFromRoots(FRoots, FParams);
    ExpectRestoreRoots(ownPaths, "operation 2");
}

TEST_F(RestoreRootsTest, OptionsChooseRootsDestinationsAndPatterns)
{
    std::vector<TKsRestoreRootOption> options = {
        Option(7, false, "/elsewhere", true, "*.doc"), // root 7 left out
        Option(9, true, "/restore/nine", true, " *.doc|\"my file.txt\""),
        Option(9, true, "/second/match", false, "ignored"),     // the first match wins
        Option(8, true, "/restore/eight.txt/", false, "*.txt"), // a file root's path has no "/"
        Option(12, true, "/no/such/root", true, ""),
    };
    UseOptions(options);
    FRestoreRoots.FillFromRoots(FRoots, FParams);
    // The result follows the order of the roots, not of the options: 8 comes before 9 although its
    // option comes later. OnlyMatching gives mode 1, and its absence gives mode 2 with the
    // patterns still kept. The option for 12 matches no root and adds nothing.
    ExpectRestoreRoots({{8, "/restore/eight.txt", 2, {"*.txt"}}, {9, "/restore/nine/", 1, {"*.doc", "my file.txt"}}},
                       "options");

    // An empty target: the root's own path.
    options = {Option(7, true, "", false, "")};
    // Needed again because the assignment changed the vector's size and may have moved its data.
    UseOptions(options);
    FRestoreRoots.FillFromRoots(FRoots, FParams);
    // Just root 7 has an option now, yet 8 and 9 are there too: a root without an option is
    // restored, and one is left out only when its option says so. Adding to the two earlier
    // entries would have given 5.
    EXPECT_EQ(FRestoreRoots.Count(), 3u); // filled afresh, not added to
    // Root 7 was left out of the first fill, so its local path was not overwritten by a
    // destination and is still its own.
    EXPECT_EQ(FRestoreRoots[0].Destination(), "/data/seven/");
    EXPECT_EQ(FRestoreRoots[0].SelectionMode, 2);
}

TEST_F(RestoreRootsTest, DestinationDifferingOnlyInCaseIsAnotherPlace)
{
    TKsRestoreRoot& restoreRoot = FRestoreRoots.Add();
    // Set before SetDestination, which writes the new path into this root as well.
    restoreRoot.BackupRoot = &FRoots[0];
    restoreRoot.SetDestination("/DATA/Seven");
    EXPECT_EQ(restoreRoot.Destination(), "/DATA/Seven/");
    // A comparison that ignored case would take the new path for the old one and leave
    // "/data/seven/" here.
    EXPECT_EQ(FRoots[0].LocalPath(), "/DATA/Seven/");
}

TEST_F(RestoreRootsTest, SettersTotalsAndVersions)
{
    FRestoreRoots.FillFromRoots(FRoots, FParams);
    ASSERT_EQ(FRestoreRoots.Count(), 3u);
    EXPECT_EQ(FRestoreRoots[0].AttributeFlags, 0);
    EXPECT_FALSE(FRestoreRoots[0].UseAsOfDate);
    // The date is filled in even though UseAsOfDate is false, so a non-zero date does not mean
    // that it applies.
    EXPECT_NE(FRestoreRoots[0].AsOfDate, 0); // now

    // 3 | 8 is 11, the value expected below: the flags are stored as given.
    FRestoreRoots.SetAttributeFlags(3 | 8);
    FRestoreRoots.SetAsOfDate(45000.5);
    FRestoreRoots.SetOverwrite(true);
    FRestoreRoots.SetUseArchiveBit(true);
    FRestoreRoots.SetUseAsOfDate(true);
    FRestoreRoots.SetGetPV(1);
    for (size_t i = 0; i < FRestoreRoots.Count(); ++i) {
        EXPECT_EQ(FRestoreRoots[i].AttributeFlags, 11);
        // Exact comparison works here because 45000.5 has an exact binary form.
        EXPECT_EQ(FRestoreRoots[i].AsOfDate, 45000.5);
        EXPECT_TRUE(FRestoreRoots[i].Overwrite);
        EXPECT_TRUE(FRestoreRoots[i].UseArchiveBit);
        EXPECT_TRUE(FRestoreRoots[i].UseAsOfDate);
        EXPECT_EQ(FRestoreRoots[i].GetPV, 1);
    }

    // The failures are added to the backup roots, and the restore roots sum them through their
    // pointers: 2 + 3 = 5.
    FRoots[0].AddToCounter(rcFailures, 2);
    FRoots[2].AddToCounter(rcFailures, 3);
    EXPECT_EQ(FRestoreRoots.TotalFailures(), 5);

    EXPECT_EQ(FRestoreRoots.CountWithVersions(), 0u);
    TKsFileVersionItem item;
    item.RelativePath = "sub/a.txt";
    // The id is 4294967301; stored in 32 bits it would come back as 5.
    item.VersionID = (int64_t{1} << 32) + 5;
    FRestoreRoots[1].Versions.emplace_back(item, "/restore/a.txt", item.VersionID);
    // Counts the roots that hold at least one version, so one filled root out of three gives 1.
    EXPECT_EQ(FRestoreRoots.CountWithVersions(), 1u);
    EXPECT_EQ(FRestoreRoots[1].Versions[0].VersionID, (int64_t{1} << 32) + 5); // the whole id
}

} // namespace
