#pragma once
// What the storage needs from the catalog when a transaction commits: the export texts of one
// backup's rows, written into the backup folder (system/backupmd.bsys and
// system/backupfat.bsys) so that the folder can be read back into a catalog on its own. The
// catalog side implements it over a connected catalog driver (in that driver's transaction,
// under its operation lock or as its only user); tests use a fake.

#include <cstdint>

#include "ksStreams.h"

class TKsBackupCatalogExporter {
public:
    virtual ~TKsBackupCatalogExporter() = default;

    // The metadata export of the backup (backup row, roots, account, programs, validators,
    // filters, associations, users, groups) as text, written to Dest at its position. False
    // when any step of the export failed; Dest may then hold part of the text.
    virtual bool ExportBackupMetadata(int64_t BackupId, TKsStream& Dest) = 0;
    // The content export of the backup (files, versions, backup versions), the same way.
    virtual bool ExportBackupContent(int64_t BackupId, TKsStream& Dest) = 0;
};
