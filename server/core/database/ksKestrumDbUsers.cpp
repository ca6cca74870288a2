// Catalog operations on users, groups, user-backup associations and time ranges.

#include "ksKestrumDbDriver.h"

#include <exception>

#include "ksText.h"

// ---------------------------------------------------------------------------------------------
// Users

void TKsServerDbDriver::ReadUser(TKsUserStruct& Record, int64_t UserID)
{
    // The record is cleared so that nothing of an earlier user stays in it, but Connected does not
    // come from the catalog, so it is saved first and put back. The caller may set it before or
    // after the read.
    const bool connected = Record.Connected;
    Record = TKsUserStruct{};
    Record.Connected = connected;
    // Replaces the driver's current statement, so a caller that loops over rows of its own must
    // finish reading them before it calls this helper.
    SetSQL("SELECT ID, USERNAME, USERFULLNAME, LASTIP, SERVERPORT, PASSHASH, RIGHTS, PARENTGROUP, "
           "PARENTGROUPNAME, VQSOFT, SQSOFT,  VQHARD, SQHARD, GRACETIME, GRACESTARTDATE FROM TUSERS "
           "WHERE ID=:UserID");
    SetParamInt64("UserID", UserID);
    Open();
    Record.UserID = GetFieldInt64("ID");
    CopyToCharArray(Record.UserName, GetFieldString("USERNAME"));
    CopyToCharArray(Record.UserFullName, GetFieldString("USERFULLNAME"));
    CopyToCharArray(Record.PasswordHash, GetFieldString("PASSHASH"));
    CopyToCharArray(Record.LastIP, GetFieldString("LASTIP"));
    Record.ServerPort = GetFieldInteger("SERVERPORT");
    Record.Rights = GetFieldInteger("RIGHTS");
    Record.GroupID = GetFieldInt64("PARENTGROUP");
    // The group name is read from the user row itself, with no join to TUSERSGROUPS. AddUser and
    // UpdateUser do not write this column: they store the group's id and ignore GroupDomain.
    CopyToCharArray(Record.GroupDomain, GetFieldString("PARENTGROUPNAME"));
    Record.VQSoft = GetFieldInt64("VQSOFT");
    Record.SQSoft = GetFieldInt64("SQSOFT");
    Record.VQHard = GetFieldInt64("VQHARD");
    Record.SQHard = GetFieldInt64("SQHARD");
    Record.GraceTime = GetFieldInt64("GRACETIME");
    // The catalog date becomes seconds here and is turned back by LocalSecondsToDateTime in
    // AddUser and UpdateUser, so a record can be read, changed and written back in the same unit.
    Record.GraceStartDate = DateTimeToLocalSeconds(GetFieldDateTime("GRACESTARTDATE"));
}

// Works in two passes: one statement collects the ids in name order, then ReadUser fills one
// record per id. That costs one query more than the group has members, so 20 members take 21
// queries.
void TKsServerDbDriver::GetUsersOfGroup(TKsUserStructs& List, int64_t GroupID)
{
    List.clear();
    TKsDbOperationGuard lock(*this);
    // The ids are gathered before any user is read, because ReadUser sets and opens its own
    // statement on this same driver and would take the place of the one being looped over.
    TKsIdentArray ids;
    SetSQL("SELECT ID FROM TUSERS WHERE PARENTGROUP=:ParentGroup ORDER BY USERNAME");
    SetParamInt64("ParentGroup", GroupID);
    Open();
    while (!Eof()) {
        ids.push_back(GetFieldInt64("ID"));
        Next();
    }
    // Record i belongs to ids[i], which carries the name order over to the list. An empty group
    // gives an empty list and no call to ReadUser.
    List.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        ReadUser(List[i], ids[i]);
    }
}

