// Every catalog statement that a backup run, a restore and a listing execute, as the running
// server executes them, reads only the rows of what it serves. vaultrun runs on a Firebird root
// of the test's own whose engine writes an audit trace of every statement it finishes, with
// its plan and the rows it read per table; kshost backs a tree up (twice, with changes
// between, on a backup that keeps two versions a file), restores it (the latest state and as
// of a date) and the gateway lists it as the console does. Each statement met is judged by its
// plan (WidePlanReads: no whole table, no range of an index that holds every backup's rows)
// and by what it read: beside the run's backup the catalog holds other users' backups of many
// more files, of both kinds (every version a file kept, one kept) with ended, partial and
// marked versions, whose rows a statement of the run must never read. A second backup keeps
// one version a file: its runs, its restores, a run after one kept as partial, the retention by
// age and a clear are judged the same way.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksCatalogFill.h"
#include "ksDbDriver.h"
#include "ksFbClient.h"
#include "ksHostRun.h"
#include "ksScopedEnvironment.h"
#include "ksStatementPlan.h"
#include "ksTempCatalog.h"
#include "ksTempFolder.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSuccess = 0x80000000u;

// Files of each other user's backup (two versions each, and partial and marked ones): many more
// than the run's, so that a read of their rows shows.
constexpr int kOtherFiles = 1000;
constexpr int kOtherBackups = 2; // one of each kind
// A statement that reads this many rows of one table reads more than the run's backup holds
// (about a dozen files of at most three versions).
constexpr int64_t kWideRows = kOtherFiles;

// One statement the engine finished, as its trace tells it.
struct TTraced {
    std::string Sql;
    std::string Plan;                     // "" for a statement without one (an insert)
    std::map<std::string, int64_t> Reads; // rows read per table, whole or by index
    int64_t Fetched = -1;                 // rows the statement gave, -1 when the trace does not say
    std::map<std::string, int64_t> Garbage; // of those reads, rows the engine found deleted and removed
};

// The statements on the database file Database that the engine's audit trace Text tells as
// finished, in order.
std::vector<TTraced> ParseTrace(const std::string& Text, const std::string& Database)
{
    std::vector<TTraced> statements;
    std::istringstream in(Text);
    std::string line;
    enum { kOutside, kHeader, kSql, kPlan, kCounts, kTable } state = kOutside;
    size_t naturalEnd = 0;
    size_t indexEnd = 0;
    std::vector<size_t> garbageEnds; // Backout, Purge, Expunge
    while (std::getline(in, line)) {
        if (line.find(") EXECUTE_STATEMENT_FINISH") != std::string::npos) {
            statements.emplace_back();
            state = kHeader;
            continue;
        }
        if (line.size() > 30 && line[4] == '-' && line[10] == 'T' && line.find(") ") != std::string::npos) {
            state = kOutside; // any other event
            continue;
        }
        if ((state == kSql || state == kPlan || state == kCounts) &&
            line.find(" records fetched") != std::string::npos) {
            statements.back().Fetched = StrToInt64Def(Trim(line.substr(0, line.find(' '))), -1);
        }
        switch (state) {
        case kOutside:
            break;
        case kHeader:
            if (line.rfind("\t/", 0) == 0 && line.rfind("\t" + Database + " (", 0) != 0) {
                statements.pop_back(); // another catalog's
                state = kOutside;
            } else if (line.rfind("-------", 0) == 0) {
                state = kSql;
            }
            break;
        case kSql:
            if (line.rfind("^^^^^^", 0) == 0) {
                state = kPlan;
            } else if (line.find(" records fetched") != std::string::npos || line.rfind("param", 0) == 0) {
                state = kCounts;
            } else {
                statements.back().Sql += (statements.back().Sql.empty() ? "" : "\n") + line;
            }
            break;
        case kPlan:
            if (line.rfind("PLAN", 0) == 0 || line.rfind("    ", 0) == 0) {
                statements.back().Plan += (statements.back().Plan.empty() ? "" : "\n") + line;
            } else if (!line.empty()) {
                state = kCounts;
            }
            break;
        case kCounts:
            if (line.rfind("Table ", 0) == 0) {
                naturalEnd = line.find("Natural") + std::strlen("Natural");
                indexEnd = line.find("Index") + std::strlen("Index");
                garbageEnds.clear();
                for (const char* column : {"Backout", "Purge", "Expunge"}) {
                    if (line.find(column) != std::string::npos) {
                        garbageEnds.push_back(line.find(column) + std::strlen(column));
                    }
                }
            } else if (line.rfind("*****", 0) == 0) {
                state = kTable;
            }
            break;
        case kTable: {
            if (line.empty() || line.size() < naturalEnd) {
                state = kOutside;
                break;
            }
            const std::string table = Trim(line.substr(0, line.find(' ')));
            const int64_t natural = StrToInt64Def(Trim(line.substr(naturalEnd - 10, 10)), 0);
            const int64_t index = line.size() >= indexEnd ? StrToInt64Def(Trim(line.substr(indexEnd - 10, 10)), 0) : 0;
            statements.back().Reads[table] += natural + index;
            for (const size_t end : garbageEnds) {
                if (line.size() >= end) {
                    statements.back().Garbage[table] += StrToInt64Def(Trim(line.substr(end - 10, 10)), 0);
                }
            }
            break;
        }
        }
    }
    return statements;
}

