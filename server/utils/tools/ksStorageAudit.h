#pragma once
// The actions of storeaudit: every stored file that the catalog lists must exist on disk.
// Presence only: no stored file is opened, so a damaged one counts as available (the server's
// storage check, from the console, reads them); the summary says so. The stored files of a
// backup's folder that no version names are listed too.
// For every backup it finds the backup's folder in its storage account and looks, version by
// version, for the stored file; it reports each missing backup folder ("storage unit") and
// each missing stored file, keeps the console title at the progress of the backup being
// checked, and ends with a summary. It only reads the catalog.
//
// Catalog text (backup names, ISO-8859-1) is written in UTF-8 with every control byte as "?",
// so that it reads as it was typed and cannot drive the administrator's terminal.

#include <cstdint>
#include <string>
#include <vector>

#include "ksDbDriver.h"
#include "ksToolFrame.h"

// Verbosity: 0 only what is missing and the summary, 1 also a header per backup, 2 also a
// progress line per version.
inline constexpr uint8_t kVerbosityLow = 0;
inline constexpr uint8_t kVerbosityNormal = 1;
inline constexpr uint8_t kVerbosityHigh = 2;

struct TKsScanTotals {
    uint32_t MissingUnits = 0;
    int64_t MissingFiles = 0;
    // Stored files of a backup's folder that none of its versions names: nothing is missing,
    // but they may hold the only copy of what a catalog restored from an earlier backup no
    // longer lists.
    int64_t UnnamedFiles = 0;
};

// One backup to check: its storage account's PATH (folder or access string) and its id.
struct TKsBackupItem {
    std::string AccountPath;
    int64_t BackupId = 0;
};
using TKsBackupsList = std::vector<TKsBackupItem>;

// Lines in bright red or green when standard output is a terminal, plain otherwise.
void WriteLnRed(const std::string& Text);
void WriteLnGreen(const std::string& Text);

bool IsStorageFileMissing(const std::string& FileName, int64_t StorageId);

bool GlobalCheck(TKsDbDriver& Driver, uint8_t Verbosity);
void RunGlobalCheck(TKsDbDriver& Driver, const std::string& WriterUID, uint8_t Verbosity, TKsScanTotals& Totals);
void CheckBackupStorage(TKsDbDriver& Driver, uint8_t Verbosity, const std::string& WriterUID, TKsScanTotals& Totals,
                        const std::string& AccountPath, int64_t BackupId);
// The summary's last line: the scan looks for the files, it does not read them.
inline constexpr const char* kPresenceOnlyNote =
    "    (Presence only: the stored files' contents are not read; the console's storage check reads them.)";
// Writes the summary; true when nothing is missing (files named by no version are told, and
// do not fail the check).
bool PrintScanSummary(const TKsScanTotals& Totals);

// Recognised, but nothing is defined for them to check: each says so and fails.
bool CheckUser(const std::string& UserId, TKsDbDriver& Driver);
bool CheckAccount(const std::string& Account, TKsDbDriver& Driver);

// The list of the actions that -help writes (without the final line end), and the line of a
// run given none that it knows.
extern const char* const kStorageAuditHelp;
extern const char* const kStorageAuditNoAction;

// The tool's part of the frame: -help and a missing action are answered without the catalog.
void RunStorageAudit(TKsToolContext& Context);
