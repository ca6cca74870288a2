// The stored-file tree of the console's backup dialog: 100,000 stored paths of one root loaded
// into the node store, as the dialog loads a root's file list. The paths are shaped like a
// user's folder: 2,000 folders up to four deep holding 40 files each, and one flat folder of
// 20,000 files (a photo or mail dump), the case where a scan of the children per component
// would cost the most. The server lists a root's files sorted by path.
//
// Reports paths/s; the store's whole build is timed, the list itself is made once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ksStringsToVirtualTree.h"

namespace {

constexpr size_t kFiles = 100000;
constexpr size_t kFlatFolderFiles = 20000;
constexpr size_t kFilesPerFolder = 40;

struct TFileObject {
    TKsBackupFileStruct Record{};
    const TKsBackupFileStruct& File() const { return Record; }
};
struct TEntry {
    std::unique_ptr<TFileObject> Object;
};

std::string FolderPath(size_t Folder)
{
    // Four levels: 5 top folders, 10 below each, 10 below those, 4 below those.
    return "Documents" + std::to_string(Folder % 5) + "\\Projet " + std::to_string(Folder / 5 % 10) + "\\Annee " +
           std::to_string(2000 + Folder / 50 % 10) + "\\Lot" + std::to_string(Folder / 500);
}

std::vector<TEntry> MakeList()
{
    std::vector<std::string> paths;
    paths.reserve(kFiles);
    for (size_t i = 0; i < kFlatFolderFiles; ++i) {
        paths.push_back("Photos\\Import\\IMG_" + std::to_string(100000 + i) + ".JPG");
    }
    for (size_t i = 0; paths.size() < kFiles; ++i) {
        paths.push_back(FolderPath(i / kFilesPerFolder) + "\\rapport_" + std::to_string(i % kFilesPerFolder) + ".docx");
    }
    std::sort(paths.begin(), paths.end());
    std::vector<TEntry> list;
    list.reserve(paths.size());
    int64_t id = 1;
    for (const std::string& path : paths) {
        auto object = std::make_unique<TFileObject>();
        object->Record.FileID = id++;
        std::memcpy(object->Record.FilePath, path.data(), std::min(path.size(), sizeof(object->Record.FilePath) - 1));
        list.push_back({std::move(object)});
    }
    return list;
}

void BM_LoadPathsIntoTree(benchmark::State& State)
{
    const std::vector<TEntry> list = MakeList();
    for (auto _ : State) {
        TKsPathTree tree;
        TKsPathTreeNode* root = AddRootNode(tree, "C:\\Users\\alice\\", false, 1);
        LoadPathsIntoTree(tree, root, list);
        benchmark::DoNotOptimize(root->Children().size());
        State.PauseTiming();
        tree.Clear();
        State.ResumeTiming();
    }
    State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_LoadPathsIntoTree)->Unit(benchmark::kMillisecond);

// The texts of every node, as a view asks them when the whole tree is expanded.
void BM_NodeTexts(benchmark::State& State)
{
    const std::vector<TEntry> list = MakeList();
    TKsPathTree tree;
    TKsPathTreeNode* root = AddRootNode(tree, "C:\\Users\\alice\\", false, 1);
    LoadPathsIntoTree(tree, root, list);
    size_t nodes = 0;
    for (auto _ : State) {
        nodes = 0;
        std::vector<const TKsPathTreeNode*> pending{root};
        while (!pending.empty()) {
            const TKsPathTreeNode* node = pending.back();
            pending.pop_back();
            benchmark::DoNotOptimize(GetItemTrackerText(*node));
            ++nodes;
            for (const auto& child : node->Children()) {
                pending.push_back(child.get());
            }
        }
    }
    State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(nodes));
}
BENCHMARK(BM_NodeTexts)->Unit(benchmark::kMillisecond);

} // namespace
