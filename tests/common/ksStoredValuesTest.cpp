// The values that the wire and the catalog carry, pinned by name: a constant renamed or moved
// keeps its value, or this table says which one changed.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "ksAdminRecords.h"
#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksEventRecords.h"
#include "ksGatewayRecords.h"
#include "ksSessionRecords.h"

namespace {

// One row of a bit table. Name only labels a failure, Value is the constant as the headers define
// it now, and Stored is the literal written out by hand, so a changed header makes the two differ.
struct TPinned {
    const char* Name;
    uint32_t Value;
    uint32_t Stored;
};

// One field's bits: each value as stored, and no two names for one bit.
void ExpectBits(const char* Field, const std::vector<TPinned>& Bits)
{
    // Adds the field's name to each failure below, since one test may send several tables through
    // this loop.
    SCOPED_TRACE(Field);
    // Collects the bits of the rows already checked. With 0x1 and 0x40 done it holds 0x41, so a
    // following 0x80 overlaps nothing while a second 0x40 would be reported.
    uint32_t seen = 0;
    for (const TPinned& bit : Bits) {
        // EXPECT rather than ASSERT lets the loop go on, so one run names each constant that
        // moved.
        EXPECT_EQ(bit.Value, bit.Stored) << bit.Name;
        // Zero has no bit set and 0x3 has two, so both fail here. Zero would slip through the
        // overlap test below, because it shares a bit with nothing.
        EXPECT_EQ(std::popcount(bit.Value), 1) << bit.Name << " is one bit";
        EXPECT_EQ(seen & bit.Value, 0u) << bit.Name << " shares its bit with another name";
        seen |= bit.Value;
    }
}

} // namespace

TEST(StoredValues, BackupRecordBits)
{
    // Only listed rows are checked. The values between 0x1 and 0x40 have no row, and a constant
    // added there stays unpinned until it gets one.
    ExpectBits("StorageOptions", {
                                     {"kStorageOptionKeepsContentExport", kStorageOptionKeepsContentExport, 0x1},
                                     {"kStorageOptionContentExportPending", kStorageOptionContentExportPending, 0x40},
                                     {"kStorageOptionUseShadowCopies", kStorageOptionUseShadowCopies, 0x80},
                                     {"kStorageOptionNeverRun", kStorageOptionNeverRun, 0x400},
                                 });
    // The numbering has gaps, at 0x8 and from 0x80 to 0x200. Closing them up would change the
    // stored meaning of the later options, which is what these literals guard against.
    ExpectBits("Options", {
                              {"kBackupOptionIgnoreMetadata", kBackupOptionIgnoreMetadata, 0x1},
                              {"kBackupOptionFollowJunctions", kBackupOptionFollowJunctions, 0x2},
                              {"kBackupOptionIncludeEmptyFiles", kBackupOptionIncludeEmptyFiles, 0x4},
                              {"kBackupOptionStopAtFailedRoot", kBackupOptionStopAtFailedRoot, 0x10},
                              {"kBackupOptionIncludeSystemFiles", kBackupOptionIncludeSystemFiles, 0x20},
                              {"kBackupOptionDistrustServerHash", kBackupOptionDistrustServerHash, 0x40},
                              {"kBackupOptionKeepArchiveBits", kBackupOptionKeepArchiveBits, 0x400},
                          });
    // Separate bits let one stored value name several criteria: modification with content MD5 is
    // 0x1 | 0x4 = 0x5.
    ExpectBits("CompareCriteria", {
                                      {"kCompareCriteriaModification", kCompareCriteriaModification, 0x1},
                                      {"kCompareCriteriaArchiveBit", kCompareCriteriaArchiveBit, 0x2},
                                      {"kCompareCriteriaContentMd5", kCompareCriteriaContentMd5, 0x4},
                                  });
}

TEST(StoredValues, ProgramRecordBits)
{
    // These rows fill bits 0 to 2, together 0x7, which is why the shift checked after them is 3:
    // an option of 0x1 shifted by it becomes 0x8. A fourth operation bit would land on that first
    // shifted option.
    ExpectBits("TKsBackupProgramStruct.Options", {
                                                     {"kProgramRecordForBackups", kProgramRecordForBackups, 0x1},
                                                     {"kProgramRecordForRestores", kProgramRecordForRestores, 0x2},
                                                     {"kProgramRecordForClears", kProgramRecordForClears, 0x4},
                                                 });
    // The program's own bits start above the three operation bits.
    EXPECT_EQ(kProgramRecordOptionsShift, 3);
}

