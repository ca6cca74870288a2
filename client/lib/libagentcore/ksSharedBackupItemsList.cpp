/*
 * Hands file sources from thread to thread through an ordered queue that merges duplicates. A
 * source is moved in by Add, sits in a set node drawn from the queue's own pool, and is moved out
 * by TakeFirst or TakeByPath under the same lock. FAdditions counts additions rather than sources:
 * it is never below the number queued, so a wait that runs out means an empty queue.
 */
#include "ksSharedBackupItemsList.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "ksFileHelpers.h"
#include "ksServerPaths.h"
#include "ksText.h"

TKsBackupSource::TKsBackupSource(TKsFileVersionItem Item, std::string SnapshotPath, bool IsFile, std::string RootPath)
    : Item(std::move(Item)), IsFile(IsFile), SnapshotPath(std::move(SnapshotPath)), RootPath(std::move(RootPath))
{
}

std::string TKsBackupSource::GetFullPath() const
{
    if (!SnapshotPath.empty()) {
        return SnapshotPath;
    }
    if (IsFile) {
        return RootPath;
    }
    return IncludeTrailingPathDelimiter(RootPath) + Item.RelativePath;
}

void TKsBackupSource::SetHash(const std::string& Hash)
{
    Item.FileHash = Hash;
    HashKnown = true;
    // A stamp left from an earlier ComputeHash would describe content this hash was not read from.
    HashStamp = TKsContentStamp{};
}

void TKsBackupSource::ForgetHash()
{
    Item.FileHash.clear();
    HashKnown = false;
    HashStamp = TKsContentStamp{};
}

void TKsBackupSource::ComputeHash(const THashCallback& OnStart, const THashCallback& OnEnd, bool FollowLinks)
{
    if (HashKnown) {
        return;
    }
    const std::string path = GetFullPath();
    if (OnStart) {
        OnStart(path);
    }
    TKsContentStamp stamp;
    const std::string hash = ComputeFileMd5(path, FollowLinks, stamp);
    if (OnEnd) {
        OnEnd(path);
    }
    if (!hash.empty()) {
        SetHash(hash);
        // Must follow SetHash, which clears the stamp.
        HashStamp = stamp;
    }
}

namespace {

// Latin1UpperCase of every byte, so that comparing needs no folded copy.
struct TFoldTable {
    unsigned char Upper[256];
    TFoldTable()
    {
        for (int c = 0; c < 256; ++c) {
            Upper[c] = static_cast<unsigned char>(Latin1UpperCase(std::string(1, static_cast<char>(c)))[0]);
        }
    }
};

const unsigned char* FoldTable()
{
    // Built once, at the first comparison; the language makes that first call safe between
    // threads.
    static const TFoldTable table;
    return table.Upper;
}

} // namespace

int TKsSharedBackupSources::TPathDescending::CompareFolded(std::string_view Left, std::string_view Right)
{
    const unsigned char* upper = FoldTable();
    const size_t common = std::min(Left.size(), Right.size());
    size_t i = 0;
    // Paths of one root share long beginnings: skip equal bytes eight at a time.
    for (; i + 8 <= common; i += 8) {
        // Copied with memcpy because the path bytes need not be aligned for a uint64_t.
        uint64_t l;
        uint64_t r;
        std::memcpy(&l, Left.data() + i, 8);
        std::memcpy(&r, Right.data() + i, 8);
        // Unequal blocks may still differ in case only, so the byte loop decides from here:
        // "abcdefgh1" against "ABCDEFGH2" stops at the first block, folds equal for eight bytes,
        // then answers -1 at the digits.
        if (l != r) {
            break;
        }
    }
    for (; i < common; ++i) {
        const auto l = static_cast<unsigned char>(Left[i]);
        const auto r = static_cast<unsigned char>(Right[i]);
        if (l != r && upper[l] != upper[r]) {
            return upper[l] < upper[r] ? -1 : 1;
        }
    }
    // A path that begins another is the lesser, so the descending queue hands out "dir/a" before
    // "dir".
    return Left.size() < Right.size() ? -1 : (Left.size() > Right.size() ? 1 : 0);
}

