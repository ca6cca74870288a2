/*
 * Stores report events in reusable slots and keeps their list order separately, as slot numbers
 * spread over chunks. A position is turned into a slot by descending a tree of chunk sizes, while
 * code lookups go through a sorted table of runs, each giving a code's first position and count.
 * Insert and Remove must change the slots, chunks, tree, runs and the case-folded text counts
 * together, because the readers combine them without checking that they agree. The text counts
 * cover a code only after HoldsText has asked about it.
 */
#include "ksReportEvents.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "ksText.h"

namespace {

// The most event numbers a chunk holds before it is halved: an insertion moves at most these.
constexpr size_t kChunkLimit = 1024;

} // namespace

const TKsReportEvent& TKsReportEvents::GetEvent(int Index) const
{
    if (Index < 0 || Index >= Count()) {
        throw std::out_of_range(Format("report event index %d out of range (count %d)", Index, Count()));
    }
    return EventAt(Index);
}

// With codes 5, 5, 5, 9, 9, looking for 5 hits at the first probe and gives index 2, not the first
// event. Looking for 7 probes 2, then 3, and ends with low at 3, the place before the first 9.
bool TKsReportEvents::FindCode(int32_t Code, int& Index) const
{
    int low = 0;
    int high = Count() - 1;
    while (low <= high) {
        const int middle = (low + high) / 2;
        const int32_t probed = CodeAt(middle);
        if (probed < Code) {
            low = middle + 1;
        } else if (probed > Code) {
            high = middle - 1;
        } else {
            Index = middle;
            return true;
        }
    }
    Index = low;
    return false;
}

const TKsReportEvent* TKsReportEvents::FindFirst(int32_t Code, int& Index) const
{
    const TCodeRun* run = RunOf(Code);
    if (run == nullptr) {
        Index = -1;
        return nullptr;
    }
    Index = run->First;
    return &EventAt(Index);
}

// Only Event's code is read; the position comes from Index. An Index of -1 is first resolved to
// the code's first position, and the step then goes to the position after it.
const TKsReportEvent* TKsReportEvents::FindNext(const TKsReportEvent& Event, int& Index) const
{
    if (Index == -1 && FindFirst(Event.Code, Index) == nullptr) {
        return nullptr;
    }
    const int next = Index + 1;
    if (Index >= 0 && next < Count() && CodeAt(next) == Event.Code) {
        Index = next;
        return &EventAt(next);
    }
    Index = -1;
    return nullptr;
}