// The id comes from the generator, and the UserID in the record is ignored; the caller must take
// the new id from the return value. A failed insert leaves by exception, so no id is returned for
// a row that was not stored.
int64_t TKsServerDbDriver::AddUser(const TKsUserStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    const int64_t id = NextGeneratorValue("GEN_TUSERS");
    SetSQL("INSERT INTO TUSERS (ID, USERNAME, USERFULLNAME, PASSHASH, LASTIP, SERVERPORT, MODE, "
           "RIGHTS, PARENTGROUP, VQSOFT,  SQSOFT, VQHARD, SQHARD, GRACESTARTDATE, GRACETIME) VALUES "
           "(:ID, :UserName, :UserFullName, :PassHash, :LastIP, :ServerPort,  :Mode, :Rights, "
           ":ParentGroup, :VqSoft, :SqSoft, :VqHard, :SqHard, :GraceStartDate, :GraceTime)");
    SetParamInt64("ID", id);
    SetParamString("UserName", CharArrayToString(Record.UserName));
    SetParamString("UserFullName", CharArrayToString(Record.UserFullName));
    SetParamString("PassHash", CharArrayToString(Record.PasswordHash));
    SetParamString("LastIP", CharArrayToString(Record.LastIP));
    SetParamInteger("ServerPort", Record.ServerPort);
    // UpdateUser leaves MODE out of its column list, so an edit through it keeps the value stored
    // here.
    SetParamInteger("Mode", 0);
    SetParamInteger("Rights", Record.Rights);
    SetParamInt64("ParentGroup", Record.GroupID);
    SetParamInt64("VqSoft", Record.VQSoft);
    SetParamInt64("SqSoft", Record.SQSoft);
    SetParamInt64("VqHard", Record.VQHard);
    SetParamInt64("SqHard", Record.SQHard);
    SetParamDateTime("GraceStartDate", LocalSecondsToDateTime(Record.GraceStartDate));
    SetParamInt64("GraceTime", Record.GraceTime);
    Execute();
    return id;
}

// Writes the whole record, not just what changed, so the caller should start from a record filled
// by ReadUser. A field left at zero or empty is stored that way, the password hash and the limits
// included.
void TKsServerDbDriver::UpdateUser(const TKsUserStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TUSERS SET USERNAME=:UserName, USERFULLNAME=:UserFullName, PASSHASH=:PassHash, "
           "LASTIP=:LastIP, SERVERPORT=:ServerPort, RIGHTS=:Rights, PARENTGROUP=:ParentGroup, "
           "VQSOFT=:VqSoft, SQSOFT=:SqSoft, VQHARD=:VqHard, SQHARD=:SqHard, "
           "GRACESTARTDATE=:GraceStartDate, GRACETIME=:GraceTime WHERE ID=:ID");
    SetParamString("UserName", CharArrayToString(Record.UserName));
    SetParamString("UserFullName", CharArrayToString(Record.UserFullName));
    SetParamString("PassHash", CharArrayToString(Record.PasswordHash));
    SetParamString("LastIP", CharArrayToString(Record.LastIP));
    SetParamInteger("ServerPort", Record.ServerPort);
    SetParamInteger("Rights", Record.Rights);
    SetParamInt64("ParentGroup", Record.GroupID);
    SetParamInt64("VqSoft", Record.VQSoft);
    SetParamInt64("SqSoft", Record.SQSoft);
    SetParamInt64("VqHard", Record.VQHard);
    SetParamInt64("SqHard", Record.SQHard);
    SetParamDateTime("GraceStartDate", LocalSecondsToDateTime(Record.GraceStartDate));
    SetParamInt64("GraceTime", Record.GraceTime);
    // The id only selects the row and is not itself changed. When no row has it, the statement
    // matches nothing.
    SetParamInt64("ID", Record.UserID);
    Execute();
}

// Associations block the deletion, while time ranges are removed along with the user. A user with
// one association and three time ranges therefore keeps all of them, and the caller must delete
// the association first.
bool TKsServerDbDriver::DeleteUser(int64_t UserID)
{
    // The lock covers the count and both deletes, so no other operation on this driver can add an
    // association between them. The helper ExecuteWithId takes the lock again, which works because
    // it is re-entrant.
    TKsDbOperationGuard lock(*this);
    bool deleted = false;
    if (ReadCount("SELECT COUNT(ID) AS CNT FROM TUSERSBACKUPS WHERE USERID=:UserID", "UserID", UserID) <= 0) {
        // The ranges go before the user row, so none is left naming a user that is gone. Should
        // the second delete raise, the first one is still pending in the transaction, which the
        // caller has to end.
        ExecuteWithId("DELETE FROM TTIMERANGES WHERE USERID=:AUserID", "AUserID", UserID);
        ExecuteWithId("DELETE FROM TUSERS WHERE ID=:AUserID", "AUserID", UserID);
        deleted = true;
    }
    // Reached on both outcomes. After a refusal the list is simply read again from the catalog by
    // the next IsBackupOfUser for this user.
    FCacheEngine.DeleteUserBackups(UserID);
    return deleted;
}

