#include "liblinkgateintf.h"

#include <QCollator>
#include <QLocale>
#include <QString>
#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>

#include "ksChunkList.h"
#include "ksQtText.h"
#include "ksSharedMalloc.h"

namespace {

// The text of a fixed character array, up to its first NUL, read as the display reads it: a
// UTF-8 name sorts by its letters ("\xC3\x89mile" among the E's), not by its bytes as Latin-1.
template <size_t N>
QString KeyText(const char (&Field)[N])
{
    return TextToQString(std::string(Field, ::strnlen(Field, N)));
}

// A list shorter than this many elements a thread has its keys made by the calling thread
// alone; no more than kMostKeyThreads threads make them (the machine is shared).
constexpr size_t kKeysPerThread = 10000;
constexpr size_t kMostKeyThreads = 4;

// Sorts Items by the text KeyOf gives, each element's collation key computed once. KeyOf is
// called from several threads at once on distinct elements.
template <typename T, typename TKeyOf>
void SortByKey(std::vector<T>& Items, TKeyOf KeyOf)
{
    if (Items.size() < 2) {
        return;
    }
    // The collation keys are most of the sort's time (some 100 ms for 100,000 paths): a long
    // list has them made by a few threads, each over its own slice with its own collator (a
    // QCollator is not shared between threads).
    std::vector<std::optional<QCollatorSortKey>> keys(Items.size());
    const auto makeKeys = [&Items, &keys, &KeyOf](size_t First, size_t Last) {
        QCollator collator{QLocale(QLocale::French, QLocale::France)};
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        for (size_t i = First; i < Last; ++i) {
            keys[i].emplace(collator.sortKey(KeyOf(Items[i])));
        }
    };
    const size_t slices = std::clamp<size_t>(Items.size() / kKeysPerThread, 1, kMostKeyThreads);
    const size_t step = (Items.size() + slices - 1) / slices;
    const auto sliceKeys = [&](size_t Slice) { makeKeys(Slice * step, std::min(Items.size(), (Slice + 1) * step)); };
    // A slice whose helper could not start or failed is made here once the helpers are
    // joined; nothing leaves a helper's body, and the helpers are joined however this thread's
    // own slice ends.
    std::vector<char> failed(slices, 0);
    {
        std::vector<std::thread> helpers;
        struct TJoin {
            std::vector<std::thread>& Helpers;
            ~TJoin()
            {
                for (std::thread& helper : Helpers) {
                    helper.join();
                }
            }
        } join{helpers};
        for (size_t slice = 1; slice < slices; ++slice) {
            try {
                helpers.emplace_back([&, slice] {
                    try {
                        sliceKeys(slice);
                    } catch (...) {
                        failed[slice] = 1;
                    }
                });
            } catch (...) {
                failed[slice] = 1;
            }
        }
        sliceKeys(0);
    }
    for (size_t slice = 1; slice < slices; ++slice) {
        if (failed[slice] != 0) {
            sliceKeys(slice);
        }
    }
    std::vector<size_t> order(Items.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&keys](size_t A, size_t B) { return keys[A]->compare(*keys[B]) < 0; });
    // Position k takes the element at order[k], moved in place cycle by cycle: records can be
    // large (a stored file's is over 500 bytes), and a sorted copy of a long list costs a
    // fresh block of that size, page by page. A placed position is marked by order[k] == k.
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) {
            continue;
        }
        T held = std::move(Items[start]);
        size_t k = start;
        while (order[k] != start) {
            const size_t from = order[k];
            Items[k] = std::move(Items[from]);
            order[k] = k;
            k = from;
        }
        Items[k] = std::move(held);
        order[k] = k;
    }
}

// The list that the running request of this thread fills. A list export asks its caller's
// allocator once, on the calling thread, for its element count times the element size, then
// copies the elements into that block; answering with the list's own storage, resized to that
// many zeroed elements, puts the elements where they stay instead of into a block copied
// again (a root's stored files are 50 MB for 100,000 of them, and every fresh page is a
// fault). Any other call (a size that is not whole elements, a second call, no list set) is
// answered by the console's allocator, as the export's contract has it.
template <typename T>
class TListTarget {
public:
    explicit TListTarget(std::vector<T>& Items) { FItems = &Items; }
    ~TListTarget() { FItems = nullptr; }
    TListTarget(const TListTarget&) = delete;
    TListTarget& operator=(const TListTarget&) = delete;