// A Firebird root like the build's, whose engine traces every finished statement into
// Folder/trace.log, the intl folder a copy; the lock folder is the build root's, so that every process that opens a
// catalog, traced or not, meets the others' locks.
std::string MakeTracingRoot(const std::string& Folder)
{
    const std::string built = FirebirdRoot();
    const std::string root = Folder + "/firebird";
    fs::create_directories(root);
    fs::create_directories(root + "/lock");
    for (const char* name : {"firebird.msg", "plugins.conf", "plugins"}) {
        fs::create_symlink(built + "/" + name, root + "/" + name);
    }
    // Its configuration names the library relative to where the engine found the folder.
    fs::copy(built + "/intl", root + "/intl", fs::copy_options::recursive);
    WriteTextFile(root + "/firebird.conf",
                  ReadTextFile(built + "/firebird.conf") + "AuditTraceConfigFile = " + Folder + "/trace.conf\n");
    WriteTextFile(Folder + "/trace.conf", "database\n{\n\tenabled = true\n\tlog_filename = " + Folder +
                                              "/trace.log\n\tlog_statement_finish = true\n\tprint_plan = true\n"
                                              "\tprint_perf = true\n\ttime_threshold = 0\n\tmax_sql_length = 65000\n}\n");
    return root;
}

// Seconds of the local clock, as the wire dates are.
int64_t LocalClockSeconds(time_t Unix)
{
    tm local{};
    ::localtime_r(&Unix, &local);
    return static_cast<int64_t>(Unix) + local.tm_gmtoff;
}

void* KSB_CALL ClientAlloc(int32_t Size)
{
    return std::malloc(static_cast<size_t>(Size > 0 ? Size : 1));
}

void KSB_CALL ClientFree(void* P)
{
    std::free(P);
}

// A list export's elements; a test failure when it fails.
template <typename E, typename TCall>
std::vector<E> ListOf(TCall&& Call)
{
    E* items = nullptr;
    int32_t count = -1;
    EXPECT_EQ(Call(TKsSharedMallocFunctions{&ClientAlloc, nullptr, &ClientFree}, &items, &count), kSuccess);
    std::vector<E> list;
    if (count > 0 && items != nullptr) {
        list.assign(items, items + count);
    }
    ClientFree(items);
    return list;
}

