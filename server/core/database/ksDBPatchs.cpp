#include "ksDBPatchs.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ksClock.h"
#include "ksExceptions.h"
#include "ksScopeExit.h"
#include "ksServerPaths.h"
#include "ksText.h"
#include "ksUtils.h"
#include "ksZoneReadings.h"

namespace {

void RunStatements(TKsDbDriverBase& Driver, std::initializer_list<const char*> Statements)
{
    for (const char* statement : Statements) {
        Driver.SetSQL(statement);
        Driver.Execute();
    }
}

// Ends the driver's transaction when the upgrade leaves, also on an exception.
class TKsServerDbWork {
public:
    explicit TKsServerDbWork(TKsDbDriverBase& Driver) : FDriver(Driver)
    {
        FDriver.Lock();
        // A work that could not begin is no work: the destructor will not run. The analysis
        // cannot follow a release made by a guard's action.
        TScopeFailure unlock([this]() KS_NO_THREAD_SAFETY_ANALYSIS { FDriver.Unlock(); });
        FDriver.EndTransactionAndRestart(kKsEndRollback);
    }
    ~TKsServerDbWork()
    {
        try {
            // Ended, not retained: a retained transaction keeps its snapshot, and while it is
            // open the engine removes none of the rows deleted or replaced after it began.
            FDriver.EndTransaction(kKsEndRollback, true);
        } catch (const std::exception&) {
        }
        FDriver.Unlock();
    }
    TKsServerDbWork(const TKsServerDbWork&) = delete;
    TKsServerDbWork& operator=(const TKsServerDbWork&) = delete;

private:
    TKsDbDriverBase& FDriver;
};

// The console's first set-up wrote three of its own texts in ISO-8859-1 where every other name
// of the catalog is UTF-8: the default storage account's name, the administrators' group
// description and the first administrator's full name. Only those exact values are rewritten,
// so a text somebody typed is never touched; once rewritten they no longer match, so the mend
// runs on every start at no cost.
void ConvertSetUpTextsToUtf8(TKsDbDriverBase& Driver)
{
    struct TSetUpText {
        const char* Table;
        const char* Column;
        const char* Latin1;
    };
    static constexpr TSetUpText kSetUpTexts[] = {
        {"TACCOUNTS", "NAME", "Compte de sauvegarde par d\xE9\x66\x61ut"},
        {"TUSERSGROUPS", "DESCRIPTION", "Utilisateurs du syst\xE8me de sauvegarde"},
        {"TUSERS", "USERFULLNAME", "Administrateur du syst\xE8me de sauvegarde"},
    };
    for (const TSetUpText& text : kSetUpTexts) {
        // The engine's "=" ignores trailing blanks: with the lengths compared too, a name typed
        // with a blank after it stays as it is.
        Driver.SetSQL(Format("UPDATE %s SET %s=:Utf8 WHERE %s=:Latin1 AND OCTET_LENGTH(%s)=%d", text.Table,
                             text.Column, text.Column, text.Column, std::strlen(text.Latin1)));
        Driver.SetParamString("Utf8", Latin1ToUtf8(text.Latin1));
        Driver.SetParamString("Latin1", text.Latin1);
        Driver.Execute();
    }
    Driver.CommitAndRestart();
}

} // namespace

void PatchDBVersion3(TKsDbDriverBase& Driver)
{
    RunStatements(
        Driver,
        {
            "ALTER TABLE TBACKUPEXECS ADD BACKUPNAME TBACKUPNAME COLLATE ISO8859_1;",
            "COMMIT WORK",
            "CREATE DOMAIN TCATEGORYNAME AS VARCHAR(32) CHARACTER SET ISO8859_1 DEFAULT '' NOT NULL COLLATE ISO8859_1;",
            "COMMIT WORK",
            "ALTER TABLE TBACKUPS ADD CATEGORYNAME TCATEGORYNAME COLLATE ISO8859_1;",
            "COMMIT WORK;",
        });
}

