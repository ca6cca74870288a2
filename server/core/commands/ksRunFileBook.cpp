/*
 * Keeps what one transaction has learned about its files, in sets and maps under one lock, and
 * answers mostly with whether a note was the first of its kind. Begin empties the book and fixes
 * how catalog paths compare; the note calls then fill it, and the take calls remove an entry as
 * they report it. A failed upload or an unfinished send is recorded on top of an entry in the
 * failed list, so the order of the notes on one file decides which of them is kept. Paths the
 * client names are resolved against the sends through one shared lookup.
 */
#include "ksRunFileBook.h"

#include "ksText.h"

// The root is mixed in so that one path in two roots gives two digests, which matters to
// NoteStoredPath: it keeps the digest alone, with no key to compare on a match. The product is
// unsigned and may wrap; root 0 leaves the path's hash as it is.
size_t TKsRunFileBook::TRootPathHash::operator()(const TRootPath& Key) const noexcept
{
    return std::hash<std::string>{}(Key.second) ^ (static_cast<size_t>(Key.first) * 0x9E3779B97F4A7C15ULL);
}

template <typename TSends>
typename TSends::iterator TKsRunFileBook::NamedSend(TSends& Sends, const TKsRootOfBackupStruct& Root,
                                                    const std::string& Path)
{
    // The callback sets this at each name tried, and a miss sets it back to the end, so what is
    // returned is the result of the last lookup.
    auto found = Sends.end();
    TRootPath key{Root.ID, std::string()};
    TKsRunFiles::FindNamed(CharArrayToString(Root.LocalPath), Path, [&](std::string_view Relative) {
        key.second.assign(Relative);
        found = Sends.find(key);
        return found != Sends.end();
    });
    return found;
}

TKsRunFileBook::TRootPath TKsRunFileBook::CatalogKey(int64_t RootId, const std::string& Path) const
{
    return {RootId, FPathMatch == TKsPathMatch::Exact ? Path : FilePathLookupKey(Path)};
}

bool TKsRunFileBook::NoteFailed(int64_t RootId, const std::string& RelativePath)
{
    TKsMutexLock guard(FLock);
    return FFailed.NoteRelative(RootId, RelativePath);
}

bool TKsRunFileBook::NoteFailedUpload(int64_t RootId, const std::string& RelativePath, int32_t ReportCode)
{
    TKsMutexLock guard(FLock);
    // A file that failed before gets no entry here, so TakeFailedUpload can't clear a failure that
    // came from elsewhere: after NoteFailed on "a.txt", an upload failing with code 5 returns
    // false and a later TakeFailedUpload returns 0, the file still failed.
    if (!FFailed.NoteRelative(RootId, RelativePath)) {
        return false;
    }
    FFailedUploads[{RootId, TKsRunFiles::SlashedRelative(RelativePath)}] = ReportCode;
    return true;
}

int32_t TKsRunFileBook::TakeFailedUpload(int64_t RootId, const std::string& RelativePath)
{
    TKsMutexLock guard(FLock);
    const auto upload = FFailedUploads.find({RootId, TKsRunFiles::SlashedRelative(RelativePath)});
    if (upload == FFailedUploads.end()) {
        return 0;
    }
    const int32_t code = upload->second;
    FFailedUploads.erase(upload);
    // Both records go under one lock; the next failure of this file then counts as new again.
    FFailed.ForgetRelative(RootId, RelativePath);
    return code;
}

bool TKsRunFileBook::NoteUnfinishedSend(int64_t RootId, const std::string& RelativePath)
{
    TKsMutexLock guard(FLock);
    if (!FFailed.NoteRelative(RootId, RelativePath)) {
        return false;
    }
    // The key has its separators unified and the value does not: "a\b.txt" is found as "a/b.txt"
    // but handed back as "a\b.txt".
    FUnfinishedSends[{RootId, TKsRunFiles::SlashedRelative(RelativePath)}] = RelativePath;
    return true;
}

TKsRunFileBook::TClientFailure TKsRunFileBook::NoteClientFailed(const TKsRootOfBackupStruct& Root,
                                                                const std::string& Path)
{
    const std::string rootPath = CharArrayToString(Root.LocalPath);
    TKsMutexLock guard(FLock);
    TClientFailure failure;
    failure.New = FFailed.NoteFull(Root.ID, rootPath, Path);
    // Looked up for a new failure only, so a repeated event on a restored file gives false for
    // both.
    failure.Restored = failure.New && FRestored.ContainsFull(Root.ID, rootPath, Path);
    return failure;
}

bool TKsRunFileBook::NoteRestored(const TKsRootOfBackupStruct& Root, const std::string& Path)
{
    const std::string rootPath = CharArrayToString(Root.LocalPath);
    TKsMutexLock guard(FLock);
    return FRestored.NoteFull(Root.ID, rootPath, Path);
}

std::string TKsRunFileBook::TakeUnfinishedSend(const TKsRootOfBackupStruct& Root, const std::string& Path)
{
    TKsMutexLock guard(FLock);
    // Looked up through a reference: the rule's callback runs under FLock, held here.
    auto& sends = FUnfinishedSends;
    const auto send = NamedSend(sends, Root, Path);
    if (send == sends.end()) {
        return {};
    }
    // Moved out before the erase destroys the entry holding it. The file stays in FFailed, so a
    // NoteClientFailed after this does not find it new.
    std::string reported = std::move(send->second);
    sends.erase(send);
    return reported;
}

