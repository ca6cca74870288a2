#include "ksReportEvents.h"

#include <stdexcept>

#include "ksText.h"

bool TKsReportEvents::FindCode(int32_t Code, int& Index) const
{
    int low = 0;
    int high = Count() - 1;
    while (low <= high) {
        const int middle = (low + high) / 2;
        const int32_t probed = FItems[static_cast<size_t>(middle)].Code;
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
    if (!FindCode(Code, Index)) {
        Index = -1;
        return nullptr;
    }
    while (Index > 0 && FItems[static_cast<size_t>(Index - 1)].Code == Code) {
        --Index;
    }
    return &FItems[static_cast<size_t>(Index)];
}

const TKsReportEvent* TKsReportEvents::FindNext(const TKsReportEvent& Event, int& Index) const
{
    if (Index == -1 && FindFirst(Event.Code, Index) == nullptr) {
        return nullptr;
    }
    const int next = Index + 1;
    if (Index >= 0 && next < Count() && FItems[static_cast<size_t>(next)].Code == Event.Code) {
        Index = next;
        return &FItems[static_cast<size_t>(next)];
    }
    Index = -1;
    return nullptr;
}

void TKsReportEvents::Insert(int Index, TKsReportEvent Event)
{
    if (Index < 0 || Index > Count()) {
        throw std::out_of_range(Format("report event index %d out of range (count %d)", Index, Count()));
    }
    FItems.insert(FItems.begin() + Index, std::move(Event));
}

void TKsReportEvents::Remove(int Index)
{
    if (Index < 0 || Index >= Count()) {
        throw std::out_of_range(Format("report event index %d out of range (count %d)", Index, Count()));
    }
    FItems.erase(FItems.begin() + Index);
}

TKsReportEvents TKsReportEvents::SelectRoot(int64_t RootId) const
{
    TKsReportEvents selection;
    for (const TKsReportEvent& event : FItems) {
        if (event.RootId == RootId) {
            selection.FItems.push_back(event);
        }
    }
    return selection;
}
