// A restore into a folder where links toward other folders and files were planted, at a
// folder's name and at a file's name, on the first level and deeper: nothing is written
// outside the destination, and what the links do not stand in the way of is restored whole.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelFault.h"

namespace fs = std::filesystem;

namespace {

class PlantedLinks : public KernelFault {};

} // namespace

TEST_F(PlantedLinks, ARestoreWritesNothingThroughLinksPlantedInItsDestination)
{
    const std::string tree = Path("tree");
    MakeTree(tree, 0, 120);
    const auto [backup, root] = NewBackup("Planted", tree);
    const THostRun stored = Backup(backup);
    ASSERT_EQ(stored.ExitCode, 0) << stored.Output;
    const TTreeImage source = ImageOf(tree);

    // Folders and a file that the links point to, each holding something of its own.
    const std::string outside = Path("outside");
    const std::vector<std::string> targets = {"first level", "deeper", "accented", "file target"};
    for (const std::string& target : targets) {
        MakeFile(outside + "/" + target + "/own.txt", "not the restore's " + target, 0644);
    }
    const std::string victim = outside + "/file target/own.txt";
    const TTreeImage before = ImageOf(outside);

    // The destination is itself a link to the real folder: the host chose it, so it is
    // followed.
    const std::string real = Path("real destination");
    fs::create_directories(real + "/src");
    const std::string destination = Path("destination");
    fs::create_directory_symlink(real, destination);
    struct TPlanted {
        std::string At; // below the destination
        std::string To;
        bool Folder;
    };
    const std::vector<TPlanted> planted = {
        {"docs", outside + "/first level", true},
        {"src/lib", outside + "/deeper", true},
        {"caf\xE9", outside + "/accented", true},
        {TreePath(0), victim, false},
        {TreePath(1), victim, false},
    };
    std::vector<std::string> blocked; // tree files below a planted folder link
    for (const TPlanted& link : planted) {
        fs::create_directories(fs::path(real + "/" + link.At).parent_path());
        if (link.Folder) {
            fs::create_directory_symlink(link.To, real + "/" + link.At);
            for (const auto& [path, image] : source) {
                if (path.rfind(link.At + "/", 0) == 0) {
                    blocked.push_back(path);
                }
            }
        } else {
            fs::create_symlink(link.To, real + "/" + link.At);
        }
    }
    ASSERT_FALSE(blocked.empty());

    // The run fails, as a restore that left files behind, with its failures counted.
    const THostRun restore = Restore(backup, root, destination);
    EXPECT_EQ(restore.ExitCode, 2) << restore.Output;
    EXPECT_EQ(restore.LinesOf("OnRestoreFailed").size(), 1u);
    EXPECT_TRUE(restore.LinesOf("OnRestoreSucceeded").empty());
    EXPECT_EQ(TreeDifferences(before, ImageOf(outside), true), std::vector<std::string>{})
        << "nothing was written outside the destination";
    EXPECT_EQ(ReadTextFile(victim), "not the restore's file target");
    for (const TPlanted& link : planted) {
        if (link.Folder) {
            EXPECT_TRUE(fs::is_symlink(real + "/" + link.At)) << link.At << " is left as it was";
        }
    }

    // Every file the links did not stand in the way of came back whole, the files at a
    // linked name included (the link replaced, never written through); the blocked ones are
    // counted failures.
    TTreeImage expected = source;
    for (const std::string& path : blocked) {
        expected.erase(path);
    }
    TTreeImage restored = ImageOf(real);
    EXPECT_EQ(TreeDifferences(expected, restored, ::geteuid() == 0), std::vector<std::string>{});
    std::vector<std::string> failed;
    for (const std::string& line : restore.LinesOf("OnRestoreFileFailed")) {
        failed.push_back(EventPath(line));
    }
    EXPECT_EQ(failed.size(), blocked.size());
    EXPECT_EQ(HostEventField(restore.LineOf("OnRootDone"), "Failures"), std::to_string(blocked.size()));
}