    static void* KSB_CALL Alloc(int32_t Size)
    {
        std::vector<T>* items = std::exchange(FItems, nullptr);
        if (items == nullptr || Size <= 0 || static_cast<size_t>(Size) % sizeof(T) != 0) {
            return SharedMallocAlloc(Size);
        }
        try {
            // The block is taken first and advised to the kernel before the elements touch it:
            // a long list's pages then come in faults of 2 MiB, not of 4 KiB.
            const size_t count = static_cast<size_t>(Size) / sizeof(T);
            items->reserve(count);
            KsAdviseHugePages(items->data(), count * sizeof(T));
            items->resize(count);
        } catch (...) {
            return nullptr;
        }
        return items->data();
    }

private:
    static inline thread_local std::vector<T>* FItems = nullptr;
};

// One list request: Call(Mem, &Block, &Count) runs the export. The elements land in Items
// (TListTarget), or in a block that is copied and released; a failure leaves Items empty and
// answers false.
template <typename T, typename TCall>
bool RunListRequest(std::vector<T>& Items, TCall Call, uint32_t* Result = nullptr)
{
    Items.clear();
    TKsSharedMallocFunctions memory{};
    InitSharedMalloc(memory);
    memory.SharedMallocAlloc = &TListTarget<T>::Alloc;
    T* block = nullptr;
    int32_t count = 0;
    bool success = false;
    {
        const TListTarget<T> target(Items);
        const uint32_t result = Call(memory, &block, &count);
        success = IsSuccess(result);
        if (Result != nullptr) {
            *Result = result;
        }
    }
    if (block != nullptr && block == Items.data()) {
        Items.resize(success ? static_cast<size_t>(count) : 0);
        return success;
    }
    Items.clear();
    if (!success) {
        return false;
    }
    if (count > 0 && block) {
        Items.assign(block, block + count);
    }
    FreeSharedMemory(memory, block);
    return true;
}

int32_t CountOf(size_t Size)
{
    return static_cast<int32_t>(Size);
}

} // namespace

void SortBackupStructs(TKsBackupStructs& Items)
{
    SortByKey(Items, [](const TKsBackupStruct& Item) { return KeyText(Item.Name); });
}

void SortRootsOfBackupStructs(TKsRootsOfBackupStructs& Items)
{
    SortByKey(Items, [](const TKsRootOfBackupStruct& Item) { return KeyText(Item.LocalPath); });
}

void SortBackupFileStructs(TKsBackupFileStructs& Items)
{
    SortByKey(Items, [](const TKsBackupFileStruct& Item) { return KeyText(Item.FilePath); });
}

void SortGroupStructs(TKsGroupStructs& Items)
{
    SortByKey(Items, [](const TKsGroupStruct& Item) { return KeyText(Item.GroupDomain); });
}

void SortUserStructs(TKsUserStructs& Items)
{
    SortByKey(Items, [](const TKsUserStruct& Item) { return KeyText(Item.UserName); });
}

void SortStorageAccountStructs(TKsStorageAccountStructs& Items)
{
    SortByKey(Items, [](const TKsStorageAccountStruct& Item) { return KeyText(Item.Name); });
}

int32_t LoadBackupsOfUser(const TKsConnectionSettings& Settings, TKsBackupStructs& Items, int64_t UserID,
                          int64_t Session, uint32_t* Result)
{
    RunListRequest(
        Items,
        [&](TKsSharedMallocFunctions Mem, TKsBackupStruct** Block, int32_t* Count) {
            return ksbGetBackupsListForUser(Settings, Mem, Block, Count, UserID, Session);
        },
        Result);
    SortBackupStructs(Items);
    return CountOf(Items.size());
}

int32_t LoadRootsOfBackup(const TKsConnectionSettings& Settings, TKsRootsOfBackupStructs& Items, int64_t Session,
                          int64_t BackupID, uint32_t* Result)
{
    RunListRequest(
        Items,
        [&](TKsSharedMallocFunctions Mem, TKsRootOfBackupStruct** Block, int32_t* Count) {
            return ksbGetRootsListForBackup(Settings, Mem, BackupID, Block, Count, Session);
        },
        Result);
    SortRootsOfBackupStructs(Items);
    return CountOf(Items.size());
}

int32_t LoadRootFiles(const TKsConnectionSettings& Settings, TKsBackupFileStructs& Items, bool AtDate, int64_t Session,
                      int64_t RootID, TDateTime Date, bool IncludePVs, uint32_t* Result)
{
    const int64_t date = DateTimeToLocalSeconds(Date);
    RunListRequest(
        Items,
        [&](TKsSharedMallocFunctions Mem, TKsBackupFileStruct** Block, int32_t* Count) {
            return ksbGetRootFileList(Settings, Mem, RootID, Block, Count, AtDate ? 1 : 0, date, IncludePVs ? 1 : 0,
                                      Session);
        },
        Result);
    SortBackupFileStructs(Items);
    return CountOf(Items.size());
}