void TKsSharedBackupSources::Add(TKsBackupSource Source)
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        // A duplicate is dropped but still counted: a waiting taker wakes and finds the
        // queue as it was.
        FSources.insert(std::move(Source));
        ++FAdditions;
    }
    FAdded.notify_one();
}

TKsTakeResult TKsSharedBackupSources::TakeFirst(int WaitMs, std::optional<TKsBackupSource>& Source)
{
    Source.reset();
    std::unique_lock<std::mutex> lock(FLock);
    if (WaitMs > 0) {
        const auto ready = [this] { return FAdditions > 0 || FClosed; };
        if (!ready()) { // most takes find an addition waiting: no clock reading for them
            FAdded.wait_for(lock, std::chrono::milliseconds(WaitMs), ready);
        }
        // Takes with no wait leave their addition behind. After one Add and one TakeFirst(0), a
        // TakeFirst(100) uses up that addition at once, finds the queue empty and answers
        // trNothingYet without waiting.
        if (FAdditions > 0) {
            --FAdditions;
        } else if (!FClosed) {
            return TKsTakeResult::trNothingYet; // the wait ran out
        }
    }
    if (!FSources.empty()) {
        // A set's elements are const, so the node is extracted to let the source be moved out. The
        // node handle dies at the end of this statement, which puts the node back in the pool
        // before the reset below.
        Source.emplace(std::move(FSources.extract(FSources.begin()).value()));
        ResetPoolWhenEmpty();
        return TKsTakeResult::trTaken;
    }
    return FClosed ? TKsTakeResult::trClosed : TKsTakeResult::trNothingYet;
}

std::optional<TKsBackupSource> TKsSharedBackupSources::TakeByPath(const std::string& RelativePath)
{
    std::lock_guard<std::mutex> lock(FLock);
    // The threads that take by path walk another queue of the same order, so the source they
    // ask for is most often this queue's first: that one costs no search.
    auto found = FSources.begin();
    // The end test comes first because an empty queue has no first source to compare.
    if (found == FSources.end() || FSources.key_comp().Compare(found->Item.RelativePath, RelativePath) != 0) {
        found = FSources.find(std::string_view(RelativePath));
    }
    if (found == FSources.end()) {
        return std::nullopt;
    }
    std::optional<TKsBackupSource> source(std::move(FSources.extract(found).value()));
    ResetPoolWhenEmpty();
    return source;
}

void TKsSharedBackupSources::ResetPoolWhenEmpty()
{
    if (FSources.empty()) { // every node is back in the pool
        FNodes.Reset();
    }
}

size_t TKsSharedBackupSources::Count() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FSources.size();
}

void TKsSharedBackupSources::Close()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FClosed = true;
    }
    // All takers must wake, as each of them has to see the close for itself; Add wakes one, since
    // it brings one source.
    FAdded.notify_all();
}

bool TKsSharedBackupSources::Closed() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FClosed;
}

void TKsSharedBackupSources::SetExactPaths(bool Exact)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FSources.key_comp().Exact == Exact) {
        return;
    }
    // The new set shares the old one's allocator: nodes may only move between sets whose
    // allocators are equal.
    decltype(FSources) sources(TPathDescending{Exact}, FSources.get_allocator());
    while (!FSources.empty()) {
        // When folding, "a.txt" comes out before "A.txt" in byte order and is kept; the twin's
        // insert fails and its node is freed with the returned handle.
        sources.insert(FSources.extract(FSources.begin()));
    }
    // Swaps the comparators along with the nodes, so the new order stays in force.
    FSources.swap(sources);
}

bool TKsFolderStack::Pop(std::string& Folder)
{
    if (FFolders.empty()) {
        return false;
    }
    Folder = std::move(FFolders.back());
    FFolders.pop_back();
    return true;
}

bool SameSecond(TDateTime A, TDateTime B)
{
    // Rounding decides, not distance: 10.4 s and 10.6 s become 10 and 11 and are not the same.
    return DateTimeToLocalSeconds(A) == DateTimeToLocalSeconds(B);
}

bool SamePath(const std::string& A, const std::string& B)
{
    // The length test spares making two folded copies of paths that cannot match.
    return A.size() == B.size() && Latin1UpperCase(A) == Latin1UpperCase(B);
}
