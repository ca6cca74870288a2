/*
 * Keeps the state of each root that the worker threads of a run share, and turns backup roots into
 * restore roots with a destination and a file selection. Paths are first brought to one form per
 * kind of root, so that full paths can later be built by plain concatenation. The order of calls
 * matters: a root's kind comes before its path, and its way of comparing names before its lists
 * and queues fill. Restore roots only point at the backup roots, so a new destination rewrites the
 * backup root's own path, and failures are summed from the backup root's counters.
 */
#include "ksRoots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <initializer_list>

#include "ksBaseSockets.h"
#include "ksFileHelpers.h"
#include "ksText.h"

namespace {

// Path as a root of that kind keeps it: a folder's with one trailing "/", a file's without.
std::string RootPathOfKind(const std::string& Path, bool IsFile)
{
    if (Path.empty()) {
        return Path;
    }
    if (IsFile) {
        std::string file = Path;
        // The size test keeps a lone "/" from being stripped to nothing: "/srv/a.txt//" becomes
        // "/srv/a.txt", while "/" stays "/".
        while (file.size() > 1 && file.back() == '/') {
            file.pop_back();
        }
        return file;
    }
    return Path.back() == '/' ? Path : Path + '/';
}

// Path as a list compares it: byte for byte, or folded as the catalog folds the paths of a
// backup of the Windows platforms.
std::string ComparedForm(const std::string& Path, bool Exact)
{
    return Exact ? Path : Latin1UpperCase(Path);
}

bool FolderExists(const std::string& Path)
{
    // stat follows links, so a link to a folder counts as one. A path that stat cannot reach, for
    // whatever reason, reads as absent.
    struct stat info {};
    return !Path.empty() && ::stat(Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileExistsNotFolder(const std::string& Path)
{
    struct stat info {};
    return !Path.empty() && ::stat(Path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

} // namespace

// Takes no lock itself: the callers already hold FLock, which is not recursive, so locking here
// would deadlock them.
std::string TKsItemList::KeyOf(const std::string& Name) const
{
    return ComparedForm(Name, FExact);
}

void TKsItemList::Add(const std::string& Name)
{
    std::lock_guard<std::mutex> guard(FLock);
    if (FSorted) {
        // emplace leaves an existing entry alone, so the first spelling wins: in a folded list,
        // adding "Docs/a" and then "docs/A" keeps only "Docs/a".
        FSortedNames.emplace(KeyOf(Name), Name);
    } else {
        FNames.push_back(Name);
    }
}

bool TKsItemList::Contains(const std::string& Name) const
{
    std::lock_guard<std::mutex> guard(FLock);
    const std::string key = KeyOf(Name);
    if (FSorted) {
        return FSortedNames.count(key) != 0;
    }
    // An unsorted list stores names as they were added, so each lookup folds them one by one with
    // the lock held, at a cost that grows with the list.
    return std::any_of(FNames.begin(), FNames.end(), [&](const std::string& Item) { return KeyOf(Item) == key; });
}

std::vector<std::string> TKsItemList::Names() const
{
    std::lock_guard<std::mutex> guard(FLock);
    if (!FSorted) {
        return FNames;
    }
    std::vector<std::string> names;
    names.reserve(FSortedNames.size());
    // The order is that of the compared forms, but the spelling handed out is the one added; a
    // caller that compares these names itself must pass them through PathKey first.
    for (const auto& entry : FSortedNames) {
        names.push_back(entry.second);
    }
    return names;
}

size_t TKsItemList::Count() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FSorted ? FSortedNames.size() : FNames.size();
}

void TKsItemList::Clear()
{
    std::lock_guard<std::mutex> guard(FLock);
    FSortedNames.clear();
    FNames.clear();
}

void TKsItemList::SetExactPaths(bool Exact)
{
    std::lock_guard<std::mutex> guard(FLock);
    // Keys already in the sorted map are not rebuilt, so switching a filled list would make
    // lookups miss names stored under the other form.
    FExact = Exact;
}

TKsRootOfBackup::TKsRootOfBackup() : FWorkFolder(GetTempDir()) {}

void TKsRootOfBackup::SetLocalPath(const std::string& Path)
{
    // Reads IsFile at the time of the call: setting the kind afterwards leaves the path in the
    // form of the former kind.
    FLocalPath = RootPathOfKind(Path, IsFile != 0);
}

std::string TKsRootOfBackup::GetFullPath(const std::string& RelativePath) const
{
    return IsFile != 0 ? FLocalPath : FLocalPath + RelativePath;
}

std::string TKsRootOfBackup::ReportPath(const std::string& RelativePath) const
{
    if (IsFile != 0) {
        const size_t slash = FLocalPath.rfind('/');
        // "/srv/db/main.dat" is reported as "main.dat".
        return slash == std::string::npos ? FLocalPath : FLocalPath.substr(slash + 1);
    }
    return RelativePath.empty() ? std::string(".") : RelativePath;
}

bool TKsRootOfBackup::LocalExists() const
{
    return IsFile != 0 ? FileExistsNotFolder(FLocalPath) : FolderExists(FLocalPath);
}

void TKsRootOfBackup::SetExactPaths(bool Exact)
{
    FExactPaths = Exact;
    // UntoldFailures is left out: it is unsorted, and there the way of comparing matters only to
    // Contains.
    for (TKsItemList* list : {&FailedItems, &UnchangedItems, &DoneItems}) {
        list->SetExactPaths(Exact);
    }
    for (TKsSharedBackupSources* queue : {&LocalSources, &ServerVersions, &SendQueue}) {
        queue->SetExactPaths(Exact);
    }
}

std::string TKsRootOfBackup::PathKey(const std::string& Path) const
{
    return ComparedForm(Path, FExactPaths);
}

void TKsRootOfBackup::SetRecursive(bool Value)
{
    if (IsFile == 0) {
        FRecursive = Value;
    }
}

void TKsRootOfBackup::SetWorkFolder(const std::string& Folder)
{
    if (Folder.empty()) {
        FWorkFolder = GetTempDir();
    } else {
        FWorkFolder = Folder.back() == '/' ? Folder : Folder + '/';
    }
}

void TKsRootOfBackup::AddToCounter(uint8_t Kind, int32_t Amount)
{
    if (Kind >= kRootCounterKinds || (Kind == rcFilesSeen && Amount <= 0)) {
        return;
    }
    FCounters[Kind].fetch_add(Amount);
}

int64_t TKsRootOfBackup::Counter(uint8_t Kind) const
{
    return Kind < kRootCounterKinds ? FCounters[Kind].load() : 0;
}

TKsRootOfBackup& TKsRootsOfBackup::Add()
{
    // Each root is allocated on its own, so references and BackupRoot pointers to it survive the
    // vector's growth; they end with Clear.
    FRoots.push_back(std::make_unique<TKsRootOfBackup>());
    return *FRoots.back();
}

int64_t TKsRootsOfBackup::TotalFailures() const
{
    int64_t total = 0;
    for (const auto& root : FRoots) {
        total += root->Counter(rcFailures);
    }
    return total;
}

bool TKsRestoreRoot::Selects(const std::string& RelativePath) const
{
    if (SelectionMode == rsEveryFile) {
        return true;
    }
    bool matched = false;
    for (const std::string& pattern : Patterns) {
        if (!pattern.empty() && WildcardMatch(pattern, RelativePath)) {
            matched = true;
            break;
        }
    }
    // With no pattern, rsOnlyMatching takes nothing and rsAllButMatching takes every file.
    return SelectionMode == rsAllButMatching ? !matched : matched;
}

void TKsRestoreRoot::SetDestination(const std::string& Path)
{
    assert(BackupRoot != nullptr);
    FDestination = RootPathOfKind(Path, BackupRoot->IsFile != 0);
    // Compared byte for byte: on a file system that tells case apart, a destination that
    // differs only in case is another place, and the files must go where the host said.
    if (FDestination != BackupRoot->LocalPath()) {
        // From here LocalPath, GetFullPath and LocalExists of the backup root speak of the
        // destination; the former path is not kept.
        BackupRoot->SetLocalPath(FDestination);
        FElsewhere = true;
    }
}

TKsRestoreRoot& TKsRestoreRoots::Add()
{
    FRoots.push_back(std::make_unique<TKsRestoreRoot>());
    return *FRoots.back();
}

void TKsRestoreRoots::FillFromRoots(TKsRootsOfBackup& Roots, const TKsExecuteParams& Params)
{
    // The new entries hold plain pointers into Roots, which must therefore outlive them.
    Clear();
    const bool withOptions =
        Params.Operation == 1 && Params.RestoreRootOptionCount > 0 && Params.RestoreRootOptions != nullptr;
    for (size_t index = 0; index < Roots.Count(); ++index) {
        TKsRootOfBackup& root = Roots[index];
        const TKsRestoreRootOption* option = nullptr;
        if (withOptions) {
            const TKsRestoreRootOption* first = Params.RestoreRootOptions;
            const TKsRestoreRootOption* last = first + Params.RestoreRootOptionCount;
            const auto found =
                std::find_if(first, last, [&root](const TKsRestoreRootOption& O) { return O.RootID == root.ID; });
            option = found != last ? found : nullptr;
        }
        if (option != nullptr && option->Restore == 0) {
            continue;
        }
        TKsRestoreRoot& restoreRoot = Add();
        // Must come before SetDestination, which reads the backup root's kind and current path.
        restoreRoot.BackupRoot = &root;
        const std::string target = option != nullptr ? KsFixedText(option->TargetPath) : std::string();
        restoreRoot.SetDestination(target.empty() ? root.LocalPath() : target);
        restoreRoot.Selected = true;
        if (option != nullptr) {
            restoreRoot.Patterns = SplitPatternList(KsFixedText(option->PatternList));
            restoreRoot.SelectionMode = option->OnlyMatching != 0 ? rsOnlyMatching : rsAllButMatching;
        } else {
            restoreRoot.SelectionMode = rsEveryFile;
        }
    }
}

int64_t TKsRestoreRoots::TotalFailures() const
{
    int64_t total = 0;
    for (const auto& root : FRoots) {
        // A root fresh from Add has no backup root yet. FillFromRoots makes at most one restore
        // root per backup root, so no counter is summed twice there.
        if (root->BackupRoot != nullptr) {
            total += root->BackupRoot->Counter(rcFailures);
        }
    }
    return total;
}

size_t TKsRestoreRoots::CountWithVersions() const
{
    return static_cast<size_t>(
        std::count_if(FRoots.begin(), FRoots.end(), [](const auto& Root) { return !Root->Versions.empty(); }));
}

// Like the setters below, this reaches only the roots present now. FillFromRoots starts from fresh
// roots with default values, so these calls belong after it.
void TKsRestoreRoots::SetAttributeFlags(uint8_t Value)
{
    for (auto& root : FRoots) {
        root->AttributeFlags = Value;
    }
}

void TKsRestoreRoots::SetAsOfDate(TDateTime Value)
{
    for (auto& root : FRoots) {
        root->AsOfDate = Value;
    }
}

void TKsRestoreRoots::SetOverwrite(bool Value)
{
    for (auto& root : FRoots) {
        root->Overwrite = Value;
    }
}

void TKsRestoreRoots::SetUseArchiveBit(bool Value)
{
    for (auto& root : FRoots) {
        root->UseArchiveBit = Value;
    }
}

void TKsRestoreRoots::SetUseAsOfDate(bool Value)
{
    for (auto& root : FRoots) {
        root->UseAsOfDate = Value;
    }
}

void TKsRestoreRoots::SetGetPV(uint8_t Value)
{
    for (auto& root : FRoots) {
        root->GetPV = Value;
    }
}

// Quotes only switch the meaning of "|" and may open in mid-piece: the text *.doc| "a|b"c||x gives
// *.doc, a|bc and x. Blanks inside or after a piece stay part of it, and an unclosed quote runs to
// the end of the text.
std::vector<std::string> SplitPatternList(const std::string& Text)
{
    std::vector<std::string> patterns;
    size_t position = 0;
    while (position <= Text.size()) {
        while (position < Text.size() && Text[position] == ' ') {
            ++position;
        }
        std::string piece;
        bool quoted = false;
        for (; position < Text.size(); ++position) {
            const char c = Text[position];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '|' && !quoted) {
                break;
            } else {
                piece += c;
            }
        }
        if (!piece.empty()) {
            patterns.push_back(std::move(piece));
        }
        // At the end of the text this step moves position beyond the size, which is what ends the
        // outer loop; a text ending in "|" gets one more pass, whose empty piece is dropped.
        ++position; // past the "|"
    }
    return patterns;
}
