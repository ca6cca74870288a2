#pragma once
// Validator (file filter), filter string and backup program records and the keys of the
// commands that list, change and delete them. Gateway codecs; see ksBackupRecords.h for the
// server and gateway sides of each command.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ksGatewayRecords.h"
#include "ksGatewayStack.h"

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
// The three Update readers: LongText, when given, receives the first text the server stores (the
// algorithm's name, the filter string, the program's path and parameters) that is longer than
// the record keeps (KsFirstLongText).
void ReadUpdateValidatorRequest(TKsConnection& Handler, TKsValidatorStruct& Validator,
                                TKsLongText* LongText = nullptr);
void WriteUpdateValidatorResponse(TKsConnection& Handler, int64_t ValidatorID);
void ReadDeleteValidatorRequest(TKsConnection& Handler, int64_t& ValidatorID);
void ReadGetValidatorsFiltersListRequest(TKsConnection& Handler, int64_t& ValidatorID);
void WriteGetValidatorsFiltersListResponse(TKsConnection& Handler, const TKsValidatorFilterStructs& Filters);
void ReadUpdateFilterRequest(TKsConnection& Handler, TKsValidatorFilterStruct& Filter,
                             TKsLongText* LongText = nullptr);
void WriteUpdateFilterResponse(TKsConnection& Handler, int64_t FilterID);
void ReadDeleteValidatorFilterRequest(TKsConnection& Handler, int64_t& FilterID);
void ReadGetBackupProgramsListRequest(TKsConnection& Handler, int64_t& BackupID);
void WriteGetBackupProgramsListResponse(TKsConnection& Handler, const TKsBackupProgramStructs& Programs);
void ReadUpdateBackupProgramRequest(TKsConnection& Handler, TKsBackupProgramStruct& Program,
                                    TKsLongText* LongText = nullptr);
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
