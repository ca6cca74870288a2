/*
 * Turns validators, their filters and backup programs into messages and back, for both ends of the
 * connection. Three field tables describe the records, and the same table serves the list replies,
 * the update requests and the readers of both, so the two directions stay in step. Commands that
 * need just one id use a single-key table instead. The server half reads a request and writes its
 * reply; the gateway half writes the request with a session id and reads the reply. Nothing but
 * the tables is kept between calls.
 */
#include "ksValidatorRecords.h"

#include "ksCommandCodec.h"

namespace {

// The unnamed namespace keeps these tables local, so another unit may define functions with the
// same names. A validator's own id travels as "ValidatorID" when it is sent alone, but as "ID"
// inside its record; filters and programs follow the same split, apart from the program reply
// below.
KS_SINGLE_KEY(BackupIDFields, int64_t, "BackupID", wtInt64)
KS_SINGLE_KEY(ValidatorIDFields, int64_t, "ValidatorID", wtInt64)
KS_SINGLE_KEY(FilterIDFields, int64_t, "FilterID", wtInt64)
KS_SINGLE_KEY(ProgramIDFields, int64_t, "ProgramID", wtInt64)
// The reply of UpdateBackupProgram names the program's id "ID".
KS_SINGLE_KEY(NewProgramIDFields, int64_t, "ID", wtInt64)

} // namespace

const TKsRecordFields<TKsValidatorStruct>& TKsGatewayStack::ValidatorFields()
{
    using R = TKsValidatorStruct;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The encoder, the decoder and the list functions all go through this table: a changed
    // key or wire type takes effect in both directions at once.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, ID, wtInt64),       KS_FIELD(R, Class, wtInteger),     KS_FIELD(R, AlgoName, wtText),
        KS_FIELD(R, IsWeak, wtBoolean), KS_FIELD(R, Behaviour, wtInteger), KS_FIELD(R, BackupID, wtInt64),
        KS_FIELD(R, RootID, wtInt64),
    };
    return fields;
}

// "ID" is the filter's own id here, and "ValidatorID" is a separate field. The key "ValidatorID"
// also appears alone in the request that lists filters, where it is the only value sent.
const TKsRecordFields<TKsValidatorFilterStruct>& TKsGatewayStack::ValidatorFilterFields()
{
    using R = TKsValidatorFilterStruct;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, ID, wtInt64),
        KS_FIELD(R, ValidatorID, wtInt64),
        KS_FIELD(R, FilterString, wtText),
        KS_FIELD(R, Criteria, wtInteger),
    };
    return fields;
}

// Class travels as wtCardinal here but as wtInteger in a validator record, so the two fields of
// that name are not interchangeable on the wire. OrderID is the one wtInteger among the numbers of
// this table; the ids are wtInt64.
const TKsRecordFields<TKsBackupProgramStruct>& TKsGatewayStack::BackupProgramFields()
{
    using R = TKsBackupProgramStruct;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, ID, wtInt64),
        KS_FIELD(R, BackupID, wtInt64),
        KS_FIELD(R, PathName, wtText),
        KS_FIELD(R, Parameters, wtText),
        KS_FIELD(R, Options, wtCardinal),
        KS_FIELD(R, Class, wtCardinal),
        KS_FIELD(R, ReturnCode, wtCardinal),
        KS_FIELD(R, OrderID, wtInteger),
    };
    return fields;
}

// ---- Records ------------------------------------------------------------------------------

void TKsGatewayStack::EncodeValidatorStruct(const TKsValidatorStruct& Validator, TKsMessage& Message, int32_t Index)
{
    EncodeRecord(ValidatorFields(), Validator, Message, Index);
}

void TKsGatewayStack::DecodeValidatorStruct(const TKsMessage& Message, int32_t Index, TKsValidatorStruct& Validator)
{
    // Starts from the defaults, so a field that decoding does not fill cannot keep a value the
    // caller's variable held before.
    Validator = {};
    DecodeRecord(ValidatorFields(), Message, Index, Validator);
}

void TKsGatewayStack::EncodeValidatorFilterStruct(const TKsValidatorFilterStruct& Filter, TKsMessage& Message,
                                                  int32_t Index)
{
    EncodeRecord(ValidatorFilterFields(), Filter, Message, Index);
}

void TKsGatewayStack::DecodeValidatorFilterStruct(const TKsMessage& Message, int32_t Index,
                                                  TKsValidatorFilterStruct& Filter)
{
    // Matters when one variable is reused for several indexes: without it, a value left unset for
    // index 1 could still be the one read for index 0.
    Filter = {};
    DecodeRecord(ValidatorFilterFields(), Message, Index, Filter);
}

void TKsGatewayStack::EncodeBackupProgramStruct(const TKsBackupProgramStruct& Program, TKsMessage& Message,
                                                int32_t Index)
{
    EncodeRecord(BackupProgramFields(), Program, Message, Index);
}