class CatalogPlans : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The engine this process loads keeps the root it was loaded from: every test of the
        // process uses the root and the trace the first one made, and reads the trace from
        // where it stood at its start.
        static TKsTempFolder engineFolder;
        static const TKsScopedEnvironment engineRoot("VAULT_FIREBIRD_ROOT", MakeTracingRoot(engineFolder.Path()));
        FTraceFile = engineFolder.File("trace.log");
        FTraceRead = fs::exists(FTraceFile) ? fs::file_size(FTraceFile) : 0;
        {
            TKsTempCatalog catalog;
            FIndexes = CatalogIndexes(*catalog.NewDriver());
        }
        FSite = std::make_unique<TKsVaultrunSite>();
        ASSERT_TRUE(FSite->Ready());
        FTree = FFolder.File("tree") + "/";
        for (int index = 0; index < 12; ++index) {
            const std::string path = FTree + Format("folder %d/file %d.txt", index % 3, index);
            fs::create_directories(fs::path(path).parent_path());
            WriteTextFile(path, Format("first content of file %d\n", index));
        }
    }

    void TearDown() override
    {
        FSite.reset();
    }

    THostRun Host(int64_t BackupID, const std::vector<std::string>& More)
    {
        std::vector<std::string> options = KshostLogin(FSite->Port(), BackupID);
        options.insert(options.end(), More.begin(), More.end());
        return RunKshost(options, FFolder.Path(), FFolder.File("config"), FFolder.File("run"));
    }

    // The statements finished since the last call (or the start).
    std::vector<TTraced> Traced()
    {
        const std::string text = ReadTextFile(FTraceFile);
        const std::string added = text.substr(std::min(FTraceRead, text.size()));
        FTraceRead = text.size();
        return ParseTrace(added, FSite->Server().CatalogPath());
    }

    // Other users' backups of both kinds in the server's catalog, much larger than the run's.
    void FillOtherBackups()
    {
        TKsDBSettings settings;
        settings.FilePath = FSite->Server().CatalogPath();
        TKsDbDriver driver(settings, -1, TKsTempCatalog::ClientLibrary());
        ASSERT_TRUE(driver.ConnectAndStart()) << driver.LastError();
        KsFillOtherBackups(driver, kOtherBackups, kOtherFiles, 2);
        KsFillVersionStates(driver, kOtherBackups, kOtherFiles);
        driver.EndTransactionAndDisconnect(kKsEndCommit);
    }

    // Sql, run on the server's catalog in a transaction of its own, committed.
    void RunOnCatalog(const std::string& Sql)
    {
        TKsDBSettings settings;
        settings.FilePath = FSite->Server().CatalogPath();
        TKsDbDriver driver(settings, -1, TKsTempCatalog::ClientLibrary());
        ASSERT_TRUE(driver.ConnectAndStart()) << driver.LastError();
        driver.SetSQL(Sql);
        driver.Execute();
        driver.EndTransactionAndDisconnect(kKsEndCommit);
    }

    // The statements of every phase, each judged once by its plan and by the rows it read:
    // the reads wider than what it serves, one paragraph per statement ("" when none). Listed
    // gets every statement with its plan; the count, the statements judged.
    std::string WideStatements(const std::vector<std::pair<std::string, std::vector<TTraced>>>& Phases,
                               std::string& Listed, size_t& Count) const
    {
        std::set<std::string> judged;
        std::ostringstream listed;
        std::ostringstream wide;
        Count = 0;
        for (const auto& [phase, statements] : Phases) {
            listed << "--- " << phase << "\n";
            for (const TTraced& statement : statements) {
                if (statement.Sql.find("RDB$") != std::string::npos &&
                    statement.Sql.find("TVERSIONS") == std::string::npos) {
                    continue; // the engine's own look-ups
                }
                std::vector<std::string> reads = WidePlanReads(statement.Sql, statement.Plan, FIndexes);
                for (const auto& [table, rows] : statement.Reads) {
                    if (rows >= kWideRows) {
                        reads.push_back(Format("%d rows of %s read", rows, table));
                    }
                }
                const std::string key = statement.Sql + "\n" + statement.Plan;
                if (!judged.insert(key).second) {
                    continue;
                }
                ++Count;
                listed << FlattenText(statement.Sql) << "\n    " << FlattenText(statement.Plan) << "\n";
                if (!reads.empty()) {
                    wide << "[" << phase << "] " << FlattenText(statement.Sql) << "\n    "
                         << FlattenText(statement.Plan);
                    for (const std::string& read : reads) {
                        wide << "\n    reads wide: " << read;
                    }
                    wide << "\n";
                }
            }
        }
        Listed = listed.str();
        return wide.str();
    }

    // True when a statement of Statements holds Text.
    static bool Ran(const std::vector<TTraced>& Statements, const std::string& Text)
    {
        return std::any_of(Statements.begin(), Statements.end(),
                           [&](const TTraced& Statement) { return Statement.Sql.find(Text) != std::string::npos; });
    }

    // Changes the first Count files of the tree and adds one named after Round.
    void ChangeTree(int Round, int Count)
    {
        for (int index = 0; index < Count; ++index) {
            WriteTextFile(FTree + Format("folder %d/file %d.txt", index % 3, index),
                          Format("content %d of file %d, longer than before\n", Round, index));
        }
        WriteTextFile(FTree + Format("new %d.txt", Round), "a new file\n");
    }

    TKsTempFolder FFolder;
    TKsCatalogIndexes FIndexes; // of a catalog made as the server's is
    std::unique_ptr<TKsScopedEnvironment> FConfigHome{
        std::make_unique<TKsScopedEnvironment>("XDG_CONFIG_HOME", FFolder.File("config"))};
    std::unique_ptr<TKsScopedEnvironment> FRuntimeDir{
        std::make_unique<TKsScopedEnvironment>("AGENTCORE_RUNTIME_DIR", FFolder.File("run"))};
    std::unique_ptr<TKsVaultrunSite> FSite;
    std::string FTree;
    std::string FTraceFile;
    size_t FTraceRead = 0;
};

} // namespace

