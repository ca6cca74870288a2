// What a user's association with another user's backup lets it do, over TCP: the association's
// rights (backup, restore, clear) bind the commands that clear or delete the backup, not only
// the opening of a transaction, and the backup's configuration (record, flags, roots,
// validators, filters, programs, lock) is its owner's alone (with the administrators'),
// whatever the share grants. A table of commands by association, each refusal leaving the catalog as it
// was; and a restore transaction that cannot put, delete or change files.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksAdminContentFixture.h"
#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksClock.h"
#include "ksServerFixture.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUtils.h"
#include "ksValidatorRecords.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

constexpr int kOk = 0;
// The code a command must return when the session lacks the right or ownership it needs.
constexpr int kNotOwned = 568;

// The next reply's code: 0 for a Response or the acknowledgement, the code of an Error.
int ReplyCode(TKsConnection& Connection)
{
    // An Error reply surfaces as an exception, whose code becomes the result. On success the
    // property block is read too, although nothing uses it, because unread bytes would be taken
    // for the start of the next reply on this connection.
    try {
        std::string line;
        TKsStatus status;
        TKsStackBase::ReadNextStatusLine(Connection, line, status);
        TKsMessage message;
        TKsStackBase::ReadPropertyBlock(Connection, message);
        return kOk;
    } catch (const EKsProtocolError& E) {
        return E.Code();
    }
}

// Writes a query whose properties come from EncodeTo and does not wait for the answer. The caller
// must read that answer, with ReadId or ReplyCode, before it can make sense of a later one on the
// same connection.
template <typename Encode>
void SendRecord(TKsConnection& Connection, const std::string& Command, int64_t SessionId, Encode EncodeTo)
{
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = Command;
    message.Status.SessionID = SessionId;
    EncodeTo(message);
    TKsStackBase::WriteMessage(Connection, message);
}

// The property holding the new record's ID differs by command ("ID", "ValidatorID", "FilterID"),
// so the caller names it.
int64_t ReadId(TKsConnection& Connection, const std::string& Key)
{
    TKsMessage reply;
    TKsStackBase::ReadResponse(Connection, reply);
    return TKsStackBase::GetInt64Property(reply, Key, -1, true);
}

// What one row works on: a backup of alice's with one root (one stored file for the
// deletions), a program, a validator with one filter and another without.
struct TTarget {
    // The IDs stay -1 until MakeTarget fills them from the server's replies.
    int64_t Backup = -1;
    int64_t Root = -1;
    int64_t Program = -1;
    int64_t Validator = -1;
    int64_t Filter = -1;
    int64_t BareValidator = -1; // bound to the root, without filters
};

// Adds four users to the site and builds shared backups for them. MakeTarget prepares what a
// command will act on, and CatalogState turns the backup into text, so that a test can compare the
// states before and after a command.
class TKsAssociationRightsTest : public TKsAdminContentTest {
protected:
    // Users associated with alice's backups with one right each, or none.
    void PrepareCatalog(TKsServerDbDriver&) override
    {
        FBacker = FSite->AddUser("backer");
        FRestorer = FSite->AddUser("restorer");
        FClearer = FSite->AddUser("clearer");
        FStranger = FSite->AddUser("stranger");
    }

