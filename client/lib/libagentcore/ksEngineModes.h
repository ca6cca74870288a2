#pragma once
// What one kernel run does. The host asks for an operation (ksbExecute's Operation, 0 to 4);
// the engine runs the mode of that operation. The mode's value is the byte the host's events
// carry (the threads keep it as that byte, see TKsRootThread::Mode), so the values are fixed.

#include <cstdint>
#include <optional>

#include "ksBackupStack.h"

enum class TKsEngineMode : uint8_t {
    Backup = 1,        // back up the backup's roots
    QueuedBackup = 2,  // back up the sources already queued in each root; no operation asks for it
    Restore = 3,       // restore whole roots, each where the host says
    ManualRestore = 4, // restore the versions the host chose, each to its own target
    Clear = 5,         // clear (reinitialise) the backup on the server
    SessionOnly = 6,   // an empty transaction, which this server runs as the backup's deletion
};

// The byte of Mode, as the events and the threads carry it.
constexpr uint8_t KsModeByte(TKsEngineMode Mode)
{
    return static_cast<uint8_t>(Mode);
}

// The mode of a byte from 1 to 6; nothing for any other byte.
constexpr std::optional<TKsEngineMode> KsEngineModeOf(uint8_t Mode)
{
    if (Mode < KsModeByte(TKsEngineMode::Backup) || Mode > KsModeByte(TKsEngineMode::SessionOnly)) {
        return std::nullopt;
    }
    return static_cast<TKsEngineMode>(Mode);
}

// The mode of a ksbExecute operation: 0 backup, 1 restore of the roots, 2 restore of chosen
// versions, 3 clear, 4 session only; nothing for any other operation.
constexpr std::optional<TKsEngineMode> KsEngineModeOfOperation(int32_t Operation)
{
    switch (Operation) {
    case 0:
        return TKsEngineMode::Backup;
    case 1:
        return TKsEngineMode::Restore;
    case 2:
        return TKsEngineMode::ManualRestore;
    case 3:
        return TKsEngineMode::Clear;
    case 4:
        return TKsEngineMode::SessionOnly;
    default:
        return std::nullopt;
    }
}

constexpr bool IsBackupMode(TKsEngineMode Mode)
{
    return Mode == TKsEngineMode::Backup || Mode == TKsEngineMode::QueuedBackup;
}

constexpr bool IsRestoreMode(TKsEngineMode Mode)
{
    return Mode == TKsEngineMode::Restore || Mode == TKsEngineMode::ManualRestore;
}

constexpr bool IsClearMode(TKsEngineMode Mode)
{
    return Mode == TKsEngineMode::Clear || Mode == TKsEngineMode::SessionOnly;
}

// The transaction kind StartTransaction sends for Mode.
constexpr TKsTransactionKind TransactionKindOf(TKsEngineMode Mode)
{
    switch (Mode) {
    case TKsEngineMode::Restore:
    case TKsEngineMode::ManualRestore:
        return tkRestore;
    case TKsEngineMode::Clear:
        return tkReinitialise;
    case TKsEngineMode::SessionOnly:
        return tkDelete;
    case TKsEngineMode::Backup:
    case TKsEngineMode::QueuedBackup:
        break;
    }
    return tkBackup;
}
