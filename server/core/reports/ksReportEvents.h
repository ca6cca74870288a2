#pragma once
// The numbered facts an operation report is built from, and their list, kept in ascending
// order of code.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

// Codes of the report events. 1 to 30 come from the client, 100 to 108 are the per-root
// counters, 200 to 215 server events, 300 to 307 per-file errors.
namespace KsReportCode {
inline constexpr int32_t UserName = 1;
inline constexpr int32_t ComputerName = 2;
inline constexpr int32_t OSVersion = 3;
inline constexpr int32_t KernelVersion = 4;
inline constexpr int32_t RootNotFound = 5;
inline constexpr int32_t LockedFile = 6;
inline constexpr int32_t PreProgramsSucceeded = 7;
inline constexpr int32_t PreProgramsFailed = 8;
inline constexpr int32_t PostProgramsSucceeded = 9;
inline constexpr int32_t PostProgramsFailed = 10;
inline constexpr int32_t PreProgram = 11;
inline constexpr int32_t PostProgram = 12;
inline constexpr int32_t ExcludedFromSnapSet = 13;
inline constexpr int32_t ExcludedByFilters = 14;
inline constexpr int32_t LocalDeletedFile = 15;
inline constexpr int32_t DownloadedFileContent = 16;
inline constexpr int32_t ClientEvent17 = 17;
inline constexpr int32_t DownloadedFileMetadata = 18;
inline constexpr int32_t VssSubsystemError = 19;
inline constexpr int32_t VssOpenSnapshotError = 20;
inline constexpr int32_t VssCloseSnapshotError = 21;
inline constexpr int32_t VssDriveNotInSnapshot = 22;
inline constexpr int32_t OperationCanceledByUser = 23;
// A file not restored because its stored copy failed the client's hash check (full path).
// The client follows it with a LockedFile event of the same path, which is then not counted
// again.
inline constexpr int32_t DamagedStoredFile = 24;
// A file not restored because its stored copy, which arrived as stored, could not be decoded
// (full path): most often a pass phrase other than the one it was stored with. Followed by a
// LockedFile event of the same path, as DamagedStoredFile is.
inline constexpr int32_t UndecodableFile = 25;
// A file a restore as of a date left out: it existed then, but its version of that date is no
// longer kept (its path within the root). Not an error: the rest of the run is whole.
inline constexpr int32_t NotKeptAtDateFile = 26;
// The kernel gave the run up, and why (its text): the list of a root's stored versions refused or
// lost; or, recorded by the server for it, a clear or a restore of a backup that never ran. An
// error of the operation, which no server refusal caused.
inline constexpr int32_t RunGivenUp = 27;
// The folder a restore wrote a root's files to, when not the one they were backed up from (its
// full path). The root's lists name files by their path within the root wherever they went.
inline constexpr int32_t RestoredTo = 28;
// An empty file a backup left out because its options do not include empty files (full path,
// as ExcludedByFilters). Not an error, and listed apart from what the user's filters excluded.
inline constexpr int32_t EmptyFileLeftOut = 29;
// A file of a backup not stored because its name (or a folder's above it) holds a TAB, a CR or
// a LF (its path within the root). Its text is the name as reports show it already
// (NameForReport), since the name itself cannot travel. The client follows it with a LockedFile
// event of the same text, which is then not counted again.
inline constexpr int32_t UnstorableNameFile = 30;

inline constexpr int32_t CountExcludedFromSnapSet = 100;
inline constexpr int32_t CountExcludedByFilters = 101;
inline constexpr int32_t CountLocalDeleted = 102;
inline constexpr int32_t CountServerDeleted = 103;
inline constexpr int32_t CountDownloadedContent = 104;
inline constexpr int32_t CountLocalUpdated = 105;
inline constexpr int32_t CountUploadedContent = 106;
inline constexpr int32_t CountUploadedMetadata = 107;
inline constexpr int32_t CountErrorsFile = 108;

inline constexpr int32_t SessionStart = 200;
inline constexpr int32_t SessionEnd = 201;
inline constexpr int32_t TransactionStart = 202;
inline constexpr int32_t OperationEnd = 203;
inline constexpr int32_t RootStart = 204;
inline constexpr int32_t RootEnd = 205;
inline constexpr int32_t UpdatedFileContent = 206;
inline constexpr int32_t UpdatedFileMetadata = 207;
inline constexpr int32_t ServerDeletedFile = 208;
inline constexpr int32_t OpenStorageError = 209;
inline constexpr int32_t OpenBackupError = 210;
inline constexpr int32_t CloseBackupError = 211;
inline constexpr int32_t CloseStorageError = 212;
// The server refused to start the operation: its error text and code, "text (code)".
inline constexpr int32_t OperationRefused = 213;
// The operation never ended: the server stopped under it; the reason, recorded at its next start.
inline constexpr int32_t OperationInterrupted = 214;
// A file stored again, though it had not changed, because its stored copy was found damaged
// or missing (its path within the root). Not an error: the run mended it.
inline constexpr int32_t StoredAgainFile = 215;
// A restore as of a date: the event's time is that date, on the client's clock as the client
// asked for its root's versions (no text). Not an error.
inline constexpr int32_t RestoredAsOf = 216;
// The storage account of the run's backup said it is full (its name): the run stores no more
// files, and those it could not store are listed as StreamStoreError.
inline constexpr int32_t StorageFull = 217;

inline constexpr int32_t IncomingStreamError = 300;
inline constexpr int32_t IncomingStreamNotValidated = 301;
inline constexpr int32_t StreamCanceledWithError = 302;
inline constexpr int32_t StorageFileUnavailable = 303;
inline constexpr int32_t ErroneousErasedFile = 304;
inline constexpr int32_t StreamReadError = 305;
inline constexpr int32_t StreamWriteError = 306;
inline constexpr int32_t StorageClearError = 307;
// A file whose content could not be written into the storage because the storage is full (its
// path within the root): a block that found no room, or a file of the run after that.
inline constexpr int32_t StreamStoreError = 308;
} // namespace KsReportCode

