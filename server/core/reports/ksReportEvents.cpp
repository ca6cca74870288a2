#include "ksReportEvents.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "ksText.h"

const TKsReportEvent& TKsReportEvents::GetEvent(int Index) const
{
    if (Index < 0 || Index >= Count()) {
        throw std::out_of_range(Format("report event index %d out of range (count %d)", Index, Count()));
    }
    return FNodes[static_cast<size_t>(NodeAt(Index))].Event;
}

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
    return &FNodes[static_cast<size_t>(NodeAt(Index))].Event;
}

const TKsReportEvent* TKsReportEvents::FindNext(const TKsReportEvent& Event, int& Index) const
{
    if (Index == -1 && FindFirst(Event.Code, Index) == nullptr) {
        return nullptr;
    }
    const int next = Index + 1;
    if (Index >= 0 && next < Count() && CodeAt(next) == Event.Code) {
        Index = next;
        return &FNodes[static_cast<size_t>(NodeAt(next))].Event;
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
    const int first = present ? run->First : (run != FRuns.end() ? run->First : Count());
    const int last = present ? run->First + run->Count : first;
    if (Index < first || Index > last) {
        throw std::invalid_argument(Format("report event %d at index %d breaks the order of the codes (its place "
                                           "is %d to %d)",
                                           Event.Code, Index, first, last));
    }
    if (Indexed(Event.Code)) {
        ++FFolded[FoldedKey(Event)];
    }
    int32_t node = 0;
    if (FFreeNodes.empty()) {
        node = static_cast<int32_t>(FNodes.size());
        FNodes.emplace_back();
    } else {
        node = FFreeNodes.back();
        FFreeNodes.pop_back();
    }
    // xorshift32: priorities spread evenly keep the tree's depth logarithmic.
    FPriorityState ^= FPriorityState << 13;
    FPriorityState ^= FPriorityState >> 17;
    FPriorityState ^= FPriorityState << 5;
    TNode& added = FNodes[static_cast<size_t>(node)];
    added.Event = std::move(Event);
    added.Priority = FPriorityState;
    added.Size = 1;
    added.Left = -1;
    added.Right = -1;
    int32_t left = -1;
    int32_t right = -1;
    Split(FRoot, Index, left, right);
    FRoot = Merge(Merge(left, node), right);

    if (!present) {
        run = FRuns.insert(run, TCodeRun{added.Event.Code, first, 0});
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
    int32_t left = -1;
    int32_t middle = -1;
    int32_t right = -1;
    Split(FRoot, Index, left, right);
    Split(right, 1, middle, right);
    FRoot = Merge(left, right);
    TNode& removed = FNodes[static_cast<size_t>(middle)];
    const int32_t code = removed.Event.Code;
    if (Indexed(code)) {
        const auto counted = FFolded.find(FoldedKey(removed.Event));
        if (counted != FFolded.end() && --counted->second == 0) {
            FFolded.erase(counted);
        }
    }
    removed.Event = TKsReportEvent();
    FFreeNodes.push_back(middle);

    auto run = std::lower_bound(FRuns.begin(), FRuns.end(), code,
                                [](const TCodeRun& Run, int32_t Code) { return Run.Code < Code; });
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
    FNodes.clear();
    FFreeNodes.clear();
    FRoot = -1;
    FRuns.clear();
    FIndexedCodes.clear();
    FFolded.clear();
}

bool TKsReportEvents::HoldsText(int32_t Code, int64_t RootId, const std::string& Text)
{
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

void TKsReportEvents::Resize(int32_t Node)
{
    TNode& at = FNodes[static_cast<size_t>(Node)];
    at.Size = 1 + SizeOf(at.Left) + SizeOf(at.Right);
}

void TKsReportEvents::Split(int32_t Node, int Count, int32_t& Left, int32_t& Right)
{
    if (Node < 0) {
        Left = -1;
        Right = -1;
        return;
    }
    TNode& at = FNodes[static_cast<size_t>(Node)];
    const int before = SizeOf(at.Left);
    if (before < Count) {
        int32_t rest = -1;
        Split(at.Right, Count - before - 1, rest, Right);
        at.Right = rest;
        Left = Node;
    } else {
        int32_t rest = -1;
        Split(at.Left, Count, Left, rest);
        at.Left = rest;
        Right = Node;
    }
    Resize(Node);
}

int32_t TKsReportEvents::Merge(int32_t Left, int32_t Right)
{
    if (Left < 0) {
        return Right;
    }
    if (Right < 0) {
        return Left;
    }
    TNode& left = FNodes[static_cast<size_t>(Left)];
    TNode& right = FNodes[static_cast<size_t>(Right)];
    if (left.Priority >= right.Priority) {
        left.Right = Merge(left.Right, Right);
        Resize(Left);
        return Left;
    }
    right.Left = Merge(Left, right.Left);
    Resize(Right);
    return Right;
}

int32_t TKsReportEvents::NodeAt(int Index) const
{
    int32_t node = FRoot;
    for (;;) {
        const TNode& at = FNodes[static_cast<size_t>(node)];
        const int before = SizeOf(at.Left);
        if (Index < before) {
            node = at.Left;
        } else if (Index == before) {
            return node;
        } else {
            Index -= before + 1;
            node = at.Right;
        }
    }
}

const TKsReportEvents::TCodeRun* TKsReportEvents::RunOf(int32_t Code) const
{
    const auto run = std::lower_bound(FRuns.begin(), FRuns.end(), Code,
                                      [](const TCodeRun& Run, int32_t Code) { return Run.Code < Code; });
    return run != FRuns.end() && run->Code == Code ? &*run : nullptr;
}

int32_t TKsReportEvents::CodeAt(int Index) const
{
    const auto after = std::upper_bound(FRuns.begin(), FRuns.end(), Index,
                                        [](int Index, const TCodeRun& Run) { return Index < Run.First; });
    return std::prev(after)->Code;
}

bool TKsReportEvents::Indexed(int32_t Code) const
{
    return std::find(FIndexedCodes.begin(), FIndexedCodes.end(), Code) != FIndexedCodes.end();
}

TKsReportEvents::TFoldedKey TKsReportEvents::FoldedKey(const TKsReportEvent& Event) const
{
    return TFoldedKey{Event.Code, Event.RootId, Latin1UpperCase(Event.Text)};
}
