// The validator, filter and backup program commands of the backup server: list, create,
// change and delete them within the backups the session may see. Every handler follows the
// shape of ksAdminCommands.h. The access of a change is that of the backup the object
// belongs to now and, when the change moves it, of its new backup too: what a request claims
// about the owner is never taken on trust. A backup's validators, filters and programs are its
// owner's or an administrator's alone: the owner's client reads, encrypts and runs what they
// say under the owner's account, so a user the backup is shared with may use them, not change
// them.

#include "ksAdminCommands.h"
#include "ksBackupServer.h"
#include "ksClientTracker.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksValidatorRecords.h"

namespace {

constexpr int32_t kMaxValidatorsPerBackup = 128;
constexpr int32_t kMaxFiltersPerValidator = 128;
constexpr int32_t kMaxProgramsPerBackup = 64;

// Where a validator record puts the validator: its backup and, when it names one, its root
// must both be backups the session owns or administers (a validator bound to a root is one
// the root's backup applies). A record that names neither is refused with 576, a root that is not in
// the catalog with 566.
void CheckValidatorTarget(TKsAdminSession& Admin, const TKsValidatorStruct& Record)
{
    TKsServerDbDriver& db = Admin.Db();
    if (Record.BackupID <= 0 && Record.RootID <= 0) {
        KsAdminReply::RaiseInvalidValue();
    }
    if (Record.RootID > 0) {
        if (!db.RootExists(Record.RootID)) {
            KsAdminReply::RaiseNotFound();
        }
        Admin.CheckBackupOwner(db.GetBackupOfRoot(Record.RootID));
    }
    if (Record.BackupID > 0) {
        Admin.CheckBackupOwner(Record.BackupID);
    }
}

int64_t ValidatorBackup(TKsServerDbDriver& Db, int64_t ValidatorId)
{
    int64_t backupId = -1;
    Db.GetValidatorBackup(backupId, ValidatorId);
    return backupId;
}

int64_t FilterValidator(TKsServerDbDriver& Db, int64_t FilterId)
{
    int64_t validatorId = -1;
    Db.GetFilterValidator(validatorId, FilterId);
    return validatorId;
}

int64_t ProgramBackup(TKsServerDbDriver& Db, int64_t ProgramId)
{
    int64_t backupId = -1;
    Db.GetProgramBackup(backupId, ProgramId);
    return backupId;
}

} // namespace

void TKsBackupServer::HandleGetValidatorsList(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    TKsGatewayStack::ReadGetValidatorsListRequest(Context.Connection(), backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        admin.CheckBackupAccess(backupId);
        TKsValidatorStructs validators;
        admin.Db().GetValidatorsOfBackup(validators, backupId);
        TKsGatewayStack::WriteGetValidatorsListResponse(Context.Connection(), validators);
        admin.LogSuccess(kLogInformation, Format("List of the validators for backup #%d sent.", backupId));
    });
}

void TKsBackupServer::HandleGetValidatorsFiltersList(TKsClientTracker& Context, int64_t)
{
    int64_t validatorId = -1;
    TKsGatewayStack::ReadGetValidatorsFiltersListRequest(Context.Connection(), validatorId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.ValidatorExists(validatorId)) {
            KsAdminReply::RaiseNotFound();
        }
        const int64_t backupId = ValidatorBackup(db, validatorId);
        admin.CheckBackupAccess(backupId);
        TKsValidatorFilterStructs filters;
        db.GetFiltersOfValidator(filters, validatorId, backupId);
        TKsGatewayStack::WriteGetValidatorsFiltersListResponse(Context.Connection(), filters);
        admin.LogSuccess(kLogInformation, Format("List of the validators filters for backup #%d sent.", backupId));
    });
}

void TKsBackupServer::HandleUpdateValidator(TKsClientTracker& Context, int64_t)
{
    TKsValidatorStruct record{};
    TKsLongText longText;
    TKsGatewayStack::ReadUpdateValidatorRequest(Context.Connection(), record, &longText);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        int64_t validatorId = record.ID;
        if (record.ID == -1) {
            CheckValidatorTarget(admin, record);
            KsAdminReply::RefuseLongText(longText);
            // Validators of a root count for its backup; the limit is asked of the backup a
            // record names itself.
            if (db.CountValidatorsOfBackup(record.BackupID) >= kMaxValidatorsPerBackup) {
                KsAdminReply::RaiseTooManyObjects();
            }
            validatorId = db.AddValidator(record);
        } else {
            if (!db.ValidatorExists(record.ID)) {
                KsAdminReply::RaiseNotFound();
            }
            admin.CheckBackupOwner(ValidatorBackup(db, record.ID));
            CheckValidatorTarget(admin, record);
            KsAdminReply::RefuseLongText(longText);
            db.UpdateValidator(record);
        }
        TKsGatewayStack::WriteUpdateValidatorResponse(Context.Connection(), validatorId);
        admin.LogSuccess(kLogInformation, "Validator updated by the user.");
    });
}

