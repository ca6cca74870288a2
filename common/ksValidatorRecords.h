#pragma once
// Validator (file filter), filter string and backup program records and the keys of the
// commands that list, change and delete them. Gateway codecs; see ksBackupRecords.h for the
// server and gateway sides of each command.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ksGatewayStack.h"

#pragma pack(push, 1)

// One validator: a filter of the client's settings.
struct TKsValidatorStruct {
    int64_t ID;
    uint8_t Class; // validator class of the client's filter settings
    char AlgoName[32];
    bool IsWeak;
    uint8_t Behaviour;
    int64_t BackupID; // or 0
    int64_t RootID;   // or 0
};
static_assert(sizeof(TKsValidatorStruct) == 59);
static_assert(offsetof(TKsValidatorStruct, Class) == 8);
static_assert(offsetof(TKsValidatorStruct, AlgoName) == 9);
static_assert(offsetof(TKsValidatorStruct, IsWeak) == 41);
static_assert(offsetof(TKsValidatorStruct, Behaviour) == 42);
static_assert(offsetof(TKsValidatorStruct, BackupID) == 43);
static_assert(offsetof(TKsValidatorStruct, RootID) == 51);

// One filter string of a validator.
struct TKsValidatorFilterStruct {
    int64_t ID;
    int64_t ValidatorID;
    char FilterString[64];
    uint8_t Criteria;
};
static_assert(sizeof(TKsValidatorFilterStruct) == 81);
static_assert(offsetof(TKsValidatorFilterStruct, ValidatorID) == 8);
static_assert(offsetof(TKsValidatorFilterStruct, FilterString) == 16);
static_assert(offsetof(TKsValidatorFilterStruct, Criteria) == 80);

// One program the client runs around a backup.
struct TKsBackupProgramStruct {
    int64_t ID;
    int64_t BackupID;
    char PathName[512];
    char Parameters[512];
    uint32_t Options;
    uint32_t Class;
    uint32_t ReturnCode; // expected return code
    uint8_t OrderID;     // position among the programs of the backup
};
static_assert(sizeof(TKsBackupProgramStruct) == 1053);
static_assert(offsetof(TKsBackupProgramStruct, BackupID) == 8);
static_assert(offsetof(TKsBackupProgramStruct, PathName) == 16);
static_assert(offsetof(TKsBackupProgramStruct, Parameters) == 528);
static_assert(offsetof(TKsBackupProgramStruct, Options) == 1040);
static_assert(offsetof(TKsBackupProgramStruct, Class) == 1044);
static_assert(offsetof(TKsBackupProgramStruct, ReturnCode) == 1048);
static_assert(offsetof(TKsBackupProgramStruct, OrderID) == 1052);

#pragma pack(pop)

using TKsValidatorStructs = std::vector<TKsValidatorStruct>;
using TKsValidatorFilterStructs = std::vector<TKsValidatorFilterStruct>;
using TKsBackupProgramStructs = std::vector<TKsBackupProgramStruct>;

namespace TKsGatewayStack {

// Every key of the three records is required on reading.
const TKsRecordFields<TKsValidatorStruct>& ValidatorFields();
const TKsRecordFields<TKsValidatorFilterStruct>& ValidatorFilterFields();
const TKsRecordFields<TKsBackupProgramStruct>& BackupProgramFields();

void EncodeValidatorStruct(const TKsValidatorStruct& Validator, TKsMessage& Message, int32_t Index);
void DecodeValidatorStruct(const TKsMessage& Message, int32_t Index, TKsValidatorStruct& Validator);
void EncodeValidatorFilterStruct(const TKsValidatorFilterStruct& Filter, TKsMessage& Message, int32_t Index);
void DecodeValidatorFilterStruct(const TKsMessage& Message, int32_t Index, TKsValidatorFilterStruct& Filter);
void EncodeBackupProgramStruct(const TKsBackupProgramStruct& Program, TKsMessage& Message, int32_t Index);
void DecodeBackupProgramStruct(const TKsMessage& Message, int32_t Index, TKsBackupProgramStruct& Program);

void ReadGetValidatorsListRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetValidatorsListResponse(TKsConnection& Handler, const TKsValidatorStructs& Validators);
void ReadUpdateValidatorRequest(TKsConnection& Handler, TKsValidatorStruct& Validator);
void WriteUpdateValidatorResponse(TKsConnection& Handler, int64_t ValidatorID);
void ReadDeleteValidatorRequest(TKsConnection& Handler, int64_t& ValidatorID);
void ReadGetValidatorsFiltersListRequest(TKsConnection& Handler, int64_t& ValidatorID);
void WriteGetValidatorsFiltersListResponse(TKsConnection& Handler, const TKsValidatorFilterStructs& Filters);
void ReadUpdateFilterRequest(TKsConnection& Handler, TKsValidatorFilterStruct& Filter);
void WriteUpdateFilterResponse(TKsConnection& Handler, int64_t FilterID);
void ReadDeleteValidatorFilterRequest(TKsConnection& Handler, int64_t& FilterID);
void ReadGetBackupProgramsListRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupProgramsListResponse(TKsConnection& Handler, const TKsBackupProgramStructs& Programs);
void ReadUpdateBackupProgramRequest(TKsConnection& Handler, TKsBackupProgramStruct& Program);
// The reply key is ID.
void WriteUpdateBackupProgramResponse(TKsConnection& Handler, int64_t ProgramID);
void ReadDeleteBackupProgramRequest(TKsConnection& Handler, int64_t& ProgramID);

// Gateway side.
void ReadGetValidatorsListResponse(TKsConnection& Handler, TKsValidatorStructs& Validators);
void ReadGetValidatorsFiltersListResponse(TKsConnection& Handler, TKsValidatorFilterStructs& Filters);
void ReadGetBackupProgramsListResponse(TKsConnection& Handler, TKsBackupProgramStructs& Programs);
// The identifiers of created or changed objects: ValidatorID, FilterID, ID.
int64_t ReadUpdateValidatorResponse(TKsConnection& Handler);
int64_t ReadUpdateFilterResponse(TKsConnection& Handler);
int64_t ReadUpdateBackupProgramResponse(TKsConnection& Handler);

void WriteGetValidatorsListRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID);
void WriteGetValidatorsFiltersListRequest(TKsConnection& Handler, int64_t SessionID, int64_t ValidatorID);
void WriteUpdateValidatorRequest(TKsConnection& Handler, int64_t SessionID, const TKsValidatorStruct& Validator);
void WriteUpdateFilterRequest(TKsConnection& Handler, int64_t SessionID, const TKsValidatorFilterStruct& Filter);
void WriteDeleteValidatorRequest(TKsConnection& Handler, int64_t SessionID, int64_t ValidatorID);
void WriteDeleteValidatorFilterRequest(TKsConnection& Handler, int64_t SessionID, int64_t FilterID);
void WriteGetBackupProgramsListRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID);
void WriteUpdateBackupProgramRequest(TKsConnection& Handler, int64_t SessionID, const TKsBackupProgramStruct& Program);
void WriteDeleteBackupProgramRequest(TKsConnection& Handler, int64_t SessionID, int64_t ProgramID);

} // namespace TKsGatewayStack
