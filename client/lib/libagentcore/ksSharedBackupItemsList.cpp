#include "ksSharedBackupItemsList.h"

#include <chrono>
#include <utility>

#include "ksFileHelpers.h"
#include "ksServerPaths.h"
#include "ksText.h"

TKsBackupSource::TKsBackupSource(const TKsFileVersionItem& Item, const std::string& SnapshotPath, bool IsFile,
                                 const std::string& RootPath)
    : SnapshotPath(SnapshotPath), RootPath(RootPath), IsFile(IsFile), Item(Item)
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
}

void TKsBackupSource::ComputeHash(const THashCallback& OnStart, const THashCallback& OnEnd)
{
    if (HashKnown) {
        return;
    }
    const std::string path = GetFullPath();
    if (OnStart) {
        OnStart(path);
    }
    const std::string hash = ComputeFileMd5(path);
    if (OnEnd) {
        OnEnd(path);
    }
    if (!hash.empty()) {
        SetHash(hash);
    }
}

void TKsSharedBackupSources::Add(std::unique_ptr<TKsBackupSource> Source)
{
    if (!Source) {
        return;
    }
    TKey key = Latin1UpperCase(Source->Item.RelativePath);
    {
        std::lock_guard<std::mutex> lock(FLock);
        // A duplicate is dropped but still counted: a waiting taker wakes and finds the
        // queue as it was, as with the original's semaphore.
        FSources.try_emplace(std::move(key), std::move(Source));
        ++FAdditions;
    }
    FAdded.notify_one();
}

TKsTakeResult TKsSharedBackupSources::TakeFirst(int WaitMs, std::unique_ptr<TKsBackupSource>& Source)
{
    Source.reset();
    std::unique_lock<std::mutex> lock(FLock);
    if (WaitMs > 0) {
        FAdded.wait_for(lock, std::chrono::milliseconds(WaitMs), [this] { return FAdditions > 0 || FClosed; });
        if (FAdditions > 0) {
            --FAdditions;
        } else if (!FClosed) {
            return TKsTakeResult::trNothingYet; // the wait ran out
        }
    }
    if (!FSources.empty()) {
        auto first = FSources.begin();
        Source = std::move(first->second);
        FSources.erase(first);
        return TKsTakeResult::trTaken;
    }
    return FClosed ? TKsTakeResult::trClosed : TKsTakeResult::trNothingYet;
}

std::unique_ptr<TKsBackupSource> TKsSharedBackupSources::TakeByPath(const std::string& RelativePath)
{
    const TKey key = Latin1UpperCase(RelativePath);
    std::lock_guard<std::mutex> lock(FLock);
    auto found = FSources.find(key);
    if (found == FSources.end()) {
        return nullptr;
    }
    std::unique_ptr<TKsBackupSource> source = std::move(found->second);
    FSources.erase(found);
    return source;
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
    FAdded.notify_all();
}

bool TKsSharedBackupSources::Closed() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FClosed;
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
    return DateTimeToLocalSeconds(A) == DateTimeToLocalSeconds(B);
}

bool SamePath(const std::string& A, const std::string& B)
{
    return A.size() == B.size() && Latin1UpperCase(A) == Latin1UpperCase(B);
}