    // A new backup of alice's, shared with the others as their names say.
    TTarget MakeTarget(TKsTestLogin& Alice, bool WithFile)
    {
        // The backup and its records are created over TCP in alice's session, which makes her the
        // owner, while the associations are written straight into the catalog.
        TTarget target;
        // The counter gives each backup its own name: "Shared 1", "Shared 2" and so on.
        target.Backup = BackupWithFiles(Alice, Format("Shared %d", ++FTargets), WithFile ? 1 : 0, &target.Root);
        TKsServerDbDriver& db = Db();
        // The second, third and fourth flags are the backup, restore and clear rights. Each of the
        // first three users gets exactly one of them, so a command that is let through points to
        // the right that let it through.
        db.AddUserBackupAssociation(false, true, false, false, target.Backup, FBacker);
        db.AddUserBackupAssociation(false, false, true, false, target.Backup, FRestorer);
        db.AddUserBackupAssociation(false, false, false, true, target.Backup, FClearer);
        // The stranger does have an association, with no right set: the row itself must not grant
        // anything.
        db.AddUserBackupAssociation(false, false, false, false, target.Backup, FStranger);
        // Called only for its commit: until then the server cannot see the four associations.
        Db();

        TKsBackupProgramStruct program{};
        // An ID of -1 asks for a new record; the server's reply carries the ID it was given.
        program.ID = -1;
        program.BackupID = target.Backup;
        CopyToCharArray(program.PathName, "/usr/bin/true");
        SendRecord(*Alice, "UpdateBackupProgram", Alice.Session,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeBackupProgramStruct(program, M, -1); });
        target.Program = ReadId(*Alice, "ID");
        TKsValidatorStruct validator{};
        validator.ID = -1;
        validator.BackupID = target.Backup;
        // This validator belongs to the backup as a whole, not to a root; it is the one that
        // receives the filter.
        validator.RootID = -1;
        CopyToCharArray(validator.AlgoName, "mask");
        SendRecord(*Alice, "UpdateValidator", Alice.Session,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeValidatorStruct(validator, M, -1); });
        target.Validator = ReadId(*Alice, "ValidatorID");
        TKsValidatorFilterStruct filter{};
        filter.ID = -1;
        filter.ValidatorID = target.Validator;
        CopyToCharArray(filter.FilterString, "*.tmp");
        SendRecord(*Alice, "UpdateFilter", Alice.Session,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeValidatorFilterStruct(filter, M, -1); });
        target.Filter = ReadId(*Alice, "FilterID");
        // The same struct is sent again with only the root changed. Its ID is still -1, since the
        // reply was read into target, so this creates a second validator instead of changing the
        // first.
        validator.RootID = target.Root;
        SendRecord(*Alice, "UpdateValidator", Alice.Session,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeValidatorStruct(validator, M, -1); });
        target.BareValidator = ReadId(*Alice, "ValidatorID");
        return target;
    }

    // What the catalog holds of a backup, as one comparable text.
    std::string CatalogState(int64_t BackupId)
    {
        // Db() opens a new snapshot, so the text reflects what the server had committed at this
        // moment. Call this after reading a command's reply, not before.
        TKsServerDbDriver& db = Db();
        // A fixed text for a deleted backup still differs from any earlier state, so a deletion
        // counts as a change.
        if (!db.BackupExists(BackupId)) {
            return "gone";
        }
        TKsBackupStruct backup{};
        db.GetBackupInfo(backup, BackupId);
        // The record's raw bytes go in whole, so a change to any of its fields shows without
        // naming them. The string therefore holds binary data: it is good for comparing, not for
        // reading.
        std::string state(reinterpret_cast<const char*>(&backup), sizeof(backup));
        state += Format("|flags %d|files %d", static_cast<int64_t>(db.GetBackupFlags(BackupId)),
                        db.CountFilesOfBackup(BackupId));
        TKsRootsOfBackupStructs roots;
        db.GetRootsOfBackup(roots, BackupId);
        for (const TKsRootOfBackupStruct& root : roots) {
            state += Format("|root %d %s", +root.ID, CharArrayToString(root.LocalPath));
        }
        TKsBackupProgramStructs programs;
        db.GetProgramsOfBackup(programs, BackupId);
        for (const TKsBackupProgramStruct& program : programs) {
            state += Format("|program %d %s", +program.ID, CharArrayToString(program.PathName));
        }
        TKsValidatorStructs validators;
        db.GetValidatorsOfBackup(validators, BackupId);
        for (const TKsValidatorStruct& validator : validators) {
            // The root is included because the two validators of a target differ in it. Filters
            // follow their own validator, so a filter moved to another one would change the text.
            state += Format("|validator %d %d", +validator.ID, +validator.RootID);
            TKsValidatorFilterStructs filters;
            db.GetFiltersOfValidator(filters, validator.ID, BackupId);
            for (const TKsValidatorFilterStruct& filter : filters) {
                state += Format("|filter %d %s", +filter.ID, CharArrayToString(filter.FilterString));
            }
        }
        // Counts the files on disk as well, so a refused command that left the catalog alone but
        // removed stored data would still be noticed.
        state += "|stored " + std::to_string(StoredFiles(BackupId).size());
        return state;
    }

    // Set by PrepareCatalog and used by MakeTarget, so a site must exist before a target is made.
    int64_t FBacker = -1;
    int64_t FRestorer = -1;
    int64_t FClearer = -1;
    int64_t FStranger = -1;
    int FTargets = 0;
};