// Touches a single column, so it cannot overwrite settings changed elsewhere in the meantime, as
// writing a whole record through UpdateUser could.
void TKsServerDbDriver::SetUserLastIP(const std::string& LastIP, int64_t UserID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TUSERS SET LASTIP=:LastIP WHERE ID=:UserID");
    SetParamString("LastIP", LastIP);
    SetParamInt64("UserID", UserID);
    Execute();
}

void TKsServerDbDriver::SetUserServerPort(int32_t Port, int64_t UserID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TUSERS SET SERVERPORT=:SERVERPORT WHERE ID=:UserID");
    SetParamInteger("SERVERPORT", Port);
    SetParamInt64("UserID", UserID);
    Execute();
}

// Takes a catalog date-time, not the seconds held in GraceStartDate of the user records, so the
// value is bound without conversion. A caller that has seconds must convert them first.
void TKsServerDbDriver::SetUserGraceStartDate(TDateTime Date, int64_t UserID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TUSERS SET GRACESTARTDATE=:GraceStartDate WHERE ID=:UserID");
    SetParamDateTime("GraceStartDate", Date);
    SetParamInt64("UserID", UserID);
    Execute();
}

// Fills only the limits and the grace values, and does not clear the structure first, so usage
// figures already put there by the caller survive.
void TKsServerDbDriver::ReadUserQuotas(TKsUserQuotasStruct& Quotas, int64_t UserID)
{
    SetSQL("SELECT VQSOFT, SQSOFT, VQHARD, SQHARD, GRACETIME, GRACESTARTDATE FROM TUSERS WHERE "
           "ID=:ID");
    SetParamInt64("ID", UserID);
    Open();
    Quotas.VersionCountSoftLimit = GetFieldInt64("VQSOFT");
    Quotas.VersionCountHardLimit = GetFieldInt64("VQHARD");
    Quotas.SizeSoftLimit = GetFieldInt64("SQSOFT");
    Quotas.SizeHardLimit = GetFieldInt64("SQHARD");
    Quotas.GraceTime = GetFieldInt64("GRACETIME");
    Quotas.GraceStartDate = DateTimeToLocalSeconds(GetFieldDateTime("GRACESTARTDATE"));
}

void TKsServerDbDriver::GetUserQuotas(TKsUserQuotasStruct& Quotas, int64_t UserID)
{
    TKsDbOperationGuard lock(*this);
    ReadUserQuotas(Quotas, UserID);
}

// Both the group and the name must match, since the same user name may occur in several groups.
// UserID is written only on success; after false it still holds what the caller passed in.
bool TKsServerDbDriver::FindUserInGroup(const std::string& UserName, int64_t& UserID, int64_t GroupID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT ID FROM TUSERS WHERE PARENTGROUP=:GroupID AND USERNAME=:UserName");
    SetParamInt64("GroupID", GroupID);
    SetParamString("UserName", UserName);
    Open();
    if (Eof()) {
        return false;
    }
    UserID = GetFieldInt64("ID");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Groups

void TKsServerDbDriver::ReadGroup(TKsGroupStruct& Record, int64_t GroupID)
{
    // Unlike ReadUser, nothing of the old record is kept: every field here comes from the catalog
    // or from the id asked for.
    Record = TKsGroupStruct{};
    SetSQL("SELECT ID, GROUPNAME, DESCRIPTION, DEFAULTSTORACCOUNT, DEFAULTUSERMASK  FROM "
           "TUSERSGROUPS WHERE ID=:GroupID");
    SetParamInt64("GroupID", GroupID);
    Open();
    // Set from the argument and not from the row, so the record carries the requested id whatever
    // the query returns.
    Record.GroupID = GroupID;
    CopyToCharArray(Record.GroupDomain, GetFieldString("GROUPNAME"));
    CopyToCharArray(Record.Description, GetFieldString("DESCRIPTION"));
    Record.DefaultStorageAccount = GetFieldInt64("DEFAULTSTORACCOUNT");
    Record.DefaultUserMask = static_cast<int32_t>(GetFieldInt64("DEFAULTUSERMASK"));
}

void TKsServerDbDriver::GetGroup(TKsGroupStruct& Record, int64_t GroupID)
{
    TKsDbOperationGuard lock(*this);
    ReadGroup(Record, GroupID);
}

// Follows the same two passes as GetUsersOfGroup, for the same reason: ReadGroup runs its own
// statement on this driver, so the ids must be complete before the first group is read.
void TKsServerDbDriver::GetGroups(TKsGroupStructs& List)
{
    List.clear();
    TKsDbOperationGuard lock(*this);
    TKsIdentArray ids;
    SetSQL("SELECT ID FROM TUSERSGROUPS ORDER BY GROUPNAME");
    Open();
    while (!Eof()) {
        ids.push_back(GetFieldInt64("ID"));
        Next();
    }
    List.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        ReadGroup(List[i], ids[i]);
    }
}