void TKsBackupServer::HandleDeleteValidator(TKsClientTracker& Context, int64_t)
{
    int64_t validatorId = -1;
    TKsGatewayStack::ReadDeleteValidatorRequest(Context.Connection(), validatorId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.ValidatorExists(validatorId)) {
            KsAdminReply::RaiseNotFound();
        }
        admin.CheckBackupOwner(ValidatorBackup(db, validatorId));
        if (!db.DeleteValidator(validatorId)) {
            KsAdminReply::RaiseCannotDelete();
        }
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, "Validator deleted by the peer.");
    });
}

void TKsBackupServer::HandleUpdateFilter(TKsClientTracker& Context, int64_t)
{
    TKsValidatorFilterStruct record{};
    TKsLongText longText;
    TKsGatewayStack::ReadUpdateFilterRequest(Context.Connection(), record, &longText);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.ValidatorExists(record.ValidatorID)) {
            KsAdminReply::RaiseNotFound();
        }
        const int64_t targetBackup = ValidatorBackup(db, record.ValidatorID);
        int64_t filterId = record.ID;
        if (record.ID == -1) {
            admin.CheckBackupOwner(targetBackup);
            KsAdminReply::RefuseLongText(longText);
            if (db.CountFiltersOfValidator(record.ValidatorID) >= kMaxFiltersPerValidator) {
                KsAdminReply::RaiseTooManyObjects();
            }
            filterId = db.AddFilter(record);
        } else {
            if (!db.FilterExists(record.ID)) {
                KsAdminReply::RaiseNotFound();
            }
            admin.CheckBackupOwner(ValidatorBackup(db, FilterValidator(db, record.ID)));
            // The validator named in the request is where the filter goes.
            admin.CheckBackupOwner(targetBackup);
            KsAdminReply::RefuseLongText(longText);
            db.UpdateFilter(record, targetBackup);
        }
        TKsGatewayStack::WriteUpdateFilterResponse(Context.Connection(), filterId);
        admin.LogSuccess(kLogInformation, "Validator filter updated.");
    });
}

void TKsBackupServer::HandleDeleteValidatorFilter(TKsClientTracker& Context, int64_t)
{
    int64_t filterId = -1;
    TKsGatewayStack::ReadDeleteValidatorFilterRequest(Context.Connection(), filterId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.FilterExists(filterId)) {
            KsAdminReply::RaiseNotFound();
        }
        admin.CheckBackupOwner(ValidatorBackup(db, FilterValidator(db, filterId)));
        if (!db.DeleteFilter(filterId)) {
            KsAdminReply::RaiseCannotDelete();
        }
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, "Validator filter deleted by the peer.");
    });
}

void TKsBackupServer::HandleGetBackupProgramsList(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    TKsGatewayStack::ReadGetBackupProgramsListRequest(Context.Connection(), backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        admin.CheckBackupAccess(backupId);
        TKsBackupProgramStructs programs;
        admin.Db().GetProgramsOfBackup(programs, backupId);
        TKsGatewayStack::WriteGetBackupProgramsListResponse(Context.Connection(), programs);
        admin.LogSuccess(kLogInformation, Format("List of programs for backup #%d sent to the user.", backupId));
    });
}

void TKsBackupServer::HandleUpdateBackupProgram(TKsClientTracker& Context, int64_t)
{
    TKsBackupProgramStruct record{};
    TKsLongText longText;
    TKsGatewayStack::ReadUpdateBackupProgramRequest(Context.Connection(), record, &longText);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        const bool creation = record.ID == -1;
        // A program stays in its backup: a change works on the backup it belongs to, and the
        // backup the request names must be the session's own as well.
        int64_t backupId = record.BackupID;
        if (!creation) {
            if (!db.ProgramExists(record.ID)) {
                KsAdminReply::RaiseNotFound();
            }
            backupId = ProgramBackup(db, record.ID);
            admin.CheckBackupOwner(backupId);
        }
        admin.CheckBackupOwner(record.BackupID);
        KsAdminReply::RefuseLongText(longText);
        int64_t programId = record.ID;
        {
            TKsAdminExclusiveUse exclusive(admin, backupId);
            if (creation) {
                if (db.CountProgramsOfBackup(backupId) >= kMaxProgramsPerBackup) {
                    KsAdminReply::RaiseTooManyObjects();
                }
                if (!db.BackupExists(backupId)) {
                    KsAdminReply::RaiseNotFound();
                }
                programId = db.AddProgram(record);
            } else {
                db.UpdateProgram(record);
            }
        }
        TKsGatewayStack::WriteUpdateBackupProgramResponse(Context.Connection(), programId);
        admin.LogSuccess(kLogInformation, Format("New program created for backup #%d.", backupId));
    });
}

void TKsBackupServer::HandleDeleteBackupProgram(TKsClientTracker& Context, int64_t)
{
    int64_t programId = -1;
    TKsGatewayStack::ReadDeleteBackupProgramRequest(Context.Connection(), programId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.ProgramExists(programId)) {
            KsAdminReply::RaiseNotFound();
        }
        const int64_t backupId = ProgramBackup(db, programId);
        admin.CheckBackupOwner(backupId);
        {
            TKsAdminExclusiveUse exclusive(admin, backupId);
            db.DeleteProgram(programId);
        }
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, Format("Program #%d deleted by the peer.", programId));
    });
}