// What a command needs of the session.
enum class TNeed { Backup, Clear, Owner };

// One row of the command table. Send only writes the request; the test loop reads the reply.
// WithFile asks for a target with one stored file, which the deletions need in order to have
// something to remove.
struct TCommand {
    const char* Name;
    TNeed Need;
    bool WithFile;
    std::function<void(TKsTestLogin&, const TTarget&)> Send;
};

// Runs 14 commands for 6 users, 84 pairs in all. For each pair it compares the reply code with the
// expected one, and the backup's state before and after. The clear right must open only DeleteRoot
// and DeleteBackup; the other 12 commands are for the owner or an administrator.
TEST_F(TKsAssociationRightsTest, EveryChangeOfABackupNeedsTheRightOfItsAssociationOrItsOwner)
{
    const std::vector<TCommand> commands = {
        {"SetBackupFlags", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             SendQuery(*L, "SetBackupFlags", L.Session, {{"BackupID", std::to_string(T.Backup)}, {"NewFlags", "7"}});
         }},
        {"UpdateBackupInfos", TNeed::Owner, false,
         [this](TKsTestLogin& L, const TTarget& T) {
             TKsBackupStruct record{};
             // Starts from the stored record and alters only the name, so an accepted request
             // changes nothing else by accident.
             Db().GetBackupInfo(record, T.Backup);
             CopyToCharArray(record.Name, "Renamed");
             SendRecord(*L, "UpdateBackupInfos", L.Session, [&](TKsMessage& M) {
                 TKsStackBase::AppendProperty(M, "AutolinkWithCurrentUser", "0");
                 TKsStackBase::AppendProperty(M, "UserCreatorID", "-1");
                 TKsGatewayStack::EncodeBackupStruct(record, M, -1);
             });
         }},
        {"UpdateRoot (change)", TNeed::Owner, false,
         [this](TKsTestLogin& L, const TTarget& T) {
             TKsRootOfBackupStruct root{};
             // Keeps the root's existing ID, which makes this a change; the next row sends -1 and
             // so adds a root.
             Db().GetRoot(root, T.Root, T.Backup);
             CopyToCharArray(root.LocalPath, "C:\\Elsewhere");
             SendRecord(*L, "UpdateRoot", L.Session,
                        [&](TKsMessage& M) { TKsGatewayStack::EncodeRootOfBackupStruct(root, M, -1); });
         }},
        {"UpdateRoot (new)", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             TKsRootOfBackupStruct root{};
             root.ID = -1;
             root.BackupID = T.Backup;
             CopyToCharArray(root.LocalPath, "C:\\More");
             SendRecord(*L, "UpdateRoot", L.Session,
                        [&](TKsMessage& M) { TKsGatewayStack::EncodeRootOfBackupStruct(root, M, -1); });
         }},
        {"UpdateBackupProgram", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             TKsBackupProgramStruct program{};
             // The ID of the program made by MakeTarget selects a change of that record, unlike
             // the -1 in the row after it.
             program.ID = T.Program;
             program.BackupID = T.Backup;
             CopyToCharArray(program.PathName, "/tmp/evil");
             SendRecord(*L, "UpdateBackupProgram", L.Session,
                        [&](TKsMessage& M) { TKsGatewayStack::EncodeBackupProgramStruct(program, M, -1); });
         }},
        {"UpdateBackupProgram (new)", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             TKsBackupProgramStruct program{};
             program.ID = -1;
             program.BackupID = T.Backup;
             CopyToCharArray(program.PathName, "/tmp/evil");
             SendRecord(*L, "UpdateBackupProgram", L.Session,
                        [&](TKsMessage& M) { TKsGatewayStack::EncodeBackupProgramStruct(program, M, -1); });
         }},
        {"DeleteBackupProgram", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             // The request names only the program, so the server has to find the backup from it
             // before it can judge the session's rights.
             TKsGatewayStack::WriteDeleteBackupProgramRequest(*L, L.Session, T.Program);
         }},
        {"UpdateValidator", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             TKsValidatorStruct validator{};
             validator.ID = -1;
             validator.BackupID = T.Backup;
             validator.RootID = T.Root;
             CopyToCharArray(validator.AlgoName, "mask");
             SendRecord(*L, "UpdateValidator", L.Session,
                        [&](TKsMessage& M) { TKsGatewayStack::EncodeValidatorStruct(validator, M, -1); });
         }},
        {"DeleteValidator", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             // Uses the validator without filters, so the deletion concerns that single record.
             TKsGatewayStack::WriteDeleteValidatorRequest(*L, L.Session, T.BareValidator);
         }},
        {"UpdateFilter", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             TKsValidatorFilterStruct filter{};
             filter.ID = T.Filter;
             filter.ValidatorID = T.Validator;
             CopyToCharArray(filter.FilterString, "*");
             SendRecord(*L, "UpdateFilter", L.Session,
                        [&](TKsMessage& M) { TKsGatewayStack::EncodeValidatorFilterStruct(filter, M, -1); });
         }},
        {"DeleteValidatorFilter", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             // Only the filter's ID is sent, and the backup is two steps away: from the filter to
             // its validator, and from there to the backup.
             TKsGatewayStack::WriteDeleteValidatorFilterRequest(*L, L.Session, T.Filter);
         }},
        {"LockBackup", TNeed::Owner, false,
         [](TKsTestLogin& L, const TTarget& T) {
             SendQuery(*L, "LockBackup", L.Session,
                       {{"BackupID", std::to_string(T.Backup)}, {"UserID", "-1"}, {"Options", "1"}, {"Lock", "1"}});
         }},
        {"DeleteRoot", TNeed::Clear, true,
         [](TKsTestLogin& L, const TTarget& T) {
             SendQuery(*L, "DeleteRoot", L.Session, {{"RootID", std::to_string(T.Root)}});
         }},
        {"DeleteBackup", TNeed::Clear, true,
         [](TKsTestLogin& L, const TTarget& T) {
             SendQuery(*L, "DeleteBackup", L.Session, {{"BackupID", std::to_string(T.Backup)}, {"Detach", "0"}});
         }},
    };

    // The six sessions stay open for the whole table. Alice's also creates the targets, so her
    // reply to a command must be read before MakeTarget uses her connection again.
    TKsTestLogin alice = Login("alice");
    TKsTestLogin backer = Login("backer");
    TKsTestLogin restorer = Login("restorer");
    TKsTestLogin clearer = Login("clearer");
    TKsTestLogin stranger = Login("stranger");
    TKsTestLogin root = Login("root");
    struct TRow {
        const char* Who;
        TKsTestLogin* Login;
        bool Backup;
        bool Clear;
        bool Owner; // the owner or an administrator
    };
    // The rights repeat what MakeTarget grants, so a change there must be made here too. "Backup
    // only" and "restore only" end up refused everywhere, as no command in the table needs just
    // their right.
    const TRow rows[] = {
        {"owner", &alice, true, true, true},
        {"backup only", &backer, true, false, false},
        {"restore only", &restorer, false, false, false},
        {"clear only", &clearer, false, true, false},
        {"no right", &stranger, false, false, false},
        {"administrator", &root, true, true, true},
    };
    for (const TCommand& command : commands) {
        // A refusal leaves the target as it was (checked), so only an allowed change needs a
        // new one for the next row.
        std::optional<TTarget> fresh;
        // With the rows in this order, an owner command uses two targets: the owner changes the
        // first, and the four refused users leave the second for the administrator. A clear
        // command uses three, because "clear only" uses up the second. That makes 12 * 2 + 2 * 3 =
        // 30 backups when all goes as expected.
        for (const TRow& row : rows) {
            SCOPED_TRACE(std::string(command.Name) + " by " + row.Who);
            if (!fresh) {
                fresh = MakeTarget(alice, command.WithFile);
            }
            // A copy, because fresh.reset() below destroys the original while the ID is still
            // needed for the comparison.
            const TTarget target = *fresh;
            const std::string before = CatalogState(target.Backup);
            command.Send(*row.Login, target);
            const bool allowed = command.Need == TNeed::Clear   ? row.Clear
                                 : command.Need == TNeed::Owner ? row.Owner
                                                                : row.Backup;
            // Reading the reply first also makes sure the server has dealt with the command before
            // CatalogState looks.
            EXPECT_EQ(ReplyCode(**row.Login), allowed ? kOk : kNotOwned);
            if (allowed) {
                fresh.reset();
                // Proves that the request really does something; otherwise a command without
                // effect would make the refusals above look right for nothing.
                EXPECT_NE(CatalogState(target.Backup), before);
            } else {
                EXPECT_EQ(CatalogState(target.Backup), before);
            }
        }
    }
}