// The record's own GroupID is ignored in favour of the generated one. The default account and mask
// stored here take effect later, when GetUserDefaultAccount and GetUserDefaultRightsMask look them
// up for a member.
int64_t TKsServerDbDriver::AddGroup(const TKsGroupStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    const int64_t id = NextGeneratorValue("GEN_TUSERSGROUPS");
    SetSQL("INSERT INTO TUSERSGROUPS (ID, GROUPNAME, DESCRIPTION, DEFAULTSTORACCOUNT, "
           "DEFAULTUSERMASK) VALUES (:ID, :GroupName, :Description, :DefaultStorAccount, "
           ":DefaultUserMask)");
    SetParamInt64("ID", id);
    SetParamString("GroupName", CharArrayToString(Record.GroupDomain));
    SetParamString("Description", CharArrayToString(Record.Description));
    SetParamInt64("DefaultStorAccount", Record.DefaultStorageAccount);
    SetParamInteger("DefaultUserMask", Record.DefaultUserMask);
    Execute();
    return id;
}

// Changing the mask affects only associations made afterwards with the group defaults. Rights are
// copied into each association row when it is created, so existing ones keep theirs.
void TKsServerDbDriver::UpdateGroup(const TKsGroupStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TUSERSGROUPS SET GROUPNAME=:GroupName, DESCRIPTION=:Description, "
           "DEFAULTSTORACCOUNT=:DefaultStorAccount, DEFAULTUSERMASK=:DefaultUserMask WHERE ID=:ID");
    SetParamString("GroupName", CharArrayToString(Record.GroupDomain));
    SetParamString("Description", CharArrayToString(Record.Description));
    SetParamInt64("DefaultStorAccount", Record.DefaultStorageAccount);
    SetParamInteger("DefaultUserMask", Record.DefaultUserMask);
    SetParamInt64("ID", Record.GroupID);
    Execute();
}

// Membership is counted from TUSERS under the same lock as the delete. A group with one member is
// refused, and its row stays as it was.
bool TKsServerDbDriver::DeleteGroup(int64_t GroupID)
{
    TKsDbOperationGuard lock(*this);
    if (ReadCount("SELECT COUNT(ID) AS CNT FROM TUSERS WHERE PARENTGROUP=:GroupID", "GroupID", GroupID) > 0) {
        return false;
    }
    ExecuteWithId("DELETE FROM TUSERSGROUPS WHERE ID=:GroupID", "GroupID", GroupID);
    return true;
}

// GroupID is left unchanged when no group matches, so the caller must look at the result before
// using it.
bool TKsServerDbDriver::FindGroupByName(const std::string& GroupName, int64_t& GroupID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT ID FROM TUSERSGROUPS WHERE GROUPNAME=:GroupName");
    SetParamString("GroupName", GroupName);
    Open();
    if (Eof()) {
        return false;
    }
    GroupID = GetFieldInt64("ID");
    return true;
}

// The inner query finds the user's group and the outer one its default account. For an unknown
// user the inner query gives NULL, which equals no id, so the outer query has no row and the
// result is 0. A NULL account column also reads as 0, so the caller cannot tell these cases apart.
int64_t TKsServerDbDriver::GetUserDefaultAccount(int64_t UserID)
{
    SetSQL("SELECT DEFAULTSTORACCOUNT FROM TUSERSGROUPS WHERE ID = (SELECT PARENTGROUP FROM TUSERS "
           "WHERE ID=:ID)");
    SetParamInt64("ID", UserID);
    Open();
    return Eof() ? 0 : GetFieldInt64("DEFAULTSTORACCOUNT");
}

