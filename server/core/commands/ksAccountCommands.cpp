// The storage account commands of the backup server (administrators only, by their flag
// words): list, read, create, change and delete the accounts, sum the content of an
// account's backups, and give the folder that holds one backup. Every handler follows the
// shape of ksAdminCommands.h.

#include <string>
#include <string_view>

#include "ksAccessStrings.h"
#include "ksAccountFolder.h"
#include "ksAdminCommands.h"
#include "ksAdminRecords.h"
#include "ksBackupRecords.h"
#include "ksBackupServer.h"
#include "ksClientTracker.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksServerStorageManager.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"

namespace {

// Folder as the record's DisplayLocation can hold it: whole when it fits, else its start and its
// end around "...", since the start names the volume and the end the account's own folder. A
// folder of UTF-8 names (a Linux file system's) is cut between characters only: a cut one would
// show garbled wherever the folder is shown.
std::string DisplayedFolder(const std::string& Folder)
{
    constexpr size_t kRoom = sizeof(TKsStorageAccountStruct::DisplayLocation) - 1;
    if (Folder.size() <= kRoom) {
        return Folder;
    }
    constexpr std::string_view kGap = "...";
    const bool utf8 = IsValidUtf8(Folder);
    const auto inside = [&](size_t Position) {
        return utf8 && (static_cast<unsigned char>(Folder[Position]) & 0xC0) == 0x80;
    };
    size_t head = (kRoom - kGap.size()) / 2;
    while (head > 0 && inside(head)) {
        --head;
    }
    size_t tail = Folder.size() - (kRoom - kGap.size() - head);
    while (tail < Folder.size() && inside(tail)) {
        ++tail;
    }
    return Folder.substr(0, head) + std::string(kGap) + Folder.substr(tail);
}

// The free and total space of the drive that holds the account's folder, and that folder as
// shown to people; StorageSize is not kept by the catalog and goes out as 0.
void FillAccountForReply(TKsServerStorageManager& Storage, TKsStorageAccountStruct& Record)
{
    const std::string path = CharArrayToString(Record.Path);
    int64_t freeBytes = 0;
    int64_t totalBytes = 0;
    Storage.GetOccupation(path, freeBytes, totalBytes);
    std::string folder;
    Storage.GetAccountPath(path, folder);
    Record.FreeSpace = freeBytes;
    Record.TotalSize = totalBytes;
    Record.StorageSize = 0;
    CopyToCharArray(Record.DisplayLocation, DisplayedFolder(folder));
}

// A plain folder with ";" would be cut where the storage reads it as an access string item;
// an access string is split at ";" by design and keeps its items as given. A location longer
// than the record holds is refused: kept cut, it would name another folder, which the next run
// would make and fill, and lose the options after the cut.
void CheckAccountPath(const TKsStorageAccountStruct& Record, const std::string& WholePath)
{
    constexpr size_t kPathRoom = sizeof(Record.Path) - 1;
    if (WholePath.size() > kPathRoom) {
        KsAdminReply::RaiseStorageFolderRefused(
            Format("Storage location of %d bytes is longer than the %d bytes a storage account keeps: choose a "
                   "shorter folder.",
                   WholePath.size(), kPathRoom));
    }
    const std::string path = CharArrayToString(Record.Path);
    if (!IsAccessString(path) && path.find(';') != std::string::npos) {
        KsAdminReply::RaiseInvalidValue();
    }
}

// A location the account did not have yet must be able to hold backups; one kept as it was
// is not judged again (a volume away for a while does not stop a rename).
void CheckNewAccountFolder(const std::string& Path)
{
    if (const std::string problem = AccountFolderProblem(Path); !problem.empty()) {
        KsAdminReply::RaiseStorageFolderRefused(problem);
    }
}

// Another account of the same name (any case) could not be told apart in the console's lists,
// and one on the same folder, or on one inside or around it, would mix its backups' folders
// with the other's: both are refused, naming the account that has them. Name and location are
// judged only when the record changes them, so that accounts an older server let share a folder
// can still be renamed. Checked inside the command's catalog transaction; two creations sent
// at the same instant by two consoles are not told apart.
void CheckAccountApart(TKsServerDbDriver& Db, const TKsStorageAccountStruct& Record, bool NameChanged,
                       bool PathChanged)
{
    if (!NameChanged && !PathChanged) {
        return;
    }
    const std::string name = CharArrayToString(Record.Name);
    const std::string path = CharArrayToString(Record.Path);
    TKsStorageAccountStructs accounts;
    Db.GetAccounts(accounts);
    for (const TKsStorageAccountStruct& other : accounts) {
        const int64_t otherId = other.AccountID; // Format takes references; the packed member is misaligned
        if (otherId == Record.AccountID) {
            continue;
        }
        const std::string otherName = CharArrayToString(other.Name);
        if (NameChanged && SameText(otherName, name)) {
            KsAdminReply::RaiseAlreadyExists(
                Format("Storage account #%d \"%s\" already has this name.", otherId, otherName));
        }
        const std::string otherPath = CharArrayToString(other.Path);
        if (PathChanged && AccountFoldersOverlap(path, otherPath)) {
            KsAdminReply::RaiseStorageFolderRefused(
                Format("Storage folder \"%s\" is, holds or lies in the folder \"%s\" of storage account #%d "
                       "\"%s\": each account needs a folder of its own.",
                       path, otherPath, otherId, otherName));
        }
    }
}

} // namespace

