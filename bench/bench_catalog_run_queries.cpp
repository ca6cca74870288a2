// The catalog statements that every backup run sends once or twice, whatever it stores: the
// backup's algorithms, whether it holds partial versions, a root's content counters, the root
// versions a client compares its files with, and the look-up of a file by its path. Measured
// on the versions of one backup of 2,000 files in a catalog that holds ten other backups of
// 100,000 versions each, once with the index statistics a new catalog keeps and once with
// fresh ones (as after a restore of the catalog): the cost of each must follow the backup, not
// the catalog.
//
// Besides, the marks of a clear and of the retention on that backup in the same catalog, and
// the rows of a stored file as a backup session writes them, one file at a time and a whole
// run after a clear (see below).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "ksCacheEngine.h"
#include "ksDbCatalogBrowser.h"
#include "ksDbFileVersions.h"
#include "ksDbSavepoint.h"
#include "ksKestrumDbDriver.h"
#include "ksTempCatalog.h"
#include "ksText.h"

namespace {

constexpr int kOtherBackups = 10;
constexpr int kOtherVersions = 100000;
constexpr int kRunFiles = 2000;
constexpr int64_t kRunBackup = 1; // its one root has the id 1 too

// One catalog per statistics state, filled once per process.
struct TFilledCatalog {
    std::unique_ptr<TKsTempCatalog> Catalog;
    TKsCacheEngine Cache;
    std::unique_ptr<TKsServerDbDriver> Driver;
};

void Run(TKsServerDbDriver& Db, const std::string& Sql)
{
    Db.SetSQL(Sql);
    Db.Execute();
}

// Backup Backup with one root of the same id, holding Files files of one complete version
// each, every tenth with a second, ended version. Rows are made inside the engine: a client
// round trip per row would take most of an hour for the whole catalog.
void FillBackup(TKsServerDbDriver& Db, int64_t Backup, int Files)
{
    Run(Db, Format("INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME, PLATFORMID) VALUES (%d, 1, 'b%d', 2)", Backup,
                   Backup));
    Run(Db, Format("INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH, \"RECURSIVE\") VALUES (%d, %d, '/srv/%d/', 1)",
                   Backup, Backup, Backup));
    Run(Db, Format("INSERT INTO TBACKUPVERSIONS VALUES (%d, %d, '2025-01-01', '2025-01-01')", Backup * 2, Backup));
    Run(Db, Format("INSERT INTO TBACKUPVERSIONS VALUES (%d, %d, '2025-01-02', '2025-01-02')", Backup * 2 + 1, Backup));
    // Numbers 0 to 99,999 from five digits, for one insert of every file.
    Run(Db, Format("INSERT INTO TFILES (ID, ROOTID, FILEPATH, DSESSION) WITH D AS (SELECT 0 AS V FROM RDB$DATABASE "
                   "UNION ALL SELECT 1 FROM RDB$DATABASE UNION ALL SELECT 2 FROM RDB$DATABASE UNION ALL SELECT 3 FROM "
                   "RDB$DATABASE UNION ALL SELECT 4 FROM RDB$DATABASE UNION ALL SELECT 5 FROM RDB$DATABASE UNION ALL "
                   "SELECT 6 FROM RDB$DATABASE UNION ALL SELECT 7 FROM RDB$DATABASE UNION ALL SELECT 8 FROM "
                   "RDB$DATABASE UNION ALL SELECT 9 FROM RDB$DATABASE), N AS (SELECT A.V + 10 * B.V + 100 * C.V + "
                   "1000 * E.V + 10000 * G.V AS I FROM D A, D B, D C, D E, D G) SELECT %d * 1000000 + I, %d, "
                   "'folder ' || (I / 100) || '/file ' || I || '.txt', 0 FROM N WHERE I < %d",
                   Backup, Backup, Files));
    Run(Db, Format("INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, HASH, FILESIZE, STOREDSIZE, CMPRALGO, "
                   "ENCRALGO, PV, DSESSION, STORAGEID) SELECT ID * 2, ID, %d, 0, 'H', 100, 50, 'zlib', '', 0, 0, "
                   "ID * 2 FROM TFILES WHERE ROOTID=%d",
                   Backup * 2 + 1, Backup));
    Run(Db, Format("INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, HASH, FILESIZE, STOREDSIZE, CMPRALGO, "
                   "ENCRALGO, PV, DSESSION, STORAGEID) SELECT ID * 2 + 1, ID, %d, %d, 'H', 100, 50, '', 'rijndael', "
                   "0, 0, ID * 2 + 1 FROM TFILES WHERE ROOTID=%d AND MOD(ID, 10)=0",
                   Backup * 2, Backup * 2 + 1, Backup));
    Db.CommitAndRestart();
}

// Closed by main before the process ends: a catalog torn down by the static destructors would
// meet an embedded engine already unloaded.
TFilledCatalog gCatalogs[2];

TFilledCatalog& Filled(bool FreshStatistics)
{
    TFilledCatalog& filled = gCatalogs[FreshStatistics ? 1 : 0];
    if (filled.Driver) {
        return filled;
    }
    filled.Catalog = std::make_unique<TKsTempCatalog>();
    filled.Driver = std::make_unique<TKsServerDbDriver>(filled.Cache, TKsTempCatalog::ClientLibrary(), -1,
                                                        filled.Catalog->Settings());
    TKsServerDbDriver& db = *filled.Driver;
    if (!db.ConnectAndStart()) {
        std::fprintf(stderr, "cannot open the catalog: %s\n", db.LastError().c_str());
        std::abort();
    }
    std::fprintf(stderr, "filling a catalog of %d x %d versions...\n", kOtherBackups, kOtherVersions);
    FillBackup(db, kRunBackup, kRunFiles);
    for (int64_t backup = 2; backup <= kOtherBackups + 1; ++backup) {
        FillBackup(db, backup, kOtherVersions);
    }
    if (FreshStatistics) {
        db.SetSQL("SELECT RDB$INDEX_NAME AS NAME FROM RDB$INDICES WHERE RDB$SYSTEM_FLAG=0");
        std::vector<std::string> indexes;
        for (db.Open(); !db.Eof(); db.Next()) {
            indexes.push_back(Trim(db.GetFieldString("NAME")));
        }
        for (const std::string& index : indexes) {
            Run(db, "SET STATISTICS INDEX " + index);
        }
        db.CommitAndRestart();
    }
    return filled;
}

void BM_GetBackupAlgorithms(benchmark::State& State)
{
    TKsServerDbDriver& db = *Filled(State.range(0) != 0).Driver;
    TKsAlgoInfosArray list;
    for (auto _ : State) {
        db.GetBackupAlgorithms(0, list, kRunBackup);
        benchmark::DoNotOptimize(list.size());
    }
}

void BM_CountPartialVersions(benchmark::State& State)
{
    TKsServerDbDriver& db = *Filled(State.range(0) != 0).Driver;
    TKsDbFileVersions files(db);
    for (auto _ : State) {
        benchmark::DoNotOptimize(files.CountPartialVersions(kRunBackup));
    }
}

void BM_ReadRootStats(benchmark::State& State)
{
    TKsServerDbDriver& db = *Filled(State.range(0) != 0).Driver;
    TKsRootStatStruct stats;
    for (auto _ : State) {
        TKsDbOperationGuard lock(db);
        db.ReadRootStats(stats, true, kRunBackup, kRunBackup);
        benchmark::DoNotOptimize(stats.Complete.VersionCount);
    }
}

void RootVersions(benchmark::State& State, bool WithPartials)
{
    TKsServerDbDriver& db = *Filled(State.range(0) != 0).Driver;
    TKsDbCatalogBrowser browser(db);
    TKsVersionsListParams params;
    params.Date = EncodeDateTime({2025, 6, 1, 0, 0, 0, 0});
    params.GetPV = WithPartials;
    TKsFileVersionItems items;
    for (auto _ : State) {
        size_t rows = 0;
        browser.OpenRootVersionsQuery(params, kRunBackup);
        for (bool last = false; !last;) {
            last = browser.FetchRootVersions(700, items);
            rows += items.size();
        }
        browser.CloseRootVersionsQuery();
        if (rows != static_cast<size_t>(kRunFiles)) {
            State.SkipWithError("the root versions are not one per file");
        }
    }
}

void BM_RootVersions(benchmark::State& State)
{
    RootVersions(State, false);
}

void BM_RootVersionsWithPartials(benchmark::State& State)
{
    RootVersions(State, true);
}

void FindFile(benchmark::State& State, TKsPathMatch Match)
{
    TKsServerDbDriver& db = *Filled(State.range(0) != 0).Driver;
    TKsDbFileVersions files(db, Match);
    int index = 0;
    for (auto _ : State) {
        const std::string path = Format("folder %d/file %d.txt", index / 100, index);
        TKsDbOperationGuard lock(db);
        benchmark::DoNotOptimize(files.FindOrAddFile(path, true, kRunBackup));
        index = (index + 1) % kRunFiles;
    }
}

void BM_FindFileExact(benchmark::State& State)
{
    FindFile(State, TKsPathMatch::Exact);
}

void BM_FindFileIgnoringCase(benchmark::State& State)
{
    FindFile(State, TKsPathMatch::IgnoreCase);
}

// The marks of a clear (the backup's content, then one root's) and of the retention (by age,
// by count) on the backup of the run, each undone after it by a savepoint, as many times as
// the benchmark runs it.
enum TMark : int64_t { kMarkBackup, kMarkRoot, kMarkExpired, kMarkSurplus };

void BM_MarkForClear(benchmark::State& State)
{
    TKsServerDbDriver& db = *Filled(State.range(0) != 0).Driver;
    TKsDbFileVersions files(db);
    const TDateTime now = EncodeDateTime({2025, 6, 1, 0, 0, 0, 0});
    for (auto _ : State) {
        TKsDbSavepoint savepoint(db);
        switch (State.range(1)) {
        case kMarkBackup:
            files.MarkBackupContentForDeletion(kRunBackup);
            break;
        case kMarkRoot:
            files.MarkRootContentForDeletion(kRunBackup);
            break;
        case kMarkExpired:
            files.MarkExpiredVersionsForDeletion(60, kRunBackup, now);
            break;
        default:
            files.MarkSurplusVersionsForDeletion(kRunBackup, 1);
            break;
        }
        savepoint.Rollback();
    }
}

// ---- The rows of a stored file, as the upload command writes them: a savepoint, the file row
// found or added, the version row, the release. Measured in a catalog of their own, holding
// nothing else, inside one transaction for the whole run as a backup session has it.

struct TStoreCatalog {
    std::unique_ptr<TKsTempCatalog> Catalog;
    TKsCacheEngine Cache;
    std::unique_ptr<TKsServerDbDriver> Driver;
    int64_t Run = 0;
};

TStoreCatalog gStoreCatalog;

TStoreCatalog& StoreCatalog()
{
    TStoreCatalog& store = gStoreCatalog;
    if (store.Driver) {
        return store;
    }
    store.Catalog = std::make_unique<TKsTempCatalog>();
    store.Driver = std::make_unique<TKsServerDbDriver>(store.Cache, TKsTempCatalog::ClientLibrary(), 7,
                                                       store.Catalog->Settings());
    TKsServerDbDriver& db = *store.Driver;
    db.Retaining = false;
    if (!db.ConnectAndStart()) {
        std::fprintf(stderr, "cannot open the catalog: %s\n", db.LastError().c_str());
        std::abort();
    }
    Run(db, "INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME, PLATFORMID) VALUES (1, 1, 'store', 2)");
    Run(db, "INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH, \"RECURSIVE\") VALUES (1, 1, '/srv/store/', 1)");
    db.CommitAndRestart();
    store.Run = TKsDbFileVersions(db).AddBackupVersion(EncodeDateTime({2025, 1, 1, 0, 0, 0, 0}), 1);
    db.CommitAndRestart();
    return store;
}

TKsPutFileInfos StoredFile(int64_t Index)
{
    TKsPutFileInfos infos;
    infos.Item.RelativePath = Format("data/folder %d/file %d.bin", static_cast<int>(Index / 100), static_cast<int>(Index));
    infos.Item.FileHash = "0123456789ABCDEF0123456789ABCDEF";
    infos.Item.Size = 4096;
    infos.Item.StoredSize = 4130;
    infos.Item.Rights = 0100644;
    infos.Item.UID = 1000;
    infos.Item.GID = 1000;
    infos.Item.Modification = EncodeDateTime({2024, 5, 1, 12, 0, 0, 0});
    infos.Item.Creation = infos.Item.Modification;
    infos.Item.LastAccess = infos.Item.Modification;
    infos.Algo.CustomCompressAlgoName = "zlib";
    return infos;
}

// Not inlined: a profile counts this routine's calls (callgrind --toggle-collect).
[[gnu::noinline]] void StoreOneFile(TKsServerDbDriver& Db, TKsDbFileVersions& Files, bool Lookup,
                                    const TKsPutFileInfos& Infos, int64_t StorageID, int64_t Run)
{
    TKsFileVersionResult result;
    TKsDbSavepoint savepoint(Db);
    Files.AddFileVersion(Lookup, Infos, result, 0, false, StorageID, Run, 1);
    savepoint.Release();
}

// Paths never repeat within the process, so that every look-up misses as in a first run.
int64_t gStoredFiles = 0;

// Argument: 0 a backup known to be empty (a full backup into a new backup: no look-up), 1 the
// look-up of an exact path first (Unix platform), 2 the look-up without case first.
void BM_StoreFile(benchmark::State& State)
{
    TStoreCatalog& store = StoreCatalog();
    TKsServerDbDriver& db = *store.Driver;
    const bool lookup = State.range(0) != 0;
    TKsDbFileVersions files(db, State.range(0) == 2 ? TKsPathMatch::IgnoreCase : TKsPathMatch::Exact);
    for (auto _ : State) {
        const int64_t index = gStoredFiles++;
        StoreOneFile(db, files, lookup, StoredFile(index), index + 1, store.Run);
    }
    db.CommitAndRestart();
}

// ---- A full run after a clear: the same files stored into a new backup of a catalog that
// holds nothing else, once fresh, once after a backup of as many files was stored and
// cleared as a clear run does it (its rows deleted, then read again once committed), and once
// more with a snapshot of another attachment open since before the clear, which keeps the
// engine from removing the cleared rows. Counters: the run's rows and its end (the statements
// of the commit and the commit), and the clear that came before, in milliseconds.

constexpr int kClearedRunFiles = 20000;

using TClock = std::chrono::steady_clock;

double MillisecondsSince(TClock::time_point Start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

// Stores Files files into Root of Backup as one run of a backup session: rows, end of run,
// commit. RowsMs and EndMs: the time of each part.
void StoreRun(TKsServerDbDriver& Db, int64_t Backup, int64_t Root, int Files, int64_t FirstFile, double& RowsMs,
              double& EndMs)
{
    const TClock::time_point start = TClock::now();
    TKsDbFileVersions files(Db, TKsPathMatch::Exact);
    const int64_t run = files.AddBackupVersion(EncodeDateTime({2025, 1, 2, 0, 0, 0, 0}), Backup);
    for (int64_t index = FirstFile; index < FirstFile + Files; ++index) {
        TKsFileVersionResult result;
        TKsDbSavepoint savepoint(Db);
        files.AddFileVersion(false, StoredFile(index), result, 0, false, index + 1, run, Root);
        savepoint.Release();
    }
    RowsMs = MillisecondsSince(start);
    const TClock::time_point end = TClock::now();
    TKsRemovedFiles removed;
    files.GetMarkedVersions(removed, Backup);
    files.DeleteMarkedRows(Backup);
    files.DeleteFilesWithoutVersions(Backup);
    files.DeleteUnusedBackupVersions(Backup);
    Db.CommitAndRestart();
    files.CollectDeletedRows();
    EndMs = MillisecondsSince(end);
}

// The catalog work of a clear run of Backup by a session of its own (owner id), committed.
void ClearBackup(TKsServerDbDriver& Db, int64_t Backup)
{
    const int64_t owner = Db.OwnerId();
    Db.SetOwnerId(owner + 1);
    TKsDbFileVersions files(Db);
    files.MarkBackupContentForDeletion(Backup);
    files.DeleteMarkedRows(Backup);
    files.DeleteFilesWithoutVersions(Backup);
    files.DeleteBackupVersionsOfBackup(Backup);
    Db.CommitAndRestart();
    files.CollectDeletedRows();
    Db.SetOwnerId(owner);
}

// Argument: 0 a fresh catalog, 1 after a clear, 2 after a clear under an older snapshot.
void BM_FullRunAfterClear(benchmark::State& State)
{
    double rowsMs = 0;
    double endMs = 0;
    double clearMs = 0;
    for (auto _ : State) {
        State.PauseTiming();
        TKsTempCatalog catalog;
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), 11, catalog.Settings());
        db.Retaining = false;
        std::unique_ptr<TKsServerDbDriver> older;
        if (State.range(0) == 2) {
            older = std::make_unique<TKsServerDbDriver>(cache, TKsTempCatalog::ClientLibrary(), -1, catalog.Settings());
        }
        if (!db.ConnectAndStart() || (older && !older->ConnectAndStart())) {
            State.SkipWithError("cannot open the catalog");
            break;
        }
        if (older) {
            Run(*older, "SELECT COUNT(*) FROM TBACKUPS");
        }
        for (int64_t backup = 1; backup <= 2; ++backup) {
            Run(db, Format("INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME, PLATFORMID) VALUES (%d, 1, 'b%d', 2)",
                           backup, backup));
            Run(db, Format("INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH, \"RECURSIVE\") VALUES (%d, %d, '/srv/', 1)",
                           backup, backup));
        }
        db.CommitAndRestart();
        if (State.range(0) != 0) {
            double ignored = 0;
            StoreRun(db, 1, 1, kClearedRunFiles, 0, ignored, ignored);
            const TClock::time_point clearStart = TClock::now();
            ClearBackup(db, 1);
            clearMs += MillisecondsSince(clearStart);
        }
        State.ResumeTiming();
        double runRows = 0;
        double runEnd = 0;
        StoreRun(db, 2, 2, kClearedRunFiles, kClearedRunFiles, runRows, runEnd);
        State.PauseTiming();
        rowsMs += runRows;
        endMs += runEnd;
        db.Disconnect();
        if (older) {
            older->Disconnect();
        }
        State.ResumeTiming();
    }
    State.counters["rows_ms"] = benchmark::Counter(rowsMs, benchmark::Counter::kAvgIterations);
    State.counters["end_ms"] = benchmark::Counter(endMs, benchmark::Counter::kAvgIterations);
    State.counters["clear_ms"] = benchmark::Counter(clearMs, benchmark::Counter::kAvgIterations);
}

// Argument: 0 the statistics of a new catalog, 1 fresh statistics.
BENCHMARK(BM_GetBackupAlgorithms)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountPartialVersions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRootStats)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RootVersions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RootVersionsWithPartials)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindFileExact)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindFileIgnoringCase)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// Arguments: the statistics as above; the mark (TMark).
BENCHMARK(BM_MarkForClear)
    ->ArgsProduct({{0, 1}, {kMarkBackup, kMarkRoot, kMarkExpired, kMarkSurplus}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreFile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRunAfterClear)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (TFilledCatalog& filled : gCatalogs) {
        filled.Driver.reset();
        filled.Catalog.reset();
    }
    gStoreCatalog.Driver.reset();
    gStoreCatalog.Catalog.reset();
    return 0;
}
