#pragma once
// Requests left on the server for one user and one of its backups (an operation and its
// option bits) until a client of that user fetches them. They live in memory only and do
// not survive a restart; ids start at 1 with every server object.
//
// Every operation holds the list's lock for its whole run, so an event fetched with removal
// is returned to one caller only.

#include <cstdint>
#include <mutex>
#include <vector>

#include "ksEventRecords.h"
#include "ksMutex.h"

// The most events one user may have waiting.
inline constexpr int32_t kKsMaxPendingEventsPerUser = 255;

// Ids that Register answers instead of a new event's.
inline constexpr int64_t kKsPendingEventDuplicate = -1;
inline constexpr int64_t kKsPendingEventsFull = -2;

struct TKsPendingEvent {
    int64_t EventId = 0;
    uint8_t Operation = 0;
    uint8_t Options = 0;
    int64_t UserId = -1;
    int64_t BackupId = -1;
};

class TKsPendingEventsList {
public:
    // A new event with the next id, appended; Created true and the id. When MaxPerUser is
    // not negative and the user already has that many events waiting: Created false and
    // kKsPendingEventsFull (the count and the addition are one step, so concurrent
    // registrations cannot pass it). Then, when the user already has an event of that backup
    // and operation waiting (options do not count): Created false and
    // kKsPendingEventDuplicate.
    int64_t Register(uint8_t Operation, uint8_t Options, int64_t UserId, int64_t BackupId, bool& Created,
                     int32_t MaxPerUser = -1);
    // The user's events, newest first; with RemoveFetched they leave the list.
    void GetForUser(bool RemoveFetched, TKsPendingEventStructs& Events, int64_t UserId);
    // Removes the event; when UserId is not -1 the event must be that user's. False when no
    // such event.
    bool Unregister(int64_t EventId, int64_t UserId);
    int32_t CountForUser(int64_t UserId);
    int32_t Count();

private:
    int64_t NextId() KS_REQUIRES(FLock); // lock held
    int32_t CountForUserNoLock(int64_t UserId) const KS_REQUIRES(FLock);

    TKsMutex FLock;                                            // guards FEvents and FLastId
    std::vector<TKsPendingEvent> FEvents KS_GUARDED_BY(FLock); // ascending ids
    int64_t FLastId KS_GUARDED_BY(FLock) = 0;
};