void PatchDBVersion4(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "UPDATE TVERSIONS SET DSESSION=0 WHERE DSESSION IS NULL",
                              "COMMIT WORK",
                              "UPDATE TVERSIONS SET CVERSION=0 WHERE CVERSION IS NULL",
                              "COMMIT WORK",
                              "UPDATE TVERSIONS SET DVERSION=0 WHERE DVERSION IS NULL",
                              "COMMIT WORK",
                              "UPDATE TFILES SET DSESSION=0 WHERE DSESSION IS NULL",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion5(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "alter table \"TUSERSGROUPS\" drop \"DEFAULTENABLEPSV\";",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion6(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "CREATE DOMAIN TSTORAGEOPTIONS AS SMALLINT DEFAULT 0 NOT NULL",
                              "COMMIT WORK",
                              "ALTER TABLE TVERSIONS ADD STORAGEOPTS TSTORAGEOPTIONS NOT NULL",
                              "COMMIT WORK",
                              "CREATE DOMAIN TSTORAGEVER AS SMALLINT DEFAULT 0 NOT NULL",
                              "COMMIT WORK",
                              "ALTER TABLE TBACKUPS ADD STORAGEVER TSTORAGEVER NOT NULL",
                              "COMMIT WORK",
                              "CREATE DOMAIN TROOTCLASS AS INTEGER DEFAULT 0 NOT NULL",
                              "COMMIT WORK",
                              "ALTER TABLE TROOTS ADD CLASS TROOTCLASS",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion7(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "CREATE DOMAIN TDELETEREASON AS SMALLINT DEFAULT 0 NOT NULL",
                              "COMMIT WORK",
                              "ALTER TABLE TVERSIONS ADD DREASON TDELETEREASON DEFAULT 0",
                          });
}

void PatchDBVersion8(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "ALTER TABLE TVERSIONS ADD STORAGEID TINT64 DEFAULT 0 NOT NULL",
                          });
}