// Resolves the group as GetUserDefaultAccount does. Here 0 means that no right bit is set, so a
// user whose group is missing gets no rights from the defaults.
int32_t TKsServerDbDriver::GetUserDefaultRightsMask(int64_t UserID)
{
    SetSQL("SELECT DEFAULTUSERMASK FROM TUSERSGROUPS WHERE ID = (SELECT PARENTGROUP FROM TUSERS "
           "WHERE ID=:ID)");
    SetParamInt64("ID", UserID);
    Open();
    return Eof() ? 0 : static_cast<int32_t>(GetFieldInt64("DEFAULTUSERMASK"));
}

// ---------------------------------------------------------------------------------------------
// Associations

bool TKsServerDbDriver::HasBackupRight(int Right, int64_t BackupID, int64_t UserID)
{
    // Read from the association row on each call, not from a cache, so a change by
    // UpdateUserBackupAssociation counts at the next question.
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT CANBACKUP, CANRESTORE, CANCLEAR FROM TUSERSBACKUPS WHERE BACKUPID=:BID AND "
           "USERID=:UID");
    SetParamInt64("BID", BackupID);
    SetParamInt64("UID", UserID);
    Open();
    if (Eof()) {
        return false;
    }
    // Kinds 2 and 3 share one column: a user with CANBACKUP and CANRESTORE set but CANCLEAR unset
    // gets true for 0 and 1, and false for 2 and 3. Unknown kinds are refused even when the row
    // grants everything.
    switch (Right) {
    case 0:
        return GetFieldBoolean("CANBACKUP");
    case 1:
        return GetFieldBoolean("CANRESTORE");
    case 2:
    case 3:
        return GetFieldBoolean("CANCLEAR");
    default:
        return false;
    }
}

bool TKsServerDbDriver::IsBackupOfUser(int64_t BackupID, int64_t UserID)
{
    // The guard lives inside the try block, so the lock is already released when the handler runs.
    // A failed read counts as "not the user's backup", which denies access instead of granting it.
    try {
        TKsDbOperationGuard lock(*this);
        // Only a positive answer is taken from the cache: another session may have cached
        // the user's list from a snapshot older than this backup's association (two backups
        // created at once), so a "no" is read again from the catalog.
        if (FCacheEngine.CheckUserBackup(BackupID, UserID) == kKsUserHasBackup) {
            return true;
        }
        // Reached for an unknown user list as well as for a cached "no", so each negative answer
        // costs one query. The fresh list replaces doubt with the catalog's view before the
        // question is put again.
        TKsIdentArray ids;
        ReadBackupIDsOfUser(ids, UserID);
        FCacheEngine.PutUserBackups(ids, true, UserID);
        // The cache is asked a second time, so the answer follows from the list as it now stands
        // there.
        return FCacheEngine.CheckUserBackup(BackupID, UserID) == kKsUserHasBackup;
    } catch (const std::exception&) {
        return false;
    }
}

int64_t TKsServerDbDriver::GetBackupOwner(int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    // Ids are drawn from a generator, so the lowest one marks the oldest association.
    // UpdateUserBackupAssociation keeps the id when it changes the user, so moving that oldest row
    // also moves the ownership. With rows 12 for user 5 and 30 for user 7, the owner is 5; once
    // row 12 is given to user 9, it is 9.
    SetSQL("SELECT FIRST 1 USERID FROM TUSERSBACKUPS WHERE BACKUPID=:BID ORDER BY ID");
    SetParamInt64("BID", BackupID);
    Open();
    return Eof() ? -1 : GetFieldInt64("USERID");
}

// Reads past the cache and does not fill it; IsBackupOfUser stores the result itself. The ids are
// collected completely, so the caller is free to run other statements afterwards.
void TKsServerDbDriver::ReadBackupIDsOfUser(TKsIdentArray& BackupIDs, int64_t UserID)
{
    BackupIDs.clear();
    SetSQL("SELECT BACKUPID FROM TUSERSBACKUPS WHERE USERID=:UID");
    SetParamInt64("UID", UserID);
    Open();
    while (!Eof()) {
        BackupIDs.push_back(GetFieldInt64("BACKUPID"));
        Next();
    }
}