void TKsGatewayStack::DecodeBackupProgramStruct(const TKsMessage& Message, int32_t Index,
                                                TKsBackupProgramStruct& Program)
{
    // The old content is gone even if decoding then fails, so callers must not count on their
    // previous record surviving.
    Program = {};
    DecodeRecord(BackupProgramFields(), Message, Index, Program);
}

// ---- Commands -----------------------------------------------------------------------------

void TKsGatewayStack::ReadGetValidatorsListRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = KsReadSingleKeyRequest(Handler, BackupIDFields());
}

void TKsGatewayStack::WriteGetValidatorsListResponse(TKsConnection& Handler, const TKsValidatorStructs& Validators)
{
    WriteListResponse(Handler, ValidatorFields(), Validators);
}

void TKsGatewayStack::ReadUpdateValidatorRequest(TKsConnection& Handler, TKsValidatorStruct& Validator,
                                                 TKsLongText* LongText)
{
    // The message is held in a local because it is used twice: once to fill the record and once to
    // look for an overlong text.
    const TKsMessage message = ReadRequestMessage(Handler);
    DecodeValidatorStruct(message, -1, Validator);
    // The check works on the message, since the record may no longer hold the whole text. When
    // LongText is given it is assigned in either case, so a result from an earlier call does not
    // linger.
    if (LongText != nullptr) {
        *LongText = KsFirstLongText(ValidatorFields(), message, {"AlgoName"});
    }
}

void TKsGatewayStack::WriteUpdateValidatorResponse(TKsConnection& Handler, int64_t ValidatorID)
{
    KsWriteSingleKeyResponse(Handler, ValidatorIDFields(), ValidatorID);
}

void TKsGatewayStack::ReadDeleteValidatorRequest(TKsConnection& Handler, int64_t& ValidatorID)
{
    ValidatorID = KsReadSingleKeyRequest(Handler, ValidatorIDFields());
}

// The body has the same shape as that of DeleteValidator, a lone "ValidatorID"; nothing in the key
// tells the two requests apart, so the caller must already know which command it is serving.
void TKsGatewayStack::ReadGetValidatorsFiltersListRequest(TKsConnection& Handler, int64_t& ValidatorID)
{
    ValidatorID = KsReadSingleKeyRequest(Handler, ValidatorIDFields());
}

void TKsGatewayStack::WriteGetValidatorsFiltersListResponse(TKsConnection& Handler,
                                                            const TKsValidatorFilterStructs& Filters)
{
    WriteListResponse(Handler, ValidatorFilterFields(), Filters);
}

void TKsGatewayStack::ReadUpdateFilterRequest(TKsConnection& Handler, TKsValidatorFilterStruct& Filter,
                                              TKsLongText* LongText)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    // The request carries one record rather than a list, hence the index -1, as in the other two
    // update readers.
    DecodeValidatorFilterStruct(message, -1, Filter);
    if (LongText != nullptr) {
        *LongText = KsFirstLongText(ValidatorFilterFields(), message, {"FilterString"});
    }
}

void TKsGatewayStack::WriteUpdateFilterResponse(TKsConnection& Handler, int64_t FilterID)
{
    KsWriteSingleKeyResponse(Handler, FilterIDFields(), FilterID);
}

// Expects "FilterID", the key under which WriteUpdateFilterResponse returned the id, and not the
// "ID" of the filter record.
void TKsGatewayStack::ReadDeleteValidatorFilterRequest(TKsConnection& Handler, int64_t& FilterID)
{
    FilterID = KsReadSingleKeyRequest(Handler, FilterIDFields());
}

void TKsGatewayStack::ReadGetBackupProgramsListRequest(TKsConnection& Handler, int64_t& BackupID)
{
    BackupID = KsReadSingleKeyRequest(Handler, BackupIDFields());
}

void TKsGatewayStack::WriteGetBackupProgramsListResponse(TKsConnection& Handler,
                                                         const TKsBackupProgramStructs& Programs)
{
    WriteListResponse(Handler, BackupProgramFields(), Programs);
}

void TKsGatewayStack::ReadUpdateBackupProgramRequest(TKsConnection& Handler, TKsBackupProgramStruct& Program,
                                                     TKsLongText* LongText)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    DecodeBackupProgramStruct(message, -1, Program);
    // Both texts of a program are covered by one result, so at most one overlong text is reported
    // per request even when PathName and Parameters are both too long.
    if (LongText != nullptr) {
        *LongText = KsFirstLongText(BackupProgramFields(), message, {"PathName", "Parameters"});
    }
}

// Replies under "ID", unlike the validator and filter updates. ReadUpdateBackupProgramResponse
// uses the same table, and the two must change together.
void TKsGatewayStack::WriteUpdateBackupProgramResponse(TKsConnection& Handler, int64_t ProgramID)
{
    KsWriteSingleKeyResponse(Handler, NewProgramIDFields(), ProgramID);
}

// The id arrives as "ProgramID", although the update reply hands it out as "ID"; using
// NewProgramIDFields here would look for the wrong key.
void TKsGatewayStack::ReadDeleteBackupProgramRequest(TKsConnection& Handler, int64_t& ProgramID)
{
    ProgramID = KsReadSingleKeyRequest(Handler, ProgramIDFields());
}