bool TKsRunFileBook::NoteStoredPath(int64_t RootId, const std::string& Path)
{
    TKsMutexLock guard(FLock);
    return FStoredPaths.insert(TRootPathHash{}(CatalogKey(RootId, Path))).second;
}

void TKsRunFileBook::NoteDamagedPath(int64_t RootId, const std::string& Path)
{
    TKsMutexLock guard(FLock);
    FDamagedPaths.insert(CatalogKey(RootId, Path));
}

bool TKsRunFileBook::TakeDamagedPath(int64_t RootId, const std::string& Path)
{
    TKsMutexLock guard(FLock);
    return FDamagedPaths.erase(CatalogKey(RootId, Path)) != 0;
}

bool TKsRunFileBook::IsDamagedPath(int64_t RootId, const std::string& Path)
{
    TKsMutexLock guard(FLock);
    return FDamagedPaths.count(CatalogKey(RootId, Path)) != 0;
}

void TKsRunFileBook::NoteSent(int64_t RootId, const std::string& RelativePath, int64_t VersionId)
{
    const std::string relative = TKsRunFiles::SlashedRelative(RelativePath);
    TKsMutexLock guard(FLock);
    // Overwrites the version of an earlier send; the block sets go by version and keep the old
    // one.
    FSentVersions[{RootId, relative}] = VersionId;
}

void TKsRunFileBook::NoteBlockSent(int64_t VersionId)
{
    TKsMutexLock guard(FLock);
    FWholeBlockVersions.insert(VersionId);
}

void TKsRunFileBook::NoteBlockFailingHash(int64_t VersionId)
{
    TKsMutexLock guard(FLock);
    FFailingHashVersions.insert(VersionId);
}

bool TKsRunFileBook::SentBlockFailingHash(int64_t VersionId)
{
    TKsMutexLock guard(FLock);
    return FFailingHashVersions.count(VersionId) != 0;
}

int64_t TKsRunFileBook::WholeSentVersion(const TKsRootOfBackupStruct& Root, const std::string& Path)
{
    TKsMutexLock guard(FLock);
    auto& sent = FSentVersions;
    const auto version = NamedSend(sent, Root, Path);
    // The block must belong to the version sent last: with 7 sent whole, then 9 sent for the same
    // file without a whole block, the answer is -1.
    if (version == sent.end() || FWholeBlockVersions.count(version->second) == 0) {
        return -1;
    }
    return version->second;
}

void TKsRunFileBook::NoteDamagedVersion(int64_t VersionId)
{
    TKsMutexLock guard(FLock);
    FDamagedVersions.insert(VersionId);
}

std::set<int64_t> TKsRunFileBook::DamagedVersions()
{
    TKsMutexLock guard(FLock);
    // Returned as a copy made under the lock, so the caller can walk it while further versions are
    // noted.
    return FDamagedVersions;
}

void TKsRunFileBook::HandFilesTo(TKsRunFileBook& Other)
{
    TKsMutexLock guard(FLock);
    // Other must be a different book, and two books must not hand files to each other at once, as
    // each would hold the lock the other waits for.
    TKsMutexLock other(Other.FLock);
    Other.FFailed = std::move(FFailed);
    Other.FRestored = std::move(FRestored);
    FFailed.Clear();
    FRestored.Clear();
}

void TKsRunFileBook::Begin(uint8_t FilesPlatform)
{
    const TKsPathMatch match = PathMatchOfPlatform(FilesPlatform);
    TKsMutexLock guard(FLock);
    // Changed under the same lock that empties the path sets: keys made by the former match could
    // be missed under the new one.
    FPathMatch = match;
    FStoredPaths.clear();
    FDamagedPaths.clear();
    FFailed.Clear();
    FRestored.Clear();
    FFailedUploads.clear();
    FUnfinishedSends.clear();
    FSentVersions.clear();
    FWholeBlockVersions.clear();
    FFailingHashVersions.clear();
    FDamagedVersions.clear();
}

void TKsRunFileBook::Reset()
{
    // FPathMatch stays too, so paths noted before the next Begin still compare by the same
    // platform.
    TKsMutexLock guard(FLock);
    FStoredPaths.clear();
    FDamagedPaths.clear();
    FSentVersions.clear();
    FWholeBlockVersions.clear();
    FFailingHashVersions.clear();
    FDamagedVersions.clear();
}

std::string TKsRunFileBook::NameInRoot(const TKsRootOfBackupStruct& Root, const std::string& Path)
{
    if (!TKsRunFiles::IsFullPath(Path)) {
        return Path;
    }
    const std::string rootPath = CharArrayToString(Root.LocalPath);
    if (Root.Class != 0) {
        // A single-file root: its own path is its one file, which the catalog names by its name.
        if (TKsRunFiles::SlashedRelative(Path) != TKsRunFiles::SlashedRelative(rootPath)) {
            return Path;
        }
        const size_t separator = Path.find_last_of("/\\");
        return separator == std::string::npos ? Path : Path.substr(separator + 1);
    }
    // An empty result means Path is not below the root. With the root "/home/u",
    // "/home/u/docs/a.txt" becomes "docs/a.txt", while "/tmp/a.txt" is returned unchanged.
    const std::string below = TKsRunFiles::BelowRoot(rootPath, Path);
    return below.empty() ? Path : below;
}
