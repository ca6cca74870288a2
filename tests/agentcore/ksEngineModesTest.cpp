// The engine modes: the bytes the host's events carry, the operation each comes from and the
// transaction kind each sends.

#include <gtest/gtest.h>

#include <cstdint>

#include "ksEngineModes.h"
#include "ksEngineThreads.h"

// The byte is checked in both directions, mode to byte and byte to mode, so the two conversions
// cannot drift apart; the operation is checked only towards the mode.
TEST(EngineModes, EachModeKeepsItsByteItsOperationAndItsTransactionKind)
{
    // Byte and operation do not run in step: QueuedBackup takes byte 2 but has no operation, so
    // Restore is byte 3 and operation 1. In each row exactly one of Backup, Restore and Clear is
    // true, and Clear covers both tkReinitialise and tkDelete.
    const struct {
        const char* Name;
        TKsEngineMode Mode;
        uint8_t Byte;
        int32_t Operation; // -1: no operation asks for it
        TKsTransactionKind Kind;
        bool Backup, Restore, Clear;
    } modes[] = {
        {"Backup", TKsEngineMode::Backup, 1, 0, tkBackup, true, false, false},
        {"QueuedBackup", TKsEngineMode::QueuedBackup, 2, -1, tkBackup, true, false, false},
        {"Restore", TKsEngineMode::Restore, 3, 1, tkRestore, false, true, false},
        {"ManualRestore", TKsEngineMode::ManualRestore, 4, 2, tkRestore, false, true, false},
        {"Clear", TKsEngineMode::Clear, 5, 3, tkReinitialise, false, false, true},
        {"SessionOnly", TKsEngineMode::SessionOnly, 6, 4, tkDelete, false, false, true},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.Name);
        EXPECT_EQ(KsModeByte(mode.Mode), mode.Byte);
        EXPECT_EQ(KsEngineModeOf(mode.Byte), mode.Mode);
        // The -1 marks an absence and is not an input: looked up as an operation it has no mode,
        // as the next test expects.
        if (mode.Operation >= 0) {
            EXPECT_EQ(KsEngineModeOfOperation(mode.Operation), mode.Mode);
        }
        EXPECT_EQ(TransactionKindOf(mode.Mode), mode.Kind);
        EXPECT_EQ(IsBackupMode(mode.Mode), mode.Backup);
        EXPECT_EQ(IsRestoreMode(mode.Mode), mode.Restore);
        EXPECT_EQ(IsClearMode(mode.Mode), mode.Clear);
    }
}

TEST(EngineModes, BytesAndOperationsOutsideTheModesHaveNone)
{
    // 0 and 7 are the nearest bytes on either side of the modes' range of 1 to 6, and 255 is the
    // largest a byte can hold.
    for (const uint8_t byte : {0, 7, 255}) {
        EXPECT_FALSE(KsEngineModeOf(byte).has_value()) << int(byte);
    }
    for (const int32_t operation : {-1, 5, 1000}) {
        EXPECT_FALSE(KsEngineModeOfOperation(operation).has_value()) << operation;
    }
}

// For example, Sent past the soft quota is 1 + 0 * 256 + 1 * 65536 = 0x010001, while HardQuota is
// 0 + 4 * 256 = 0x000400: the lowest byte is 1 for Sent alone.
TEST(EngineModes, SentFileOutcomesKeepTheirCodes)
{
    // Success + state * 256 + flags * 65536, as the host's file events carry it.
    const struct {
        TKsPutFileState State;
        uint8_t Flags;
        int32_t Code;
    } outcomes[] = {
        {TKsPutFileState::Sent, 0, 0x000001},        {TKsPutFileState::Sent, kKsPutFilePastSoftQuota, 0x010001},
        {TKsPutFileState::NotReadable, 0, 0x000100}, {TKsPutFileState::RefusedNoWire, 0, 0x000200},
        {TKsPutFileState::Failed, 0, 0x000300},      {TKsPutFileState::HardQuota, 0, 0x000400},
        {TKsPutFileState::Refused, 0, 0x000500},     {TKsPutFileState::RetryLater, 0, 0x000600},
    };
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(TKsBackupThread::PutResultCode(outcome.State, outcome.Flags), outcome.Code)
            << int(static_cast<uint8_t>(outcome.State));
    }
}