// The list is emptied before the lock is taken, so the caller does not keep stale ids if the query
// raises.
void TKsServerDbDriver::GetUsersOfBackup(TKsIdentArray& UserIDs, int64_t BackupID)
{
    UserIDs.clear();
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT USERID FROM TUSERSBACKUPS WHERE BACKUPID=:ID");
    SetParamInt64("ID", BackupID);
    Open();
    while (!Eof()) {
        UserIDs.push_back(GetFieldInt64("USERID"));
        Next();
    }
}

int64_t TKsServerDbDriver::AddUserBackupAssociation(bool UseGroupDefaults, bool CanBackup, bool CanRestore,
                                                    bool CanClear, int64_t BackupID, int64_t UserID)
{
    TKsDbOperationGuard lock(*this);
    const int64_t id = NextGeneratorValue("GEN_TUSERSBACKUPS");
    if (UseGroupDefaults) {
        // This lookup must come before the INSERT is set up, because it runs a statement of its
        // own on the driver. It also overrides all three flags passed by the caller.
        const int32_t mask = GetUserDefaultRightsMask(UserID);
        // A mask of 12 (binary 1100) gives backup and restore but not clear; a mask of 2 gives
        // clear alone. Bit 0 and the bits above 3 are not looked at here.
        CanBackup = (mask & (1 << 3)) != 0;
        CanRestore = (mask & (1 << 2)) != 0;
        CanClear = (mask & (1 << 1)) != 0;
    }
    // No last run: the user has not run the backup yet, and a link dated as a run would keep
    // the user's scheduled runs out for the backup's whole delay.
    SetSQL("INSERT INTO TUSERSBACKUPS (ID, USERID, BACKUPID, CANBACKUP, CANRESTORE, CANCLEAR, "
           "LASTBACKUP) VALUES (:ID, :USERID, :BACKUPID, :CANBACKUP, :CANRESTORE, :CANCLEAR, NULL)");
    SetParamInt64("ID", id);
    SetParamInt64("USERID", UserID);
    SetParamInt64("BACKUPID", BackupID);
    SetParamBoolean("CANBACKUP", CanBackup);
    SetParamBoolean("CANRESTORE", CanRestore);
    SetParamBoolean("CANCLEAR", CanClear);
    Execute();
    // Done only after the insert has succeeded, so a failed insert does not leave the user's
    // cached list with a backup the user is not linked to.
    FCacheEngine.AddBackupToUser(BackupID, UserID);
    return id;
}

void TKsServerDbDriver::GetBackupAssociations(TKsUsersBackupsAssociations& List, int64_t BackupID)
{
    List.clear();
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT ID, USERID, BACKUPID, CANBACKUP, CANRESTORE, CANCLEAR, PASSVWATCHED FROM "
           "TUSERSBACKUPS WHERE BACKUPID=:BackupID");
    SetParamInt64("BackupID", BackupID);
    Open();
    while (!Eof()) {
        TKsUserBackupAssociationStruct& item = List.emplace_back();
        item.ID = GetFieldInt64("ID");
        item.UserID = GetFieldInt64("USERID");
        item.BackupID = GetFieldInt64("BACKUPID");
        item.CanBackup = GetFieldBoolean("CANBACKUP");
        item.CanRestore = GetFieldBoolean("CANRESTORE");
        item.CanClear = GetFieldBoolean("CANCLEAR");
        Next();
    }
}

// Gives DeleteUserBackupAssociation the backup id it needs, so it has to be called while the
// association row still exists.
void TKsServerDbDriver::GetAssociationBackup(int64_t& BackupID, int64_t AssociationID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT BACKUPID FROM TUSERSBACKUPS WHERE ID=:ID");
    SetParamInt64("ID", AssociationID);
    Open();
    BackupID = GetFieldInt64("BACKUPID");
}

