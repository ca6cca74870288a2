#pragma once
// Records of events and history: the pending events the server keeps for a user until the
// user's client fetches them, and the finished operations of a user.
//
// Flat packed records whose field order, widths and sizes are an interface (see the asserts).

#include <cstddef>
#include <cstdint>
#include <vector>

#pragma pack(push, 1)
// One event waiting for a user.
struct TKsPendingEventStruct {
    int64_t EventID;
    int64_t UserID;
    int64_t BackupID;
    uint8_t Operation;
    uint8_t Options;
};

// One finished operation. Dates are local-clock seconds since 1970.
struct TKsActionsHistoryStruct {
    int64_t ActionID;
    int64_t BackupID;
    char BackupName[64];
    int64_t UserID; // who ran it
    uint8_t ActionClass; // its transaction kind
    int64_t StartDate;
    int64_t EndDate; // when it was validated
    int32_t Options;
    int32_t TransactionEnd; // how it ended
    int64_t Deleted;   // items deleted
    int64_t Updated;   // items updated
    int64_t Erroneous; // items in error
};
#pragma pack(pop)

static_assert(sizeof(TKsPendingEventStruct) == 26);
static_assert(offsetof(TKsPendingEventStruct, EventID) == 0);
static_assert(offsetof(TKsPendingEventStruct, UserID) == 8);
static_assert(offsetof(TKsPendingEventStruct, BackupID) == 16);
static_assert(offsetof(TKsPendingEventStruct, Operation) == 24);
static_assert(offsetof(TKsPendingEventStruct, Options) == 25);

static_assert(sizeof(TKsActionsHistoryStruct) == 137);
static_assert(offsetof(TKsActionsHistoryStruct, ActionID) == 0);
static_assert(offsetof(TKsActionsHistoryStruct, BackupID) == 8);
static_assert(offsetof(TKsActionsHistoryStruct, BackupName) == 16);
static_assert(offsetof(TKsActionsHistoryStruct, UserID) == 80);
static_assert(offsetof(TKsActionsHistoryStruct, ActionClass) == 88);
static_assert(offsetof(TKsActionsHistoryStruct, StartDate) == 89);
static_assert(offsetof(TKsActionsHistoryStruct, EndDate) == 97);
static_assert(offsetof(TKsActionsHistoryStruct, Options) == 105);
static_assert(offsetof(TKsActionsHistoryStruct, TransactionEnd) == 109);
static_assert(offsetof(TKsActionsHistoryStruct, Deleted) == 113);
static_assert(offsetof(TKsActionsHistoryStruct, Updated) == 121);
static_assert(offsetof(TKsActionsHistoryStruct, Erroneous) == 129);

using TKsPendingEventStructs = std::vector<TKsPendingEventStruct>;
using TKsActionsHistoryStructs = std::vector<TKsActionsHistoryStruct>;