// The columns take their domain by ALTER ... TYPE: the system tables cannot be written.
void PatchDBVersion9(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "UPDATE TBACKUPPROGRAMS SET PATHNAME='' WHERE PATHNAME IS NULL",
                              "UPDATE TBACKUPPROGRAMS SET APPPARAMS='' WHERE APPPARAMS IS NULL",
                              "COMMIT WORK",
                              "ALTER TABLE TBACKUPPROGRAMS ALTER PATHNAME TYPE TPATHNAME",
                              "COMMIT WORK",
                              "ALTER TABLE TBACKUPPROGRAMS ALTER APPPARAMS TYPE TPATHNAME",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion10(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "CREATE DOMAIN TNUMERIC AS INTEGER DEFAULT 0 NOT NULL",
                              "COMMIT WORK",
                              "UPDATE TBACKUPS SET MULTIPLETTLMINUTES=0 WHERE MULTIPLETTLMINUTES IS NULL",
                              "UPDATE TBACKUPS SET MULTIPLETTLTIMES=0 WHERE MULTIPLETTLTIMES IS NULL",
                              "COMMIT WORK",
                              "ALTER TABLE TBACKUPS ALTER MULTIPLETTLMINUTES TYPE TNUMERIC",
                              "COMMIT WORK",
                              "ALTER TABLE TBACKUPS ALTER MULTIPLETTLTIMES TYPE TNUMERIC",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion11(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "ALTER TABLE DBVERSION ADD WRITERUID VARCHAR(64) DEFAULT '' NOT NULL",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion12(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "CREATE DOMAIN TLOCALCUNAME AS VARCHAR(32) CHARACTER SET ISO8859_1 DEFAULT '' NOT NULL "
                              "COLLATE ISO8859_1",
                              "COMMIT WORK",
                              "ALTER TABLE TBACKUPS ADD LOCALCUNAME TLOCALCUNAME NOT NULL COLLATE ISO8859_1",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion13(TKsDbDriverBase& Driver)
{
    RunStatements(Driver, {
                              "ALTER TABLE TBACKUPS ADD READONLY TBOOLEAN DEFAULT 0 NOT NULL ",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion14(TKsDbDriverBase& Driver)
{
    // Backups of the Unix platform find a file by its exact path.
    RunStatements(Driver, {
                              "CREATE INDEX IX_TFILES_ROOTPATH ON TFILES (ROOTID, FILEPATH)",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion15(TKsDbDriverBase& Driver)
{
    // The index on (ROOTID, FILEPATH) finds a root's files by its first column: the index on
    // ROOTID alone only cost every file insert its upkeep.
    RunStatements(Driver, {
                              "DROP INDEX IX_TFILES_ROOTID",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion16(TKsDbDriverBase& Driver)
{
    // The server's clock at each run's start, for the retention by age; the runs recorded
    // before keep none and are aged by their client date.
    RunStatements(Driver, {
                              "CREATE TABLE TBACKUPVERSIONSERVERDATES (ID BIGINT NOT NULL PRIMARY KEY, SERVERSTARTDATE "
                              "TIMESTAMP NOT NULL)",
                              "COMMIT WORK",
                              "CREATE TRIGGER TBACKUPVERSIONS_AD FOR TBACKUPVERSIONS AFTER DELETE AS BEGIN DELETE FROM "
                              "TBACKUPVERSIONSERVERDATES WHERE ID=OLD.ID; END",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion17(TKsDbDriverBase& Driver)
{
    // The client date of the run that first stored each file, so that an as-of restore tells a
    // file whose old versions were pruned from one created later. The files already stored take
    // their oldest kept version's run date: the best the catalog still knows.
    RunStatements(Driver, {
                              "ALTER TABLE TFILES ADD FIRSTSTOREDDATE TIMESTAMP",
                              "COMMIT WORK",
                              "UPDATE TFILES F SET F.FIRSTSTOREDDATE=(SELECT MIN(BV.CLIENTSTARTDATE) FROM TVERSIONS V "
                              "JOIN TBACKUPVERSIONS BV ON BV.ID=V.CVERSION WHERE V.FILEID=F.ID)",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion18(TKsDbDriverBase& Driver)
{
    // The index on a file's versions and their end, for the reads of one file's live versions.
    // Then the usage of each root, kept by triggers instead of recounted from every version of
    // a user's backups at each transaction's start and commit, and the highest storage id its
    // versions were given: the table and its triggers, and the rows of the roots already there,
    // counted once, in the triggers' transaction so that no version comes or goes uncounted
    // between them.
    RunStatements(Driver, {
                              "CREATE INDEX IX_TVERSIONS_FILEDVERSION ON TVERSIONS (FILEID, DVERSION)",
                              "COMMIT WORK",
                              "CREATE TABLE TROOTUSAGE (ROOTID BIGINT NOT NULL CONSTRAINT PK_TROOTUSAGE PRIMARY KEY, "
                              "VERSIONS BIGINT DEFAULT 0 NOT NULL, FILESIZES BIGINT DEFAULT 0 NOT NULL, "
                              "MAXSTORAGEID BIGINT DEFAULT 0 NOT NULL)",
                              "COMMIT WORK",
                              "CREATE TRIGGER TROOTS_AI FOR TROOTS AFTER INSERT AS\n"
                              "BEGIN\n"
                              "    UPDATE OR INSERT INTO TROOTUSAGE (ROOTID, VERSIONS, FILESIZES) VALUES (NEW.ID, 0, 0) MATCHING (ROOTID);\n"
                              "END",
                              "CREATE TRIGGER TROOTS_AD FOR TROOTS AFTER DELETE AS\n"
                              "BEGIN\n"
                              "    DELETE FROM TROOTUSAGE WHERE ROOTID=OLD.ID;\n"
                              "END",
                              "CREATE TRIGGER TFILES_AUD FOR TFILES AFTER UPDATE OR DELETE AS\n"
                              "BEGIN\n"
                              "    IF (UPDATING) THEN\n"
                              "        IF (NEW.ROOTID IS NOT DISTINCT FROM OLD.ROOTID) THEN\n"
                              "            EXIT;\n"
                              "    IF (NOT EXISTS (SELECT 1 FROM TVERSIONS WHERE FILEID=OLD.ID AND PV IN (0, 1))) THEN\n"
                              "        EXIT;\n"
                              "    UPDATE TROOTUSAGE SET\n"
                              "        VERSIONS=VERSIONS-(SELECT COUNT(*) FROM TVERSIONS WHERE FILEID=OLD.ID AND PV IN (0, 1)),\n"
                              "        FILESIZES=FILESIZES-(SELECT COALESCE(SUM(FILESIZE), 0) FROM TVERSIONS WHERE FILEID=OLD.ID AND PV IN (0, 1))\n"
                              "        WHERE ROOTID=OLD.ROOTID;\n"
                              "    IF (UPDATING) THEN\n"
                              "        UPDATE TROOTUSAGE SET\n"
                              "            VERSIONS=VERSIONS+(SELECT COUNT(*) FROM TVERSIONS WHERE FILEID=NEW.ID AND PV IN (0, 1)),\n"
                              "            FILESIZES=FILESIZES+(SELECT COALESCE(SUM(FILESIZE), 0) FROM TVERSIONS WHERE FILEID=NEW.ID AND PV IN (0, 1))\n"
                              "            WHERE ROOTID=NEW.ROOTID;\n"
                              "END",
                              "CREATE TRIGGER TVERSIONS_AIUD FOR TVERSIONS AFTER INSERT OR UPDATE OR DELETE AS\n"
                              "DECLARE VARIABLE COUNTEDBEFORE SMALLINT = 0;\n"
                              "DECLARE VARIABLE COUNTEDAFTER SMALLINT = 0;\n"
                              "BEGIN\n"
                              "    IF (NOT INSERTING) THEN\n"
                              "        IF (OLD.PV IN (0, 1)) THEN\n"
                              "            COUNTEDBEFORE = 1;\n"
                              "    IF (NOT DELETING) THEN\n"
                              "        IF (NEW.PV IN (0, 1)) THEN\n"
                              "            COUNTEDAFTER = 1;\n"
                              "    IF (INSERTING) THEN\n"
                              "    BEGIN\n"
                              "        UPDATE TROOTUSAGE SET VERSIONS=VERSIONS+IIF(NEW.PV IN (0, 1), 1, 0),\n"
                              "            FILESIZES=FILESIZES+IIF(NEW.PV IN (0, 1), COALESCE(NEW.FILESIZE, 0), 0),\n"
                              "            MAXSTORAGEID=MAXVALUE(MAXSTORAGEID, COALESCE(NEW.STORAGEID, 0))\n"
                              "            WHERE ROOTID=(SELECT ROOTID FROM TFILES WHERE ID=NEW.FILEID);\n"
                              "        EXIT;\n"
                              "    END\n"
                              "    IF (UPDATING AND COUNTEDBEFORE = COUNTEDAFTER AND NEW.FILEID IS NOT DISTINCT FROM OLD.FILEID) THEN\n"
                              "    BEGIN\n"
                              "        IF (COUNTEDAFTER = 1 AND COALESCE(NEW.FILESIZE, 0) <> COALESCE(OLD.FILESIZE, 0)) THEN\n"
                              "            UPDATE TROOTUSAGE SET FILESIZES=FILESIZES+COALESCE(NEW.FILESIZE, 0)-COALESCE(OLD.FILESIZE, 0)\n"
                              "                WHERE ROOTID=(SELECT ROOTID FROM TFILES WHERE ID=NEW.FILEID);\n"
                              "        EXIT;\n"
                              "    END\n"
                              "    IF (COUNTEDBEFORE = 1) THEN\n"
                              "        UPDATE TROOTUSAGE SET VERSIONS=VERSIONS-1, FILESIZES=FILESIZES-COALESCE(OLD.FILESIZE, 0)\n"
                              "            WHERE ROOTID=(SELECT ROOTID FROM TFILES WHERE ID=OLD.FILEID);\n"
                              "    IF (COUNTEDAFTER = 1) THEN\n"
                              "        UPDATE TROOTUSAGE SET VERSIONS=VERSIONS+1, FILESIZES=FILESIZES+COALESCE(NEW.FILESIZE, 0)\n"
                              "            WHERE ROOTID=(SELECT ROOTID FROM TFILES WHERE ID=NEW.FILEID);\n"
                              "END",
                              "INSERT INTO TROOTUSAGE (ROOTID, VERSIONS, FILESIZES, MAXSTORAGEID) SELECT R.ID, "
                              "COUNT(CASE WHEN V.PV IN (0, 1) THEN V.ID END), COALESCE(SUM(CASE WHEN V.PV IN (0, 1) THEN "
                              "V.FILESIZE END), 0), COALESCE(MAX(V.STORAGEID), 0) FROM TROOTS R LEFT JOIN TFILES F ON "
                              "F.ROOTID=R.ID LEFT JOIN TVERSIONS V ON V.FILEID=F.ID GROUP BY R.ID",
                              "COMMIT WORK",
                          });
}

void PatchDBVersion19(TKsDbDriverBase& Driver)
{
    // The usage rows are written by the server once per root at each commit (see
    // ksRootUsageDelta.h), no longer by a trigger once per version: the rows the trigger kept
    // are exact and stay as they are.
    RunStatements(Driver, {
                              "DROP TRIGGER TVERSIONS_AIUD",
                              "COMMIT WORK",
                          });
}

namespace {

// Whether Table has Column already: the step that adds it commits the column first, so a step
// cut after that commit finds it there when the next start runs the step again.
bool HasColumn(TKsDbDriverBase& Driver, const std::string& Table, const std::string& Column)
{
    Driver.SetSQL("SELECT COUNT(*) AS FOUND FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME=:TableName AND "
                  "RDB$FIELD_NAME=:ColumnName");
    Driver.SetParamString("TableName", Table);
    Driver.SetParamString("ColumnName", Column);
    Driver.Open();
    return Driver.GetFieldInteger("FOUND") > 0;
}

std::string TimestampLiteral(int64_t LocalSeconds)
{
    const TKsDateTimeParts parts = DecodeDateTime(LocalSecondsToDateTime(LocalSeconds));
    return Format("TIMESTAMP '%04d-%02d-%02d %02d:%02d:%02d'", parts.Year, parts.Month, parts.Day, parts.Hour,
                  parts.Minute, parts.Second);
}

} // namespace

void PatchDBVersion20(TKsDbDriverBase& Driver)
{
    // The storing session's own reading of its client's clock at its start, beside the server's
    // dates: the kernel's test for a change within the second of the stored read compares with
    // it as well, so that no server clock set back since the run hides a change (a run without
    // it, recorded before, is compared by its server date alone).
    if (!HasColumn(Driver, "TBACKUPVERSIONSERVERDATES", "CLIENTCLOCKSTART")) {
        RunStatements(Driver, {
                                  "ALTER TABLE TBACKUPVERSIONSERVERDATES ADD CLIENTCLOCKSTART TIMESTAMP",
                                  "COMMIT WORK",
                              });
    }
    // The dates kept so far are readings of the server's local clock (or, before structure 16,
    // of each run's client): each becomes the instant it names in this server's zone.
    struct TDateColumn {
        const char* Table;
        const char* Column;
    };
    static constexpr TDateColumn kColumns[] = {
        {"TBACKUPVERSIONS", "CLIENTSTARTDATE"},
        {"TBACKUPVERSIONS", "CLIENTENDDATE"},
        {"TBACKUPVERSIONSERVERDATES", "SERVERSTARTDATE"},
        {"TFILES", "FIRSTSTOREDDATE"},
    };
    std::string range;
    for (const TDateColumn& column : kColumns) {
        range += Format("%sSELECT MIN(%s) AS LOW, MAX(%s) AS HIGH FROM %s", range.empty() ? "" : " UNION ALL ",
                        column.Column, column.Column, column.Table);
    }
    Driver.SetSQL("SELECT MIN(LOW) AS LOW, MAX(HIGH) AS HIGH FROM (" + range + ")");
    Driver.Open();
    const bool none = Driver.FieldIsNull("LOW");
    const int64_t low = none ? 0 : DateTimeToLocalSeconds(Driver.GetFieldDateTime("LOW"));
    const int64_t high = none ? 0 : DateTimeToLocalSeconds(Driver.GetFieldDateTime("HIGH"));
    if (none) {
        return;
    }
    // A day's margin: a reading is up to a day ahead of its instant in any zone.
    const std::vector<TKsZonePeriod> periods = ZonePeriods(low - kSecondsPerDay, high + kSecondsPerDay);
    if (periods.size() == 1 && periods[0].Offset == 0) {
        return; // a server on UTC
    }
    for (const TDateColumn& column : kColumns) {
        // One period (a zone without summer time, or dates all within one season) is a plain
        // offset: a CASE needs at least one WHEN.
        std::string offset = periods.size() == 1 ? "" : "CASE";
        for (size_t index = 0; index + 1 < periods.size(); ++index) {
            offset += Format(" WHEN %s<%s THEN %d", column.Column, TimestampLiteral(periods[index].End),
                             periods[index].Offset);
        }
        offset += periods.size() == 1 ? Format("%d", periods.back().Offset)
                                      : Format(" ELSE %d END", periods.back().Offset);
        Driver.SetSQL(Format("UPDATE %s SET %s=DATEADD(SECOND, -(%s), %s) WHERE %s IS NOT NULL", column.Table,
                             column.Column, offset, column.Column, column.Column));
        Driver.Execute();
    }
    // No commit here: the dates are committed with the step's number (UpgradeCatalog), so that
    // a start cut before that converts none of them and the next one converts each once.
}

int32_t UpgradeCatalog(TKsDbDriverBase& Driver)
{
    using TPatch = void (*)(TKsDbDriverBase&);
    static constexpr TPatch kPatches[] = {
        PatchDBVersion3,  PatchDBVersion4,  PatchDBVersion5,  PatchDBVersion6,  PatchDBVersion7,
        PatchDBVersion8,  PatchDBVersion9,  PatchDBVersion10, PatchDBVersion11, PatchDBVersion12,
        PatchDBVersion13, PatchDBVersion14, PatchDBVersion15, PatchDBVersion16,
        PatchDBVersion17, PatchDBVersion18, PatchDBVersion19, PatchDBVersion20,
    };
    TKsServerDbWork work(Driver);
    Driver.SetSQL("SELECT * FROM DBVERSION");
    Driver.Open();
    EKsLocalException::RaiseIf(Driver.Eof(), "The catalog's table DBVERSION has no row.");
    int32_t version = Driver.GetFieldInteger("VERSIONID");
    for (int32_t n = 3; n <= kKsCatalogVersion; ++n) {
        if (version >= n) {
            continue;
        }
        kPatches[n - 3](Driver);
        Driver.SetSQL(Format("UPDATE DBVERSION SET VERSIONID=%d WHERE VERSIONID=%d", n, n - 1));
        Driver.Execute();
        Driver.CommitAndRestart();
        if (n == 8) {
            // Stored part files already bear the version's own id.
            Driver.SetSQL("UPDATE TVERSIONS SET STORAGEID=ID WHERE STORAGEID=0");
            Driver.Execute();
            Driver.CommitAndRestart();
        }
        version = n;
    }
    ConvertSetUpTextsToUtf8(Driver);
    return version;
}

void CheckCatalogWriterUID(TKsDbDriverBase& Driver)
{
    std::string local = QueryLocalWriterUID();
    std::string catalog;
    {
        TKsServerDbWork work(Driver);
        Driver.SetSQL("SELECT * FROM DBVERSION");
        Driver.Open();
        EKsLocalException::RaiseIf(Driver.Eof(), "The catalog's table DBVERSION has no row.");
        catalog = Driver.GetFieldString("WRITERUID");
    }
    if (!catalog.empty()) {
        if (!SameText(catalog, local)) {
            StoreLocalWriterUID(catalog);
        }
        return;
    }
    if (local.empty()) {
        local = NewGuidString();
    }
    TKsServerDbWork work(Driver);
    Driver.SetSQL("UPDATE DBVERSION SET WRITERUID=:NewUID");
    Driver.SetParamString("NewUID", local);
    Driver.Execute();
    StoreLocalWriterUID(local);
    Driver.CommitAndRestart();
}