bool TKsServerDbDriver::DeleteUserBackupAssociation(int64_t BackupID, int64_t AssociationID)
{
    try {
        TKsDbOperationGuard lock(*this);
        SetSQL("SELECT USERID FROM TUSERSBACKUPS WHERE ID=:ID");
        SetParamInt64("ID", AssociationID);
        Open();
        // The user must be read before the row is deleted: the cache entries dropped below are
        // found by user and backup, and afterwards the row can no longer tell whose they were.
        const int64_t userID = GetFieldInt64("USERID");
        ExecuteWithId("DELETE FROM TUSERSBACKUPS WHERE ID=:ID", "ID", AssociationID);
        // BackupID serves only these two cache calls, while the row is deleted by the
        // association's id. Passing another backup's id would leave the real pair's entries in the
        // cache. Both calls come after the delete, so an error in it leaves the cache as it was.
        FCacheEngine.DeleteBackupExInfo(BackupID, userID);
        FCacheEngine.RemoveBackupFromUser(BackupID, userID);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TKsServerDbDriver::UpdateUserBackupAssociation(const TKsUserBackupAssociationStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    // The old pair is fetched first because the UPDATE overwrites it, and the cached list that
    // must lose the backup may belong to a different user than the one in the record.
    SetSQL("SELECT USERID, BACKUPID FROM TUSERSBACKUPS WHERE ID=:ID");
    SetParamInt64("ID", Record.ID);
    Open();
    const int64_t oldUser = GetFieldInt64("USERID");
    const int64_t oldBackup = GetFieldInt64("BACKUPID");
    SetSQL("UPDATE TUSERSBACKUPS SET USERID=:UserID, BACKUPID=:BackupID, CANBACKUP=:CanBackup, "
           "CANRESTORE=:CanRestore, CANCLEAR=:CanClear WHERE ID=:ID");
    SetParamInt64("UserID", Record.UserID);
    SetParamInt64("BackupID", Record.BackupID);
    SetParamBoolean("CanBackup", Record.CanBackup);
    SetParamBoolean("CanRestore", Record.CanRestore);
    SetParamBoolean("CanClear", Record.CanClear);
    SetParamInt64("Id", Record.ID);
    Execute();
    // When row 12 moves from user 5 to user 7 for backup 40, the cached list of user 5 loses 40
    // and that of user 7 gains it. A change of rights alone skips this block, since no backup list
    // changes.
    if (oldUser != Record.UserID || oldBackup != Record.BackupID) {
        FCacheEngine.RemoveBackupFromUser(oldBackup, oldUser);
        FCacheEngine.AddBackupToUser(Record.BackupID, Record.UserID);
        // The old pair's extended record would otherwise outlive the association.
        FCacheEngine.DeleteBackupExInfosOfBackup(oldBackup);
    }
    // Outside the condition on purpose: the extended records hold the rights, so they are outdated
    // even when the pair stays the same. They are dropped for all users of the backup and read
    // again on demand.
    FCacheEngine.DeleteBackupExInfosOfBackup(Record.BackupID);
}

// The row is found by the pair, not by the association's id, and the date is stored as passed.
// This replaces the NULL that AddUserBackupAssociation stores for a user who has not run the
// backup yet.
void TKsServerDbDriver::SetLastBackupDate(int64_t UserID, int64_t BackupID, TDateTime ClientDate)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TUSERSBACKUPS SET LASTBACKUP=:ClientDate WHERE BACKUPID=:BackupID AND "
           "USERID=:UserID");
    SetParamDateTime("ClientDate", ClientDate);
    SetParamInt64("BackupID", BackupID);
    SetParamInt64("UserID", UserID);
    Execute();
}

// ---------------------------------------------------------------------------------------------
// Time ranges

void TKsServerDbDriver::ReadTimeRangeRow(TKsTimeRangeStruct& Record)
{
    // Expects an open statement that stands on a row and selects all five columns, as both list
    // queries below do. It does not advance, so the caller's loop must call Next.
    Record.ID = GetFieldInt64("ID");
    Record.UserID = GetFieldInt64("USERID");
    Record.Day = GetFieldInteger("DAYNUM");
    Record.StartHour = DateTimeToLocalSeconds(GetFieldDateTime("STARTHOUR"));
    Record.EndHour = DateTimeToLocalSeconds(GetFieldDateTime("ENDHOUR"));
}