void TKsReportEvents::Insert(int Index, TKsReportEvent Event)
{
    if (Index < 0 || Index > Count()) {
        throw std::out_of_range(Format("report event index %d out of range (count %d)", Index, Count()));
    }
    auto run = std::lower_bound(FRuns.begin(), FRuns.end(), Event.Code,
                                [](const TCodeRun& Run, int32_t Code) { return Run.Code < Code; });
    const bool present = run != FRuns.end() && run->Code == Event.Code;
    // The positions that keep the order. With code 5 at 0 to 2 and code 9 at 3 to 4, another 5 may
    // go to 0 to 3, a 7 only to 3, and a 12 only to 5.
    const int first = present ? run->First : (run != FRuns.end() ? run->First : Count());
    const int last = present ? run->First + run->Count : first;
    if (Index < first || Index > last) {
        throw std::invalid_argument(Format("report event %d at index %d breaks the order of the codes (its place "
                                           "is %d to %d)",
                                           Event.Code, Index, first, last));
    }
    // Counted before Event is moved into its slot, since the key is built from its text.
    if (Indexed(Event.Code)) {
        ++FFolded[FoldedKey(Event)];
    }
    const int32_t code = Event.Code;
    int32_t slot = 0;
    if (FFreeEvents.empty()) {
        slot = static_cast<int32_t>(FEvents.size());
        FEvents.push_back(std::move(Event));
    } else {
        slot = FFreeEvents.back();
        FFreeEvents.pop_back();
        FEvents[static_cast<size_t>(slot)] = std::move(Event);
    }
    if (FChunks.empty()) {
        FChunks.emplace_back();
        RecountChunks();
    }
    TPlace place = PlaceOf(Index);
    // The end position lies past the last chunk, so an append goes to the end of that chunk
    // instead. This also covers the first insertion, into the single empty chunk just made.
    if (place.Chunk == FChunks.size()) {
        place.Chunk = FChunks.size() - 1;
        place.Offset = FChunks.back().size();
    }
    std::vector<int32_t>& chunk = FChunks[place.Chunk];
    chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(place.Offset), slot);
    ++FCount;
    if (chunk.size() > kChunkLimit) {
        // Halved: each half has room for as many insertions again before the next split.
        std::vector<int32_t> back(chunk.begin() + kChunkLimit / 2, chunk.end());
        chunk.resize(kChunkLimit / 2);
        FChunks.insert(FChunks.begin() + static_cast<std::ptrdiff_t>(place.Chunk) + 1, std::move(back));
        RecountChunks();
    } else {
        // Adding the lowest set bit leads to the next node whose sum covers this chunk: with eight
        // chunks, a change in the third updates nodes 3, 4 and 8.
        for (size_t node = place.Chunk + 1; node < FChunkTree.size(); node += node & (~node + 1)) {
            ++FChunkTree[node];
        }
    }

    // A new run starts with a count of 0 because the increment below counts the event for new and
    // existing runs alike.
    if (!present) {
        run = FRuns.insert(run, TCodeRun{code, first, 0});
    }
    ++run->Count;
    for (++run; run != FRuns.end(); ++run) {
        ++run->First;
    }
}

void TKsReportEvents::Remove(int Index)
{
    if (Index < 0 || Index >= Count()) {
        throw std::out_of_range(Format("report event index %d out of range (count %d)", Index, Count()));
    }
    const TPlace place = PlaceOf(Index);
    std::vector<int32_t>& chunk = FChunks[place.Chunk];
    const int32_t slot = chunk[place.Offset];
    chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(place.Offset));
    --FCount;
    if (chunk.empty()) {
        FChunks.erase(FChunks.begin() + static_cast<std::ptrdiff_t>(place.Chunk));
        RecountChunks();
    } else {
        for (size_t node = place.Chunk + 1; node < FChunkTree.size(); node += node & (~node + 1)) {
            --FChunkTree[node];
        }
    }
    TKsReportEvent& removed = FEvents[static_cast<size_t>(slot)];
    const int32_t code = removed.Code;
    // The key has to be taken while the slot still holds its text. A count that reaches zero is
    // erased because HoldsText tests only whether the key exists.
    if (Indexed(code)) {
        const auto counted = FFolded.find(FoldedKey(removed));
        if (counted != FFolded.end() && --counted->second == 0) {
            FFolded.erase(counted);
        }
    }
    removed = TKsReportEvent();
    FFreeEvents.push_back(slot);

    auto run = std::lower_bound(FRuns.begin(), FRuns.end(), code,
                                [](const TCodeRun& Run, int32_t Code) { return Run.Code < Code; });
    // Either branch leaves run at the first later code, whose positions all move down by one.
    if (--run->Count == 0) {
        run = FRuns.erase(run);
    } else {
        ++run;
    }
    for (; run != FRuns.end(); ++run) {
        --run->First;
    }
}

void TKsReportEvents::Clear()
{
    FEvents.clear();
    FFreeEvents.clear();
    FChunks.clear();
    FChunkTree.clear();
    FCount = 0;
    FRuns.clear();
    FIndexedCodes.clear();
    FFolded.clear();
}

