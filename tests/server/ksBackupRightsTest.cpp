// The backup rights on a catalog of the test's own: administrators pass whatever the
// associations say; anyone else needs an association with that backup that grants the very
// right asked for, as the administration and transaction commands rely on.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ksBackupRecords.h"
#include "ksBackupRights.h"
#include "ksKestrumDbDriver.h"
#include "ksTestSite.h"
#include "ksText.h"

namespace {

int64_t AddBackup(TKsServerDbDriver& Db, const std::string& Name, int64_t UserId)
{
    TKsBackupStruct record{};
    CopyToCharArray(record.Name, Name);
    return Db.AddBackup(record, UserId);
}

TEST(KsBackupRights, AdministratorsPassAndOthersNeedTheRightAskedFor)
{
    TKsTestSite site;
    TKsServerDbDriver& db = site.Db();
    const int64_t owner = site.AddUser("owner");
    const int64_t reader = site.AddUser("reader");
    const int64_t cleaner = site.AddUser("cleaner");
    const int64_t stranger = site.AddUser("stranger");
    const int64_t shared = AddBackup(db, "Shared", owner);
    // Explicit rights, not the group's defaults: backup, restore, clear.
    db.AddUserBackupAssociation(false, true, false, false, shared, owner);
    db.AddUserBackupAssociation(false, false, true, false, shared, reader);
    db.AddUserBackupAssociation(false, false, false, true, shared, cleaner);
    // The reader's own backup, with every right: it grants nothing on the shared one.
    const int64_t own = AddBackup(db, "Reader's", reader);
    db.AddUserBackupAssociation(false, true, true, true, own, reader);

    struct TCase {
        const char* Who;
        int64_t User;
        bool Admin;
        bool Backup;
        bool Restore;
        bool Clear;
    };
    const TCase cases[] = {
        {"owner", owner, false, true, false, false},
        {"reader", reader, false, false, true, false},
        {"cleaner", cleaner, false, false, false, true},
        {"stranger", stranger, false, false, false, false},
        {"administrator without an association", stranger, true, true, true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Who);
        EXPECT_EQ(KsHasBackupRight(db, c.Admin, c.User, shared, kKsBackupRightBackup), c.Backup);
        EXPECT_EQ(KsHasBackupRight(db, c.Admin, c.User, shared, kKsBackupRightRestore), c.Restore);
        EXPECT_EQ(KsHasBackupRight(db, c.Admin, c.User, shared, kKsBackupRightClear), c.Clear);
    }
    EXPECT_TRUE(KsHasBackupRight(db, false, reader, own, kKsBackupRightBackup));
    EXPECT_FALSE(KsHasBackupRight(db, false, owner, own, kKsBackupRightRestore));
}

} // namespace
