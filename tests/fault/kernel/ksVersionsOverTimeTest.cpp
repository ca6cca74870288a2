// Versions over time: a generated tree backed up with each pair of modules, then changed by
// about one file in a hundred (contents rewritten, modes and owners changed, files removed and
// added) and backed up again, three times, on a backup that keeps every version. A restore of
// each version as of its date into a fresh folder equals the tree as it was at that backup:
// bytes, modes, modification times, and owners when run as root.

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelFault.h"
#include "ksPolling.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int kChanges = 3;

struct TModulePair {
    const char* Name;
    const char* Compression; // "" for none
    const char* Encryption;  // "" for none
    uint32_t Files;
    size_t Large; // bytes of the largest file
};

// The pair's name in the test's messages.
void PrintTo(const TModulePair& Pair, std::ostream* Out)
{
    *Out << Pair.Name;
}

// One pair runs a tree of a few thousand files with the largest file; the others a smaller
// tree, which reaches every module's code as well.
const TModulePair kPairs[] = {
    {"none", "", "", 2500, 25 * kMiB},
    {"deflate_rijndael", "deflate", "rijndael", 300, 3 * kMiB},
    {"maxdeflate_twofish", "maxdeflate", "twofish", 300, 3 * kMiB},
    {"fastdeflate_serpent", "fastdeflate", "serpent", 300, 3 * kMiB},
    {"deflate_rc6", "deflate", "rc6", 300, 3 * kMiB},
    {"des", "", "des", 300, 3 * kMiB},
    {"3des", "", "3des", 300, 3 * kMiB},
    {"blowfish", "", "blowfish", 300, 3 * kMiB},
};

class VersionsOverTime : public KernelFault, public ::testing::WithParamInterface<TModulePair> {
protected:
    // About one file in a hundred changes in each way; Round makes each change differ.
    void Change(const std::string& Tree, uint32_t Files, uint32_t Round)
    {
        for (uint32_t index = 0; index < Files; ++index) {
            const std::string path = Tree + "/" + TreePath(index);
            if (!fs::exists(fs::symlink_status(path))) {
                continue;
            }
            if (index % 97 == Round) {
                // Rewritten, with a later modification time (a date comparison sees it).
                MakeFile(path, PatternBytes(1000 + index % 5000, index + 1000 * Round, index % 2 == 1),
                         TreeMode(index));
                SetModification(path, TreeModification(index) + Round * 86400);
            } else if (index % 89 == Round) {
                ASSERT_EQ(
                    ::chmod(path.c_str(), TreeMode(index + Round) == TreeMode(index) ? 0611 : TreeMode(index + Round)),
                    0);
                if (::geteuid() == 0) {
                    ASSERT_EQ(::lchown(path.c_str(), 4200 + Round, 4300 + Round), 0);
                }
            } else if (index % 83 == Round) {
                fs::remove(path);
            }
        }
        MakeTree(Tree, Files + Round * 1000, Files / 100 + 1);
        if (Round == 2) {
            const std::string large = Tree + "/large/text";
            MakeFile(large, PatternBytes(fs::file_size(large) - 12345, 77, true), 0644);
            SetModification(large, TreeModification(Round) + Round * 86400);
        }
    }
};

// What a restore as of backup Round gives: each file's content as it was then, with the mode
// and owner it had when its content last stayed the same. The server keeps no history of
// properties: a change of mode or owner alone updates the stored version in place, so an
// earlier restore of that content shows the later mode and owner.
TTreeImage AsRestored(const std::vector<TTreeImage>& Images, size_t Round)
{
    TTreeImage expected = Images[Round];
    for (auto& [path, file] : expected) {
        for (size_t later = Round + 1; later < Images.size(); ++later) {
            const auto found = Images[later].find(path);
            if (found == Images[later].end() || found->second.Md5 != file.Md5 ||
                found->second.Modification != file.Modification) {
                break;
            }
            file.Mode = found->second.Mode;
            file.UID = found->second.UID;
            file.GID = found->second.GID;
        }
    }
    return expected;
}

} // namespace

TEST_P(VersionsOverTime, EachVersionRestoresAsOfItsDateAsTheTreeWasThen)
{
    const TModulePair& pair = GetParam();
    const std::string tree = Path("tree");
    MakeTree(tree, 0, pair.Files);
    MakeFile(tree + "/large/text", PatternBytes(pair.Large, 1, true), 0644);
    MakeFile(tree + "/large/random", PatternBytes(pair.Large / 3, 2), 0600);
    SetModification(tree + "/large/text", TreeModification(1));
    SetModification(tree + "/large/random", TreeModification(2));
    const TBackupOf made = NewBackup(pair.Name, tree);
    // Mirroring records what was removed, so a later version does not hold it.
    EditBackup(made.Backup, [](TKsBackupStruct& Record) { Record.Mirror = true; });
    if (*pair.Compression != '\0') {
        FSite->AddValidator(made.Backup, -1, 2, pair.Compression, false, {{2, "NID|*"}});
    }
    if (*pair.Encryption != '\0') {
        FSite->AddValidator(made.Backup, -1, 1, pair.Encryption, false, {{2, "NID|*"}});
    }

    std::vector<TTreeImage> images;
    std::vector<int64_t> dates;
    for (int round = 0; round <= kChanges; ++round) {
        SCOPED_TRACE("backup " + std::to_string(round));
        if (round > 0) {
            // The next version's date is two seconds at least after the last one's as-of date: a
            // session knows its client's clock to the second.
            const time_t last = static_cast<time_t>(dates.back());
            ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) > last + 1; }, std::chrono::seconds(10)));
            Change(tree, pair.Files, static_cast<uint32_t>(round));
        }
        images.push_back(ImageOf(tree));
        const THostRun run = Backup(made.Backup);
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        ASSERT_EQ(HostEventField(run.LineOf("OnRootDone"), "Failures"), "0") << run.LineOf("OnRootDone");
        dates.push_back(static_cast<int64_t>(std::time(nullptr)));
    }
    for (int round = 0; round <= kChanges; ++round) {
        SCOPED_TRACE("restore as of backup " + std::to_string(round));
        const std::string restored = Path("restored " + std::to_string(round));
        const THostRun restore =
            Restore(made.Backup, made.Root, restored, 0,
                    {"--as-of", std::to_string(LocalClockSeconds(dates[static_cast<size_t>(round)]))});
        ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
        EXPECT_EQ(TreeDifferences(AsRestored(images, static_cast<size_t>(round)), ImageOf(restored), ::geteuid() == 0),
                  std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(ModulePairs, VersionsOverTime, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<TModulePair>& Info) {
                             return std::string(Info.param.Name);
                         });