TEST(StoredValues, UserRightBits)
{
    // The rights are passed as int32_t while a row holds uint32_t. The cast is needed because
    // braces refuse to narrow a signed parameter that is not a constant.
    const auto right = [](const char* Name, int32_t Value, uint32_t Stored) {
        return TPinned{Name, static_cast<uint32_t>(Value), Stored};
    };
    // The ten rights run without a gap from 0x001 to 0x200, together 0x3FF.
    ExpectBits("Rights", {
                             right("kUserRightEnabled", kUserRightEnabled, 0x001),
                             right("kUserRightTransactions", kUserRightTransactions, 0x002),
                             right("kUserRightCreateBackups", kUserRightCreateBackups, 0x004),
                             right("kUserRightModifyBackups", kUserRightModifyBackups, 0x008),
                             right("kUserRightDeleteBackups", kUserRightDeleteBackups, 0x010),
                             right("kUserRightAdministrator", kUserRightAdministrator, 0x020),
                             right("kUserRightCarried", kUserRightCarried, 0x040),
                             right("kUserRightNoBackup", kUserRightNoBackup, 0x080),
                             right("kUserRightNoReinitialise", kUserRightNoReinitialise, 0x100),
                             right("kUserRightNoRestore", kUserRightNoRestore, 0x200),
                         });
}

TEST(StoredValues, SessionBits)
{
    // The lowest bit listed is 0x4, so this table says nothing about 0x1 and 0x2.
    ExpectBits("StartSession Options", {
                                           {"kKsSessionForBackup", kKsSessionForBackup, 0x4},
                                           {"kKsSessionExtraOption", kKsSessionExtraOption, 0x8},
                                           {"kKsSessionMailReports", kKsSessionMailReports, 0x10},
                                           {"kKsSessionNoReport", kKsSessionNoReport, 0x20},
                                       });
    // With a single row the overlap test cannot fail. The stored value and the one-bit rule are
    // what count here.
    ExpectBits("TKsServerPublicInfos.Flags", {{"kKsServerNeverConfigured", kKsServerNeverConfigured, 0x1}});
}

TEST(StoredValues, RequestBits)
{
    ExpectBits("LockBackup Options", {
                                         {"kLockBackupOne", kLockBackupOne, 0x1},
                                         {"kLockBackupAllOfUser", kLockBackupAllOfUser, 0x2},
                                         {"kLockBackupAdminOnly", kLockBackupAdminOnly, 0x4},
                                     });
    // One table serves both requests, so a bit changed here changes what export and import each
    // understand. The value 0x4 has no row.
    ExpectBits("ExportBackup and ImportBackup Options", {
                                                            {"kMoveMetadata", kMoveMetadata, 0x1},
                                                            {"kMoveContent", kMoveContent, 0x2},
                                                            {"kMoveAccessStringAsIs", kMoveAccessStringAsIs, 0x8},
                                                        });
    // The cast gives the constant the unsigned type that the row's Value member has.
    ExpectBits("GetUserEventsHistory Options",
               {{"kEventsHistoryEveryDate", static_cast<uint32_t>(kEventsHistoryEveryDate), 0x1}});
}

TEST(StoredValues, TransactionKinds)
{
    // StartTransaction carries them, the operation records keep them, and the backup rights
    // are numbered after them.
    const struct {
        // Kinds are consecutive numbers, not bits, so they cannot go through ExpectBits: tkBackup
        // is 0 and tkDelete is 3, and both would fail its one-bit test.
        TKsTransactionKind Kind;
        uint8_t Stored;
    } kinds[] = {{tkBackup, 0}, {tkRestore, 1}, {tkReinitialise, 2}, {tkDelete, 3}};
    for (const auto& kind : kinds) {
        EXPECT_EQ(static_cast<uint8_t>(kind.Kind), kind.Stored);
    }
}

TEST(StoredValues, PutTypesAndTheirWireValues)
{
    // The put type's own value (the client's file states follow it) and the value PutType
    // carries on the wire.
    const struct {
        const char* Name;
        TKsPutType Type;
        uint8_t Value;
        // SendFile is 0 in both numberings. RefusedNoWire takes 1 in the enum but has no wire
        // value of its own, shown here as 255, so each later type travels as one less than its
        // enum value: RetryLater is 6 and goes out as 5.
        uint8_t Wire;
    } types[] = {
        {"SendFile", TKsPutType::SendFile, 0, 0},           {"RefusedNoWire", TKsPutType::RefusedNoWire, 1, 255},
        {"NothingToSend", TKsPutType::NothingToSend, 2, 1}, {"SoftQuota", TKsPutType::SoftQuota, 3, 2},
        {"HardQuota", TKsPutType::HardQuota, 4, 3},         {"Refused", TKsPutType::Refused, 5, 4},
        {"RetryLater", TKsPutType::RetryLater, 6, 5},
    };
    for (const auto& type : types) {
        SCOPED_TRACE(type.Name);
        EXPECT_EQ(static_cast<uint8_t>(type.Type), type.Value);
        EXPECT_EQ(PutTypeToWire(type.Type), type.Wire);
        // The starting value matters. In the rows that have a wire value it differs from the
        // expected type, so a read that sets nothing is caught. In the 255 row it already is the
        // expected type.
        TKsPutType read = TKsPutType::RefusedNoWire;
        // Reading succeeds for 0 to 5 and must return false for 255, which is not a type that can
        // be received.
        EXPECT_EQ(PutTypeFromWire(type.Wire, read), type.Wire != 255);
        EXPECT_EQ(read, type.Type);
    }
}