TEST(CatalogPlansTrace, TheEnginesTraceIsReadStatementByStatement)
{
    const std::string trace =
        "2026-12-16T15:45:47.3410 (20096:0x7f1841be0040) EXECUTE_STATEMENT_FINISH\n"
        "\t/tmp/c.fdb (ATT_2, SYSDBA:NONE, NONE, <internal>)\n"
        "\t\t(TRA_6, CONCURRENCY | WAIT | READ_WRITE)\n"
        "\n"
        "Statement 25:\n"
        "-------------------------------------------------------------------------------\n"
        "INSERT INTO TFILES (ID) VALUES (?)\n"
        "\n"
        "param0 = bigint, \"7\"\n"
        "\n"
        "0 records fetched\n"
        "     16 ms, 4 read(s), 9 fetch(es), 5 mark(s)\n"
        "\n"
        "Table                             Natural     Index    Update    Insert    Delete   Backout     Purge   Expunge\n"
        "***************************************************************************************************************\n"
        "TFILES                                                                1                                        \n"
        "\n"
        "2026-12-16T15:45:47.4180 (20096:0x7f1841be0040) EXECUTE_STATEMENT_FINISH\n"
        "\t/tmp/c.fdb (ATT_2, SYSDBA:NONE, NONE, <internal>)\n"
        "\n"
        "Statement 27:\n"
        "-------------------------------------------------------------------------------\n"
        "SELECT v.ID FROM TVERSIONS v\n"
        "WHERE v.DSESSION=0\n"
        "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
        "PLAN (V NATURAL)\n"
        "1 records fetched\n"
        "      0 ms, 4 fetch(es)\n"
        "\n"
        "Table                             Natural     Index    Update    Insert    Delete   Backout     Purge   Expunge\n"
        "***************************************************************************************************************\n"
        "TVERSIONS                            1234        56                                                 4                      \n"
        "TFILES                                            7                                                            \n"
        "\n"
        "2026-12-16T15:45:47.4200 (20097:0x7f1841be0040) EXECUTE_STATEMENT_FINISH\n"
        "\t/tmp/other.fdb (ATT_2, SYSDBA:NONE, NONE, <internal>)\n"
        "\n"
        "Statement 3:\n"
        "-------------------------------------------------------------------------------\n"
        "SELECT 1 FROM TFILES\n"
        "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
        "PLAN (TFILES NATURAL)\n"
        "1 records fetched\n"
        "\n"
        "2026-12-16T15:45:47.4260 (20096:0x7f1841be0040) TRACE_FINI\n"
        "\tSESSION_1 Firebird Audit\n";
    const std::vector<TTraced> statements = ParseTrace(trace, "/tmp/c.fdb");
    ASSERT_EQ(statements.size(), 2u);
    EXPECT_EQ(statements[0].Sql, "INSERT INTO TFILES (ID) VALUES (?)\n");
    EXPECT_EQ(statements[0].Plan, "");
    EXPECT_EQ(statements[0].Reads.count("TFILES"), 1u);
    EXPECT_EQ(statements[0].Reads.at("TFILES"), 0);
    EXPECT_EQ(statements[1].Sql, "SELECT v.ID FROM TVERSIONS v\nWHERE v.DSESSION=0");
    EXPECT_EQ(statements[1].Plan, "PLAN (V NATURAL)");
    EXPECT_EQ(statements[1].Reads.at("TVERSIONS"), 1290);
    EXPECT_EQ(statements[1].Reads.at("TFILES"), 7);
    EXPECT_EQ(statements[1].Garbage.at("TVERSIONS"), 4);
    EXPECT_EQ(statements[1].Garbage.at("TFILES"), 0);
    EXPECT_EQ(statements[0].Fetched, 0);
    EXPECT_EQ(statements[1].Fetched, 1);
}