// One event. Time is in seconds since 1970-01-01 00:00 of the session's client clock;
// RootId is the catalog id of the root it belongs to, -1 for none.
struct TKsReportEvent {
    int32_t Code = 0;
    std::string Text;
    int64_t Time = 0;
    int64_t RootId = -1;

    TKsReportEvent() = default;
    TKsReportEvent(int32_t ACode, int64_t ARootId, int64_t ATime, std::string AText)
        : Code(ACode), Text(std::move(AText)), Time(ATime), RootId(ARootId)
    {
    }
};

// The events of one report in ascending order of Code; events of one code stay in the order
// their insertions give (see Insert). Not thread-safe: the report manager guards it.
//
// A run adds an event per file, mostly in the middle of its code's events (where FindCode
// probes), so the list's order is kept in chunks of at most a thousand event numbers, found by
// a tree of their counts, and the events themselves stay where they were added: an insertion
// moves a chunk's numbers at most, never the events before it; the runs of the codes are
// counted apart. Finding, inserting and removing an event cost the same however many events
// the list holds, to the logarithm of its chunks; reading them in order costs nothing more
// per event.
class TKsReportEvents {
public:
    int Count() const { return FCount; }
    bool Empty() const { return FCount == 0; }
    // Index must lie in [0, Count). The reference lasts until the next change of the list.
    const TKsReportEvent& GetEvent(int Index) const;

    // The number of events of Code.
    int CountOf(int32_t Code) const
    {
        const TCodeRun* run = RunOf(Code);
        return run ? run->Count : 0;
    }

    // Binary search over the codes: on a hit, Index is the probed position holding the code
    // (any event of that code) and the result true; otherwise Index is where the code would
    // keep the order, and the result false.
    bool FindCode(int32_t Code, int& Index) const;
    // The first event of the code in list order and its index; nullptr and -1 when absent.
    const TKsReportEvent* FindFirst(int32_t Code, int& Index) const;
    // The event after Event's position when it has the same code (Index -1 starts at the
    // code's first event); nullptr and Index -1 when there is none. FindFirst followed by
    // FindNext visits every event of a code in list order.
    const TKsReportEvent* FindNext(const TKsReportEvent& Event, int& Index) const;

