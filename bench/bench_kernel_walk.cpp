// The list maker's walk of a rescan: a tree of 100,000 small files, 50 a folder in folders
// three deep, walked by the real list maker thread into its root's local queue, which the
// benchmark empties as the remote thread would. The files' metadata comes from the file
// system's cache after the first pass, as on a machine where a backup runs every day.
// Target: 215,000 files/s or more, a fifth of the rescan's budget at its own target of
// 43,000 files/s (the queue work alone is bench_kernel_queues). Most of a walk's time is the
// system's: one fstatat per entry and the folders' getdents.
//
// BM_Walk reports files/s; the tree is made once, in the system's temporary folder, and
// removed at the end.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "ksBackupSettings.h"
#include "ksEngineThreads.h"
#include "ksRoots.h"
#include "ksSharedBackupItemsList.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kFilesPerFolder = 50;

// The tree, made on first use and removed when the program ends.
class TTree {
public:
    TTree()
    {
        FPath = (std::filesystem::temp_directory_path() / ("bench_kernel_walk." + std::to_string(::getpid()))).string();
        for (int i = 0; i < kFiles; ++i) {
            const std::string folder =
                FPath + "/Client " + std::to_string(i / 5000) + "/Folder " + std::to_string(i / kFilesPerFolder);
            if (i % kFilesPerFolder == 0) {
                std::filesystem::create_directories(folder);
            }
            std::ofstream(folder + "/Document " + std::to_string(i) + ".txt") << std::string(1 + i % 4096, 'x');
        }
    }
    ~TTree()
    {
        std::error_code error;
        std::filesystem::remove_all(FPath, error);
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

const TTree& Tree()
{
    static const TTree tree;
    return tree;
}

void BM_Walk(benchmark::State& State)
{
    TKsBackupSettings settings;
    settings.Params.ReportEvents = false;
    settings.Params.IncludeEmptyFiles = true;
    const std::string path = Tree().Path(); // made before the clock runs
    int64_t files = 0;
    for (auto _ : State) {
        TKsRootOfBackup root;
        root.SetLocalPath(path);
        root.SetRecursive(true);
        TKsLocalListMakerThread walker(settings, -1, &root, 1);
        walker.Start();
        std::optional<TKsBackupSource> source;
        int64_t taken = 0;
        while (root.LocalSources.TakeFirst(500, source) != TKsTakeResult::trClosed) {
            taken += source ? 1 : 0;
        }
        while (root.LocalSources.TakeFirst(0, source) == TKsTakeResult::trTaken && source) {
            ++taken;
        }
        walker.WaitFor();
        if (taken != kFiles) {
            State.SkipWithError("the walk did not queue every file");
            return;
        }
        files += taken;
    }
    State.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