// The statement names no order, so callers should not rely on one; GetTimeRangesOfAllUsers sorts
// by id within each user.
void TKsServerDbDriver::ReadTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID)
{
    List.clear();
    SetSQL("SELECT ID, USERID, DAYNUM, STARTHOUR, ENDHOUR FROM TTIMERANGES WHERE USERID=:UserID");
    SetParamInt64("UserID", UserID);
    Open();
    while (!Eof()) {
        ReadTimeRangeRow(List.emplace_back());
        Next();
    }
}

void TKsServerDbDriver::GetTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID)
{
    TKsDbOperationGuard lock(*this);
    ReadTimeRangesOfUser(List, UserID);
}

void TKsServerDbDriver::GetTimeRangesOfAllUsers(std::map<int64_t, TKsTimeRangeStructs>& Lists)
{
    Lists.clear();
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT ID, USERID, DAYNUM, STARTHOUR, ENDHOUR FROM TTIMERANGES ORDER BY USERID, ID");
    Open();
    while (!Eof()) {
        // The row is read into a local record first, because the list it belongs to is known only
        // once its USERID has been read.
        TKsTimeRangeStruct item{};
        ReadTimeRangeRow(item);
        // Indexing creates the user's list at the first row. Rows with ids 4 and 9 for user 2 and
        // id 3 for user 5 give two entries: user 2 with 4 then 9, and user 5 with 3.
        Lists[item.UserID].push_back(item);
        Next();
    }
}

int64_t TKsServerDbDriver::AddTimeRange(const TKsTimeRangeStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    return AddTimeRangeNoLock(Record);
}

// For callers that already hold the lock, for instance to store several ranges as one
// uninterrupted run. The record's ID is ignored, and the new one is returned.
int64_t TKsServerDbDriver::AddTimeRangeNoLock(const TKsTimeRangeStruct& Record)
{
    const int64_t id = NextGeneratorValue("GEN_TTIMERANGES");
    SetSQL("INSERT INTO TTIMERANGES (ID, USERID, DAYNUM, STARTHOUR, ENDHOUR) VALUES (:ID, :USERID, "
           ":DAYNUM, :STARTHOUR, :ENDHOUR)");
    SetParamInt64("ID", id);
    SetParamInt64("USERID", Record.UserID);
    SetParamInteger("DAYNUM", Record.Day);
    SetParamDateTime("STARTHOUR", LocalSecondsToDateTime(Record.StartHour));
    SetParamDateTime("ENDHOUR", LocalSecondsToDateTime(Record.EndHour));
    Execute();
    return id;
}

void TKsServerDbDriver::UpdateTimeRange(const TKsTimeRangeStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    UpdateTimeRangeNoLock(Record);
}

// The owner is written too, so a record with another UserID moves the range to that user. Callers
// that mean to change only the hours must pass the stored user, which GetTimeRangeUser can supply.
void TKsServerDbDriver::UpdateTimeRangeNoLock(const TKsTimeRangeStruct& Record)
{
    SetSQL("UPDATE TTIMERANGES SET USERID=:UserID, DAYNUM=:DayNum, STARTHOUR=:StartHour, "
           "ENDHOUR=:EndHour WHERE ID=:ID");
    SetParamInt64("UserID", Record.UserID);
    SetParamInteger("DayNum", Record.Day);
    SetParamDateTime("StartHour", LocalSecondsToDateTime(Record.StartHour));
    SetParamDateTime("EndHour", LocalSecondsToDateTime(Record.EndHour));
    SetParamInt64("ID", Record.ID);
    Execute();
}

bool TKsServerDbDriver::DeleteTimeRange(int64_t TimeRangeID)
{
    try {
        // No guard is needed here, as ExecuteWithId takes the lock itself. True means that the
        // statement ran, not that a range was there: an id without a row deletes nothing and still
        // gives true.
        ExecuteWithId("DELETE FROM TTIMERANGES WHERE ID=:ID", "ID", TimeRangeID);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Finds whose range an id names, so that a caller holding only the range's id can tell which user
// it concerns.
void TKsServerDbDriver::GetTimeRangeUser(int64_t& UserID, int64_t TimeRangeID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT USERID FROM TTIMERANGES WHERE ID=:ID");
    SetParamInt64("ID", TimeRangeID);
    Open();
    UserID = GetFieldInt64("USERID");
}