bool TKsReportEvents::HoldsText(int32_t Code, int64_t RootId, const std::string& Text)
{
    // A code without events is answered without being indexed; its indexing waits for a question
    // asked when it has some.
    if (RunOf(Code) == nullptr) {
        return false;
    }
    if (!Indexed(Code)) {
        FIndexedCodes.push_back(Code);
        ForEachOfCode(Code, [this](const TKsReportEvent& Event) { ++FFolded[FoldedKey(Event)]; });
    }
    return FFolded.count(TFoldedKey{Code, RootId, Latin1UpperCase(Text)}) > 0;
}

TKsReportEvents TKsReportEvents::SelectRoot(int64_t RootId) const
{
    TKsReportEvents selection;
    ForEach([&](const TKsReportEvent& Event) {
        if (Event.RootId == RootId) {
            selection.Append(Event);
        }
    });
    return selection;
}

size_t TKsReportEvents::TFoldedHash::operator()(const TFoldedKey& Key) const
{
    const size_t text = std::hash<std::string>()(Key.Text);
    const size_t place = std::hash<int64_t>()(Key.RootId * 1000003 + Key.Code);
    return text ^ (place + 0x9E3779B97F4A7C15ull + (text << 6) + (text >> 2));
}

// With chunk sizes 512, 513 and 100, index 600 skips the step of two (1025 is too many), takes the
// step of one (512) and ends in the second chunk at offset 88. An index equal to a chunk's end
// falls at the start of the next.
TKsReportEvents::TPlace TKsReportEvents::PlaceOf(int Index) const
{
    // The Fenwick tree's descent: the most chunks whose sizes add up to Index at most.
    const size_t chunks = FChunks.size();
    size_t before = 0;
    int rest = Index;
    size_t step = 1;
    while (step * 2 <= chunks) {
        step *= 2;
    }
    for (; step > 0; step /= 2) {
        if (before + step <= chunks && FChunkTree[before + step] <= rest) {
            before += step;
            rest -= FChunkTree[before];
        }
    }
    return {before, static_cast<size_t>(rest)};
}

void TKsReportEvents::RecountChunks()
{
    FChunkTree.assign(FChunks.size() + 1, 0);
    // Each node passes its sum to its parent only once complete, as its children have lower
    // numbers, so one pass builds the tree.
    for (size_t node = 1; node < FChunkTree.size(); ++node) {
        FChunkTree[node] += static_cast<int>(FChunks[node - 1].size());
        const size_t parent = node + (node & (~node + 1));
        if (parent < FChunkTree.size()) {
            FChunkTree[parent] += FChunkTree[node];
        }
    }
}

const TKsReportEvent& TKsReportEvents::EventAt(int Index) const
{
    const TPlace place = PlaceOf(Index);
    return FEvents[static_cast<size_t>(FChunks[place.Chunk][place.Offset])];
}

const TKsReportEvents::TCodeRun* TKsReportEvents::RunOf(int32_t Code) const
{
    const auto run = std::lower_bound(FRuns.begin(), FRuns.end(), Code,
                                      [](const TCodeRun& Run, int32_t Code) { return Run.Code < Code; });
    return run != FRuns.end() && run->Code == Code ? &*run : nullptr;
}

int32_t TKsReportEvents::CodeAt(int Index) const
{
    // Finds the first run starting after Index; the one before it holds Index. This needs a valid
    // Index, since the first run starts at 0 and runs leave no gaps.
    const auto after = std::upper_bound(FRuns.begin(), FRuns.end(), Index,
                                        [](int Index, const TCodeRun& Run) { return Index < Run.First; });
    return std::prev(after)->Code;
}

bool TKsReportEvents::Indexed(int32_t Code) const
{
    return std::find(FIndexedCodes.begin(), FIndexedCodes.end(), Code) != FIndexedCodes.end();
}

// Must fold text exactly as HoldsText does, or stored events would not be found.
TKsReportEvents::TFoldedKey TKsReportEvents::FoldedKey(const TKsReportEvent& Event)
{
    return TFoldedKey{Event.Code, Event.RootId, Latin1UpperCase(Event.Text)};
}