// ---- Gateway side -------------------------------------------------------------------------

void TKsGatewayStack::ReadGetValidatorsListResponse(TKsConnection& Handler, TKsValidatorStructs& Validators)
{
    // Emptied before the reply is read, so entries of an earlier call are neither mixed with the
    // new ones nor left behind if reading fails.
    Validators.clear();
    DecodeRecordList(ValidatorFields(), ReadResponseMessage(Handler), Validators);
}

void TKsGatewayStack::ReadGetValidatorsFiltersListResponse(TKsConnection& Handler, TKsValidatorFilterStructs& Filters)
{
    Filters.clear();
    DecodeRecordList(ValidatorFilterFields(), ReadResponseMessage(Handler), Filters);
}

void TKsGatewayStack::ReadGetBackupProgramsListResponse(TKsConnection& Handler, TKsBackupProgramStructs& Programs)
{
    Programs.clear();
    DecodeRecordList(BackupProgramFields(), ReadResponseMessage(Handler), Programs);
}

// Returns the id the server put in its reply, which is the value to use afterwards in place of the
// one sent in the record.
int64_t TKsGatewayStack::ReadUpdateValidatorResponse(TKsConnection& Handler)
{
    return KsReadSingleKeyResponse(Handler, ValidatorIDFields());
}

int64_t TKsGatewayStack::ReadUpdateFilterResponse(TKsConnection& Handler)
{
    return KsReadSingleKeyResponse(Handler, FilterIDFields());
}

int64_t TKsGatewayStack::ReadUpdateBackupProgramResponse(TKsConnection& Handler)
{
    return KsReadSingleKeyResponse(Handler, NewProgramIDFields());
}

// For BackupID 12 the query names GetValidatorsList and carries the session id and "BackupID" =
// 12; ReadGetValidatorsListRequest then yields 12. The session id is passed apart from the key,
// and the readers in this unit do not hand it back.
void TKsGatewayStack::WriteGetValidatorsListRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID)
{
    KsWriteSingleKeyQuery(Handler, "GetValidatorsList", SessionID, BackupIDFields(), BackupID);
}

void TKsGatewayStack::WriteGetValidatorsFiltersListRequest(TKsConnection& Handler, int64_t SessionID,
                                                           int64_t ValidatorID)
{
    KsWriteSingleKeyQuery(Handler, "GetValidatorsFiltersList", SessionID, ValidatorIDFields(), ValidatorID);
}

// Sends the whole record, not just changed fields, so the caller must fill in all of it: the
// reader resets its record and takes its values from this message.
void TKsGatewayStack::WriteUpdateValidatorRequest(TKsConnection& Handler, int64_t SessionID,
                                                  const TKsValidatorStruct& Validator)
{
    KsWriteRecordQuery(Handler, "UpdateValidator", SessionID, ValidatorFields(), Validator);
}

// The command is named "UpdateFilter", while its counterpart for deletion is
// "DeleteValidatorFilter"; the names do not follow one pattern and must be kept as they are.
void TKsGatewayStack::WriteUpdateFilterRequest(TKsConnection& Handler, int64_t SessionID,
                                               const TKsValidatorFilterStruct& Filter)
{
    KsWriteRecordQuery(Handler, "UpdateFilter", SessionID, ValidatorFilterFields(), Filter);
}

void TKsGatewayStack::WriteDeleteValidatorRequest(TKsConnection& Handler, int64_t SessionID, int64_t ValidatorID)
{
    KsWriteSingleKeyQuery(Handler, "DeleteValidator", SessionID, ValidatorIDFields(), ValidatorID);
}

void TKsGatewayStack::WriteDeleteValidatorFilterRequest(TKsConnection& Handler, int64_t SessionID, int64_t FilterID)
{
    KsWriteSingleKeyQuery(Handler, "DeleteValidatorFilter", SessionID, FilterIDFields(), FilterID);
}

void TKsGatewayStack::WriteGetBackupProgramsListRequest(TKsConnection& Handler, int64_t SessionID, int64_t BackupID)
{
    KsWriteSingleKeyQuery(Handler, "GetBackupProgramsList", SessionID, BackupIDFields(), BackupID);
}

// The id goes out as part of the record, under "ID", and the reply brings an id back under that
// same key.
void TKsGatewayStack::WriteUpdateBackupProgramRequest(TKsConnection& Handler, int64_t SessionID,
                                                      const TKsBackupProgramStruct& Program)
{
    KsWriteRecordQuery(Handler, "UpdateBackupProgram", SessionID, BackupProgramFields(), Program);
}

void TKsGatewayStack::WriteDeleteBackupProgramRequest(TKsConnection& Handler, int64_t SessionID, int64_t ProgramID)
{
    KsWriteSingleKeyQuery(Handler, "DeleteBackupProgram", SessionID, ProgramIDFields(), ProgramID);
}
