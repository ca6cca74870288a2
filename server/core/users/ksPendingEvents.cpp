/*
 * Keeps the pending events of all users in one vector, under one lock. Ids are handed out in
 * rising order and events are appended, so the vector stays sorted by id; Unregister's binary
 * search depends on that. Register refuses a user at his limit or a repeated request, and
 * GetForUser copies a user's events out and can remove them in the same step.
 */
#include "ksPendingEvents.h"

#include <algorithm>

int64_t TKsPendingEventsList::NextId()
{
    // The caller holds the lock, which keeps ids unique and in the order of insertion.
    return ++FLastId;
}

int32_t TKsPendingEventsList::CountForUserNoLock(int64_t UserId) const
{
    return static_cast<int32_t>(std::count_if(
        FEvents.begin(), FEvents.end(), [UserId](const TKsPendingEvent& Event) { return Event.UserId == UserId; }));
}

int64_t TKsPendingEventsList::Register(uint8_t Operation, uint8_t Options, int64_t UserId, int64_t BackupId,
                                       bool& Created, int32_t MaxPerUser)
{
    TKsMutexLock guard(FLock);
    Created = false;
    // A negative limit means none, and 0 refuses every event. This comes before the duplicate
    // test, so a user at his limit gets the full code even for a repeated request.
    if (MaxPerUser >= 0 && CountForUserNoLock(UserId) >= MaxPerUser) {
        return kKsPendingEventsFull;
    }
    for (const TKsPendingEvent& event : FEvents) {
        // Options are not compared: a repeat with other options is a duplicate, and the first
        // event keeps its own.
        if (event.UserId == UserId && event.BackupId == BackupId && event.Operation == Operation) {
            return kKsPendingEventDuplicate;
        }
    }
    TKsPendingEvent event;
    event.EventId = NextId();
    event.Operation = Operation;
    event.Options = Options;
    event.UserId = UserId;
    event.BackupId = BackupId;
    FEvents.push_back(event);
    Created = true;
    return event.EventId;
}

void TKsPendingEventsList::GetForUser(bool RemoveFetched, TKsPendingEventStructs& Events, int64_t UserId)
{
    TKsMutexLock guard(FLock);
    Events.clear();
    // Walked backwards, so the newest event comes first.
    for (auto it = FEvents.rbegin(); it != FEvents.rend(); ++it) {
        if (it->UserId != UserId) {
            continue;
        }
        TKsPendingEventStruct record{};
        record.EventID = it->EventId;
        record.UserID = it->UserId;
        record.BackupID = it->BackupId;
        record.Operation = it->Operation;
        record.Options = it->Options;
        Events.push_back(record);
    }
    if (RemoveFetched) {
        // Still under the same lock, so no event registered meanwhile is removed without having
        // been returned.
        std::erase_if(FEvents, [UserId](const TKsPendingEvent& Event) { return Event.UserId == UserId; });
    }
}

bool TKsPendingEventsList::Unregister(int64_t EventId, int64_t UserId)
{
    TKsMutexLock guard(FLock);
    const auto position = std::lower_bound(FEvents.begin(), FEvents.end(), EventId,
                                           [](const TKsPendingEvent& Event, int64_t Id) { return Event.EventId < Id; });
    if (position == FEvents.end() || position->EventId != EventId) {
        return false;
    }
    // -1 lets the caller remove anyone's event. Another user's event gives the same false as an
    // unknown id.
    if (UserId != -1 && position->UserId != UserId) {
        return false;
    }
    FEvents.erase(position);
    return true;
}

int32_t TKsPendingEventsList::CountForUser(int64_t UserId)
{
    TKsMutexLock guard(FLock);
    return CountForUserNoLock(UserId);
}

int32_t TKsPendingEventsList::Count()
{
    TKsMutexLock guard(FLock);
    return static_cast<int32_t>(FEvents.size());
}