TEST_F(CatalogPlans, EveryStatementOfARunARestoreAndAListingReadsOnlyWhatItServes)
{
    ASSERT_NO_FATAL_FAILURE(FillOtherBackups());

    const int64_t backup = FSite->CreateBackup("plans");
    const int64_t root = FSite->AddRoot(backup, FTree);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) {
        Record.Multiple = true;
        Record.TTLTimes = 2;
    }));
    Traced(); // what the set-up ran

    // phase, statements
    std::vector<std::pair<std::string, std::vector<TTraced>>> phases;
    {
        const THostRun run = Host(backup, {"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    phases.emplace_back("first backup", Traced());
    // Changed, added and removed files; then a third run that changes the same files again,
    // so that the retention ends versions.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // The third run starts in a later second than the second ended, so that its
            // listing, as of its own start, reads what the second run ended, as it must.
            const time_t secondEnded = ::time(nullptr);
            while (::time(nullptr) <= secondEnded + 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ChangeTree(round, 4);
        fs::remove(FTree + Format("folder %d/file %d.txt", (11 - round) % 3, 11 - round));
        const THostRun run = Host(backup, {"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        phases.emplace_back(Format("backup with changes %d", round + 1), Traced());
    }
    {
        const THostRun run = Host(backup, {"--op", "restore", "--target", Format("%d:%s", root, FFolder.File("latest"))});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        ASSERT_TRUE(fs::exists(FFolder.File("latest") + "/folder 0/file 0.txt"));
    }
    phases.emplace_back("restore", Traced());
    {
        const THostRun run = Host(backup, {"--op", "restore", "--as-of", std::to_string(LocalClockSeconds(::time(nullptr))),
                                           "--target", Format("%d:%s", root, FFolder.File("as-of"))});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    phases.emplace_back("restore as of a date", Traced());

    // The console's listings of the backup, its root and one file.
    const TKsConnectionSettings settings = FSite->Settings();
    const int64_t session = FSite->Session();
    const auto versions = ListOf<TKsBackupVersionStruct>([&](auto M, auto I, auto C) {
        return ksbGetBackupVersionsList(settings, M, backup, I, C, session);
    });
    EXPECT_EQ(versions.size(), 3u);
    const auto latest = ListOf<TKsBackupFileStruct>([&](auto M, auto I, auto C) {
        return ksbGetRootFileList(settings, M, root, I, C, 0, 0, 0, session);
    });
    EXPECT_FALSE(latest.empty());
    const auto asOf = ListOf<TKsBackupFileStruct>([&](auto M, auto I, auto C) {
        return ksbGetRootFileList(settings, M, root, I, C, 1, LocalClockSeconds(::time(nullptr)), 1, session);
    });
    EXPECT_FALSE(asOf.empty());
    ASSERT_FALSE(latest.empty());
    const auto fileVersions = ListOf<TKsBackupVersionItemStruct>([&](auto M, auto I, auto C) {
        return ksbGetVersionsForFile(settings, M, latest[0].FileID, I, C, session);
    });
    EXPECT_FALSE(fileVersions.empty());
    TKsRootStatStruct stats{};
    EXPECT_EQ(ksbGetRootStats(settings, root, &stats, session), kSuccess);
    phases.emplace_back("listing", Traced());

    ASSERT_GT(FIndexes.count("IX_TVERSIONS_FILEID"), 0u);

    std::string listed;
    size_t catalogStatements = 0;
    const std::string wide = WideStatements(phases, listed, catalogStatements);
    // The root's listing at a run reads the files' live versions only, not the versions their
    // history ended: after two runs of changes, the third run's listing reads each version it
    // gives twice (once listed, once to check that no other version of its file comes first),
    // besides the rows the last commit deleted that the engine meets and removes on its way.
    const auto& thirdRun = phases.at(2);
    ASSERT_EQ(thirdRun.first, "backup with changes 2");
    size_t rootListings = 0;
    for (const TTraced& statement : thirdRun.second) {
        if (statement.Sql.find("SELECT v1.ID, v1.FILEID,") != 0) {
            continue;
        }
        ++rootListings;
        EXPECT_GT(statement.Fetched, 0) << statement.Sql;
        const int64_t garbage = statement.Garbage.count("TVERSIONS") != 0 ? statement.Garbage.at("TVERSIONS") : 0;
        EXPECT_EQ(statement.Reads.at("TVERSIONS") - garbage, 2 * statement.Fetched)
            << statement.Sql << "\n" << statement.Plan;
    }
    // Each run followed one that succeeded: none searched the backup for partial versions.
    for (const auto& [phase, statements] : phases) {
        for (const TTraced& statement : statements) {
            EXPECT_NE(statement.Sql.rfind("SELECT FIRST 1 TVERSIONS.ID FROM TROOTS", 0), 0u) << phase << ": " << statement.Sql;
        }
    }
    EXPECT_EQ(rootListings, 1u) << [&] {
        std::string all;
        for (const TTraced& statement : thirdRun.second) {
            all += FlattenText(statement.Sql) + "\n";
        }
        return all;
    }();
    RecordProperty("statements", listed);
    // A run, a restore and a listing each ran catalog statements, and the trace saw them.
    EXPECT_GT(catalogStatements, 20u) << listed;
    EXPECT_EQ(wide, "") << "every statement:\n" << listed;
}

TEST_F(CatalogPlans, EveryStatementOfABackupKeepingOneVersionAFileReadsOnlyWhatItServes)
{
    ASSERT_NO_FATAL_FAILURE(FillOtherBackups());

    const int64_t backup = FSite->CreateBackup("one version");
    const int64_t root = FSite->AddRoot(backup, FTree);
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) { Record.Multiple = false; }));
    Traced(); // what the set-up ran

    std::vector<std::pair<std::string, std::vector<TTraced>>> phases;
    const auto backUp = [&](const std::string& Phase) {
        const THostRun run = Host(backup, {"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        phases.emplace_back(Phase, Traced());
    };
    ASSERT_NO_FATAL_FAILURE(backUp("first backup"));
    // The commit ends the changed files' versions and marks them at once.
    ChangeTree(0, 4);
    fs::remove(FTree + "folder 2/file 11.txt");
    ASSERT_NO_FATAL_FAILURE(backUp("backup with changes"));
    {
        const THostRun run = Host(backup, {"--op", "restore", "--target", Format("%d:%s", root, FFolder.File("latest"))});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        ASSERT_TRUE(fs::exists(FFolder.File("latest") + "/folder 0/file 0.txt"));
    }
    phases.emplace_back("restore", Traced());
    {
        const THostRun run = Host(backup, {"--op", "restore", "--as-of", std::to_string(LocalClockSeconds(::time(nullptr))),
                                           "--target", Format("%d:%s", root, FFolder.File("as-of"))});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    phases.emplace_back("restore as of a date", Traced());

    // What a run kept as partial leaves: the versions it stored partial, made by no run, and
    // the backup's last run not succeeded. The next run searches for them and its commit
    // resolves them.
    ASSERT_NO_FATAL_FAILURE(RunOnCatalog(Format(
        "UPDATE TVERSIONS SET PV=1, CVERSION=0 WHERE DVERSION=0 AND FILEID IN (SELECT ID FROM TFILES WHERE "
        "ROOTID=%d AND (FILEPATH LIKE '%%file 1.txt' OR FILEPATH LIKE '%%file 5.txt'))",
        root)));
    ASSERT_NO_FATAL_FAILURE(RunOnCatalog(Format("UPDATE TBACKUPS SET SUCCEEDED=0 WHERE ID=%d", backup)));
    Traced();
    ChangeTree(1, 2);
    ASSERT_NO_FATAL_FAILURE(backUp("backup after a run kept as partial"));
    EXPECT_TRUE(Ran(phases.back().second, "SELECT FIRST 1 TVERSIONS.ID FROM TROOTS")) << "the search for partial versions";

    // The retention by age, on a backup that now keeps every version a file.
    ASSERT_TRUE(FSite->EditBackup(backup, [](TKsBackupStruct& Record) {
        Record.Multiple = true;
        Record.TTLMinutes = 24 * 60;
    }));
    Traced();
    ChangeTree(2, 3);
    ASSERT_NO_FATAL_FAILURE(backUp("backup with the retention by age"));

    {
        const THostRun run = Host(backup, {"--op", "clear"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    phases.emplace_back("clear", Traced());

    // Each phase ran what it stands for: the ended versions marked at the commits of one
    // version a file, the partial versions resolved, the expired ones searched for, the
    // content cleared.
    EXPECT_TRUE(Ran(phases.at(1).second, "DVERSION>0 OR")) << "the ended versions marked";
    EXPECT_TRUE(Ran(phases.at(4).second, "SET PV=0")) << "the partial versions resolved";
    EXPECT_TRUE(Ran(phases.at(5).second, "MERGE INTO TVERSIONS USING (SELECT TBACKUPVERSIONS.ID"))
        << "the expired versions marked";
    EXPECT_FALSE(phases.at(6).second.empty());

    std::string listed;
    size_t catalogStatements = 0;
    const std::string wide = WideStatements(phases, listed, catalogStatements);
    RecordProperty("statements", listed);
    EXPECT_GT(catalogStatements, 20u) << listed;
    EXPECT_EQ(wide, "") << "every statement:\n" << listed;
}