    // Inserts at Index (0 <= Index <= Count, else std::out_of_range), which must keep the code
    // order: within or at either end of the code's events, or where FindCode places an absent
    // code (else std::invalid_argument).
    void Insert(int Index, TKsReportEvent Event);
    // Removes the event at Index (0 <= Index < Count).
    void Remove(int Index);
    // Appends; the same rule as Insert (used to copy an ordered selection).
    void Append(TKsReportEvent Event) { Insert(Count(), std::move(Event)); }
    void Clear();

    // Whether an event of Code and RootId has Text, without regard to letter case
    // (Latin1UpperCase). The first question about a code indexes its events; the list keeps
    // that index up to date from then on, so each later question costs the same however many
    // events the code has.
    bool HoldsText(int32_t Code, int64_t RootId, const std::string& Text);

    // Visits every event in list order.
    template <typename TVisit>
    void ForEach(TVisit&& Visit) const
    {
        VisitRange(0, Count(), Visit);
    }
    // Visits the events of Code in list order.
    template <typename TVisit>
    void ForEachOfCode(int32_t Code, TVisit&& Visit) const
    {
        if (const TCodeRun* run = RunOf(Code)) {
            VisitRange(run->First, run->First + run->Count, Visit);
        }
    }

    // The events whose RootId equals RootId, in list order.
    TKsReportEvents SelectRoot(int64_t RootId) const;

private:
    // The events of one code: positions [First, First + Count) of the list; never empty.
    struct TCodeRun {
        int32_t Code = 0;
        int First = 0;
        int Count = 0;
    };
    // The key of an indexed event: its code, its root and its upper-cased text.
    struct TFoldedKey {
        int32_t Code = 0;
        int64_t RootId = -1;
        std::string Text;
        bool operator==(const TFoldedKey&) const = default;
    };
    struct TFoldedHash {
        size_t operator()(const TFoldedKey& Key) const;
    };
    // A chunk holding a list position, and the position's place in it.
    struct TPlace {
        size_t Chunk = 0;
        size_t Offset = 0;
    };

    // The place of Index (0 <= Index < Count; Count itself: after the last chunk's end).
    TPlace PlaceOf(int Index) const;
    // The count tree over the chunks' sizes made anew (after a chunk is added or dropped).
    void RecountChunks();
    const TKsReportEvent& EventAt(int Index) const;
    const TCodeRun* RunOf(int32_t Code) const;
    // The code of the event at Index (0 <= Index < Count).
    int32_t CodeAt(int Index) const;
    bool Indexed(int32_t Code) const;
    static TFoldedKey FoldedKey(const TKsReportEvent& Event);

    // Visits the events at [First, Last) in list order.
    template <typename TVisit>
    void VisitRange(int First, int Last, TVisit& Visit) const
    {
        if (First >= Last) {
            return;
        }
        TPlace place = PlaceOf(First);
        for (int position = First; position < Last; ++position) {
            while (place.Offset == FChunks[place.Chunk].size()) {
                ++place.Chunk;
                place.Offset = 0;
            }
            Visit(FEvents[static_cast<size_t>(FChunks[place.Chunk][place.Offset++])]);
        }
    }

    std::deque<TKsReportEvent> FEvents;      // in the order added; removed ones emptied
    std::vector<int32_t> FFreeEvents;        // places of removed events, taken again first
    std::vector<std::vector<int32_t>> FChunks; // the list's order: places in FEvents; none empty
    std::vector<int> FChunkTree;             // Fenwick tree of the chunks' sizes, from 1
    int FCount = 0;
    std::vector<TCodeRun> FRuns;             // ascending codes, a few dozen at most
    std::vector<int32_t> FIndexedCodes;      // codes whose texts HoldsText indexed
    std::unordered_map<TFoldedKey, int, TFoldedHash> FFolded; // events per key of the indexed codes
};