bool CheckBackupFiles(const TKsConnectionSettings& Settings, TKsUnavailableStoredVersionStructs& Items, int64_t Session,
                      int64_t BackupID)
{
    return RunListRequest(Items,
                          [&](TKsSharedMallocFunctions Mem, TKsUnavailableStoredVersionStruct** Block, int32_t* Count) {
                              return ksbCheckBackupFilesAvaibility(Settings, Mem, BackupID, Block, Count, Session);
                          });
}

bool CountStoredFiles(const TKsConnectionSettings& Settings, int64_t Session, int64_t BackupID, int64_t& Files)
{
    TKsRootsOfBackupStructs roots;
    uint32_t result = 0;
    LoadRootsOfBackup(Settings, roots, Session, BackupID, &result);
    if (!IsSuccess(result)) {
        return false;
    }
    int64_t files = 0;
    for (const TKsRootOfBackupStruct& root : roots) {
        TKsRootStatStruct stat{};
        if (!IsSuccess(ksbGetRootStats(Settings, root.ID, &stat, Session))) {
            return false;
        }
        files += stat.Complete.FileCount;
    }
    Files = files;
    return true;
}

int32_t LoadGroups(const TKsConnectionSettings& Settings, TKsGroupStructs& Items, int64_t Session, uint32_t* Result)
{
    RunListRequest(
        Items,
        [&](TKsSharedMallocFunctions Mem, TKsGroupStruct** Block, int32_t* Count) {
            return ksbGetGroupsList(Settings, Mem, Block, Count, Session);
        },
        Result);
    SortGroupStructs(Items);
    return CountOf(Items.size());
}

int32_t LoadUsersOfGroup(const TKsConnectionSettings& Settings, TKsUserStructs& Items, int64_t GroupID, int64_t Session,
                         uint32_t* Result)
{
    RunListRequest(
        Items,
        [&](TKsSharedMallocFunctions Mem, TKsUserStruct** Block, int32_t* Count) {
            return ksbGetUsersListForGroup(Settings, Mem, Block, Count, GroupID, Session);
        },
        Result);
    SortUserStructs(Items);
    return CountOf(Items.size());
}

int32_t LoadStorageAccounts(const TKsConnectionSettings& Settings, TKsStorageAccountStructs& Items, int64_t Session,
                            uint32_t* Result)
{
    RunListRequest(
        Items,
        [&](TKsSharedMallocFunctions Mem, TKsStorageAccountStruct** Block, int32_t* Count) {
            return ksbGetStorageAccountsList(Settings, Mem, Block, Count, Session);
        },
        Result);
    SortStorageAccountStructs(Items);
    return CountOf(Items.size());
}

int32_t LoadUserEvents(const TKsConnectionSettings& Settings, int32_t Options, TKsActionsHistoryStructs& Items,
                       int64_t UserID, int64_t Session, TDateTime StartDate, uint32_t* Result)
{
    const int64_t start = DateTimeToLocalSeconds(StartDate);
    RunListRequest(
        Items,
        [&](TKsSharedMallocFunctions Mem, TKsActionsHistoryStruct** Block, int32_t* Count) {
            return ksbGetUserEventsHistory(Settings, Mem, UserID, start, Block, Count, Options, Session);
        },
        Result);
    return CountOf(Items.size());
}

int32_t LoadUsersOfBackup(const TKsConnectionSettings& Settings, TKsUsersBackupsAssociations& Items, int64_t Session,
                          int64_t BackupID, uint32_t* Result)
{
    RunListRequest(
        Items,
        [&](TKsSharedMallocFunctions Mem, TKsUserBackupAssociationStruct** Block, int32_t* Count) {
            return ksbGetUsersAssociatedForBackup(Settings, Mem, Block, Count, BackupID, Session);
        },
        Result);
    return CountOf(Items.size());
}

int32_t LoadAllUsers(const TKsConnectionSettings& Settings, TKsUserStructs& Items, int64_t Session, uint32_t* Result)
{
    Items.clear();
    uint32_t read = KSB_SUCCESS;
    TKsGroupStructs groups;
    LoadGroups(Settings, groups, Session, &read);
    TKsUserStructs users;
    for (size_t g = 0; g < groups.size() && IsSuccess(read); ++g) {
        LoadUsersOfGroup(Settings, users, groups[g].GroupID, Session, &read);
        Items.insert(Items.end(), users.begin(), users.end());
    }
    if (Result != nullptr) {
        *Result = read;
    }
    return CountOf(Items.size());
}

void BuildBackupFileItems(const TKsBackupFileStructs& Files, TKsPathList& List)
{
    List.reserve(List.size() + Files.size());
    for (const TKsBackupFileStruct& file : Files) {
        List.push_back({std::to_string(file.FileID), std::make_unique<TKsBackupFileItemWrapper>(file)});
    }
}