void TKsBackupServer::HandleGetAccountsList(TKsClientTracker& Context, int64_t)
{
    TKsAdminStack::ReadGetAccountsListRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsStorageAccountStructs accounts;
        admin.Db().GetAccounts(accounts);
        for (TKsStorageAccountStruct& account : accounts) {
            FillAccountForReply(admin.Session().Storage(), account);
        }
        TKsAdminStack::WriteGetAccountsListResponse(Context.Connection(), accounts);
        admin.LogSuccess(kLogInformation, "Account list send to the client.");
    });
}

void TKsBackupServer::HandleGetAccountInfos(TKsClientTracker& Context, int64_t)
{
    const int64_t accountId = TKsAdminStack::ReadGetAccountInfosRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.AccountExists(accountId)) {
            KsAdminReply::RaiseNotFound();
        }
        TKsStorageAccountStruct account{};
        db.GetAccount(account, accountId);
        FillAccountForReply(admin.Session().Storage(), account);
        TKsAdminStack::WriteGetAccountInfosResponse(Context.Connection(), account);
        admin.LogSuccess(kLogInformation, Format("Account infos for account #%d send to the client.", accountId));
    });
}

void TKsBackupServer::HandleUpdateStorageAccount(TKsClientTracker& Context, int64_t)
{
    TKsStorageAccountStruct record{};
    std::string wholePath;
    TKsLongText longName;
    TKsAdminStack::ReadUpdateStorageAccountRequest(Context.Connection(), record, &wholePath, &longName);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        CheckAccountPath(record, wholePath);
        KsAdminReply::RefuseLongText(longName);
        int64_t accountId = record.AccountID;
        if (record.AccountID == -1) {
            CheckNewAccountFolder(CharArrayToString(record.Path));
            CheckAccountApart(db, record, true, true);
            accountId = db.AddAccount(record);
        } else {
            if (!db.AccountExists(record.AccountID)) {
                KsAdminReply::RaiseNotFound();
            }
            TKsStorageAccountStruct stored{};
            db.GetAccount(stored, record.AccountID);
            const bool pathChanged = CharArrayToString(stored.Path) != CharArrayToString(record.Path);
            if (pathChanged) {
                CheckNewAccountFolder(CharArrayToString(record.Path));
            }
            CheckAccountApart(db, record, CharArrayToString(stored.Name) != CharArrayToString(record.Name),
                              pathChanged);
            db.UpdateAccount(record);
        }
        TKsAdminStack::WriteUpdateStorageAccountResponse(Context.Connection(), accountId);
        admin.LogSuccess(kLogInformation, "Account has been updated.");
    });
}

void TKsBackupServer::HandleDeleteAccount(TKsClientTracker& Context, int64_t)
{
    const int64_t accountId = TKsAdminStack::ReadDeleteAccountRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.AccountExists(accountId)) {
            KsAdminReply::RaiseNotFound();
        }
        if (!db.DeleteAccount(accountId)) {
            KsAdminReply::RaiseCannotDelete();
        }
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogDetail, Format("Deleted account account #%d.", accountId));
    });
}

void TKsBackupServer::HandleGetAccountStats(TKsClientTracker& Context, int64_t)
{
    const int64_t accountId = TKsAdminStack::ReadGetAccountStatsRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        TKsArrayOfBackupIDs backups;
        db.GetBackupsOfAccount(accountId, backups);
        TKsAccountStatsStruct stats{};
        for (int64_t backupId : backups) {
            TKsContentCounters complete{};
            TKsContentCounters partial{};
            db.GetBackupStats(complete, partial, backupId);
            // A file with complete and partial versions counts in both blocks.
            stats.CountFiles += complete.FileCount + partial.FileCount;
            stats.CountVersions += complete.VersionCount + partial.VersionCount;
            stats.TotalSize += complete.TotalSize + partial.TotalSize;
            stats.StoredSize += complete.StoredSize + partial.StoredSize;
        }
        TKsAdminStack::WriteGetAccountStatsResponse(Context.Connection(), stats);
    });
}

void TKsBackupServer::HandleGetBackupStorageInfo(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    TKsGatewayStack::ReadGetBackupStorageInfoRequest(Context.Connection(), backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.BackupExists(backupId)) {
            KsAdminReply::RaiseNotFound();
        }
        TKsBackupStruct backup{};
        db.GetBackupInfo(backup, backupId);
        TKsStorageAccountStruct account{};
        db.GetAccount(account, backup.AccountID);
        std::string folder;
        admin.Session().Storage().GetBackupDirectory(CharArrayToString(account.Path), folder, backupId);
        if (folder.size() > 254) {
            folder.resize(254);
        }
        TKsGatewayStack::WriteGetBackupStorageInfoResponse(Context.Connection(), folder);
        admin.LogSuccess(kLogInformation, Format("Got storage info for backup #%d.", backupId));
    });
}