// Opens a restore transaction with the restore right and sends it three commands that would alter
// files. Each must be refused while the transaction stays usable, and the state after the commit
// must equal the one at the start.
TEST_F(TKsAssociationRightsTest, ARestoreTransactionChangesNoFile)
{
    TKsTestLogin alice = Login("alice");
    // The stored file is needed here: it gives the version list its single item, which the cases
    // below work on.
    const TTarget target = MakeTarget(alice, true);
    const std::string before = CatalogState(target.Backup);

    TKsTestLogin restorer = Login("restorer");
    TKsUploadClient client(*restorer, restorer.Session);
    // A backup transaction is not the restore right's to open.
    try {
        client.StartTransaction(target.Backup, tkBackup);
        ADD_FAILURE() << "a backup transaction was admitted on the restore right";
    } catch (const EKsProtocolError&) {
    }
    client.StartTransaction(target.Backup, tkRestore);
    // The versions request below carries no root of its own, so the root has to be selected first.
    client.SetCurrentRoot(target.Root);
    TKsVersionsListParams params;
    // A date ahead of the present, so that the version just uploaded is not left out as too
    // recent.
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(*restorer, restorer.Session, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(*restorer, items);
    // Has to be an ASSERT: the cases below read items[0], which an empty list does not have.
    ASSERT_EQ(items.size(), 1u);

    struct TCase {
        const char* Name;
        std::function<void()> Send;
    };
    const TCase cases[] = {
        {"PutFile",
         [&] {
             TKsPutFileInfos infos;
             infos.Item.RelativePath = "planted.txt";
             TKsBackupStack::WritePutFileRequest(*restorer, restorer.Session, 1, 1, infos, target.Root, false);
         }},
        {"DeleteFile",
         [&] {
             // Names the file that really exists, so the refusal cannot be put down to a missing
             // one.
             TKsBackupStack::WriteDeleteFileRequest(*restorer, restorer.Session,
                                                    {{items[0].FileID, items[0].RelativePath}});
         }},
        {"SetProperties",
         [&] {
             // Changes one field of a copy; items[0] stays as listed for the download further
             // down.
             TKsFileVersionItem item = items[0];
             item.UID = 4242;
             TKsBackupStack::WriteFileMetadataRequest(*restorer, restorer.Session, 1, 1, item);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Send();
        const TKsErrorReply refused = ReadErrorReply(*restorer);
        // Not the 568 of the other test: the command is refused for the kind of transaction it
        // arrives in, whatever the user's association says. The text is checked too, to tie the
        // code to that reason.
        EXPECT_EQ(refused.Code, 509);
        EXPECT_NE(refused.Text.find("Invalid command received in transaction."), std::string::npos) << refused.Text;
    }
    // The restore itself still works, and its commit keeps the backup as it was.
    TKsBackupStack::WriteDownloadFileMetadatasRequest(*restorer, restorer.Session, items[0].VersionID);
    EXPECT_EQ(ReplyCode(*restorer), kOk);
    // The commit comes before the comparison, since a change made inside the transaction could
    // stay invisible to the fixture's own connection until then.
    client.Commit();
    EXPECT_EQ(CatalogState(target.Backup), before);
}

} // namespace
