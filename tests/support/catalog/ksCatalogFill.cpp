#include "ksCatalogFill.h"

#include <stdexcept>
#include <string>

#include "ksText.h"

namespace {

void Run(TKsDbDriverBase& Db, const std::string& Sql)
{
    Db.SetSQL(Sql);
    Db.Execute();
}

// Numbers 0 to 99,999 as N.I, from five digits.
const char* const kNumbers =
    "WITH D AS (SELECT 0 AS V FROM RDB$DATABASE UNION ALL SELECT 1 FROM RDB$DATABASE UNION ALL SELECT 2 FROM "
    "RDB$DATABASE UNION ALL SELECT 3 FROM RDB$DATABASE UNION ALL SELECT 4 FROM RDB$DATABASE UNION ALL SELECT 5 FROM "
    "RDB$DATABASE UNION ALL SELECT 6 FROM RDB$DATABASE UNION ALL SELECT 7 FROM RDB$DATABASE UNION ALL SELECT 8 FROM "
    "RDB$DATABASE UNION ALL SELECT 9 FROM RDB$DATABASE), N AS (SELECT A.V + 10 * B.V + 100 * C.V + 1000 * E.V + "
    "10000 * G.V AS I FROM D A, D B, D C, D E, D G) ";

// The root's usage row as the server keeps it, from the versions the fill wrote past it.
void WriteRootUsage(TKsDbDriverBase& Db, int64_t RootID)
{
    const std::string versions = Format("FROM TFILES F JOIN TVERSIONS V ON V.FILEID=F.ID WHERE F.ROOTID=%d", RootID);
    Run(Db, Format("UPDATE TROOTUSAGE SET VERSIONS=(SELECT COUNT(*) %s AND V.PV IN (0, 1)), FILESIZES=(SELECT "
                   "COALESCE(SUM(V.FILESIZE), 0) %s AND V.PV IN (0, 1)), MAXSTORAGEID=MAXVALUE(MAXSTORAGEID, (SELECT "
                   "COALESCE(MAX(V.STORAGEID), 0) %s)) WHERE ROOTID=%d",
                   versions, versions, versions, RootID));
}

} // namespace

int64_t KsFillOtherBackups(TKsDbDriverBase& Db, int Backups, int Files, int Versions, int64_t FirstId)
{
    if (Files < 1 || Files > 100000 || Versions < 1 || Versions > 20 || Backups < 0) {
        throw std::invalid_argument(Format("cannot fill %d backups of %d files of %d versions", Backups, Files, Versions));
    }
    // Per backup: its user, link, root and runs take the ids Base to Base + 99; its files
    // Base + 100 + I, their versions (file id) * 32 + V, far above every file id.
    int64_t base = FirstId;
    for (int backup = 0; backup < Backups; ++backup) {
        const int64_t id = base;
        Run(Db, Format("INSERT INTO TUSERS (ID, USERNAME, RIGHTS) VALUES (%d, 'other%d@fill', 0)", id, id));
        Run(Db, Format("INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME, PLATFORMID) VALUES (%d, 1, 'other %d', 2)", id,
                       id));
        Run(Db, Format("INSERT INTO TUSERSBACKUPS (ID, USERID, BACKUPID, CANBACKUP, CANRESTORE, CANCLEAR) VALUES "
                       "(%d, %d, %d, 1, 1, 1)",
                       id, id, id));
        Run(Db, Format("INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH, \"RECURSIVE\") VALUES (%d, %d, '/srv/%d/', 1)", id,
                       id, id));
        for (int run = 0; run < Versions; ++run) {
            Run(Db, Format("INSERT INTO TBACKUPVERSIONS VALUES (%d, %d, DATEADD(%d DAY TO TIMESTAMP '2025-01-01'), "
                           "DATEADD(%d DAY TO TIMESTAMP '2025-01-01'))",
                           id + 1 + run, id, run, run));
        }
        Run(Db, Format("INSERT INTO TFILES (ID, ROOTID, FILEPATH, DSESSION) %sSELECT %d + 100 + I, %d, 'folder ' || "
                       "(I / 100) || '/file ' || I || '.txt', 0 FROM N WHERE I < %d",
                       kNumbers, id, id, Files));
        // Version V of a file is made by run V and ended by run V + 1; the last is live.
        for (int version = 0; version < Versions; ++version) {
            const int64_t ended = version + 1 < Versions ? id + 2 + version : 0;
            Run(Db, Format("INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, HASH, FILESIZE, STOREDSIZE, "
                           "CMPRALGO, ENCRALGO, PV, DSESSION, STORAGEID) SELECT ID * 32 + %d, ID, %d, %d, 'H', 100, "
                           "50, '', '', 0, 0, ID * 32 + %d FROM TFILES WHERE ROOTID=%d",
                           version, id + 1 + version, ended, version, id));
        }
        WriteRootUsage(Db, id);
        Db.CommitAndRestart();
        base += 100 + Files;
    }
    return base;
}

void KsFillVersionStates(TKsDbDriverBase& Db, int Backups, int Files, int64_t FirstId)
{
    int64_t base = FirstId;
    for (int backup = 0; backup < Backups; ++backup) {
        const int64_t id = base;
        Run(Db, Format("UPDATE TBACKUPS SET MULTIPLEVERS=%d WHERE ID=%d", backup % 2 == 0 ? 1 : 0, id));
        // Version 30 of a file: stored by a run kept as partial (no run made it yet).
        Run(Db, Format("INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, HASH, FILESIZE, STOREDSIZE, CMPRALGO, "
                       "ENCRALGO, PV, DSESSION, STORAGEID) SELECT ID * 32 + 30, ID, 0, 0, 'P', 100, 50, '', '', 1, 0, "
                       "ID * 32 + 30 FROM TFILES WHERE ROOTID=%d AND MOD(ID - %d, 10)=0",
                       id, id + 100));
        WriteRootUsage(Db, id);
        const int64_t gone = id + 99; // an owner id no server gives
        Run(Db, Format("UPDATE TVERSIONS SET DSESSION=%d, DREASON=1 WHERE ID BETWEEN %d AND %d AND MOD(FILEID - %d, "
                       "10)=5",
                       gone, (id + 100) * 32, (id + 100 + Files) * 32, id + 100));
        Run(Db, Format("UPDATE TFILES SET DSESSION=%d WHERE ROOTID=%d AND MOD(ID - %d, 10)=5", gone, id, id + 100));
        Db.CommitAndRestart();
        base += 100 + Files;
    }
}
