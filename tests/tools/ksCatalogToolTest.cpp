// catalogtool as a program, on a filled catalog in a temporary home: the frame's exit codes,
// help and wait; backup, restore, pack, export, replace, schema export and flag rebuild, with
// their refusals and what they leave behind; a catalog held by a running server is neither
// copied nor replaced, the refusal naming the server, while the engine's backup works beside it;
// no tool opens it beside the server through another lock folder of the engine, by any name of
// the file, and a server killed leaves nothing that refuses the next start through either root.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksCatalogTool.h"
#include "ksFbClient.h"
#include "ksFbLockCheck.h"
#include "ksFbLockFolderClaim.h"
#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksText.h"
#include "ksToolHome.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

std::string BackupEmptyFlag(const std::string& Database, int64_t BackupId)
{
    return QueryValue(Database, Format("SELECT EMPTY FROM TBACKUPS WHERE ID = %d", BackupId), "EMPTY");
}

// A Firebird root of its own below Folder, as another build or install beside the server has:
// the engine's files of the build's root, its own configuration copy and lock folder.
std::string MakeOtherFirebirdRoot(const std::string& Folder)
{
    const std::string built = FirebirdRoot();
    const std::string root = Folder + "/firebird";
    fs::create_directories(root + "/lock");
    for (const char* name : {"firebird.msg", "plugins.conf", "plugins"}) {
        fs::create_symlink(built + "/" + name, root + "/" + name);
    }
    // Its configuration names the library relative to where the engine found the folder.
    fs::copy(built + "/intl", root + "/intl", fs::copy_options::recursive);
    fs::copy_file(built + "/firebird.conf", root + "/firebird.conf");
    return root;
}

// The server and the tools of a home through the build's Firebird root and through another one.
struct TKsTwoRoots {
    explicit TKsTwoRoots(const TKsTempFolder& Work)
        : OtherRoot(MakeOtherFirebirdRoot(Work.Path())), OtherEngine{"VAULT_FIREBIRD_ROOT=" + OtherRoot}
    {
        PrepareFirebirdEnvironment();
        ServerLocks = fs::canonical(EngineLockFolder()).string();
        OtherLocks = fs::canonical(OtherRoot + "/lock").string();
    }

    const std::string OtherRoot;
    const std::vector<std::string> OtherEngine;
    std::string ServerLocks;
    std::string OtherLocks;
};

// Expects Run refused beside a program through HolderLocks, this one through OwnLocks, with
// both folders named and nothing rebuilt.
void ExpectRefusedBesideAnotherFolder(const TKsToolRun& Run, const std::string& HolderLocks,
                                      const std::string& OwnLocks)
{
    EXPECT_NE(Run.Code, 0) << Run.Output;
    EXPECT_TRUE(Contains(Run.Output, Format("keeps its locks in \"%s\"", HolderLocks))) << Run.Output;
    EXPECT_TRUE(Contains(Run.Output, Format("engine keeps them in \"%s\"", OwnLocks))) << Run.Output;
    EXPECT_FALSE(Contains(Run.Output, "have been rebuilt")) << Run.Output;
}

// The statement that marks every backup of Home's catalog but the one without files empty:
// what a flag rebuild would put right.
std::string WrongFlags(const TKsToolHome& Home)
{
    return Format("UPDATE TBACKUPS SET EMPTY = CASE WHEN ID <> %d THEN 1 ELSE 0 END", Home.BackupWithoutFiles);
}

// Starts vaultrun in Home through the Firebird root Environment names; null, with a test
// failure, when it does not answer.
std::unique_ptr<TKsProgramRun> StartServer(const TKsToolHome& Home, uint16_t Port,
                                           const std::vector<std::string>& Environment = {})
{
    auto server = std::make_unique<TKsProgramRun>(std::vector<std::string>{KS_VAULTRUN_PATH}, Home.Path(), Environment);
    if (!WaitUntil([Port] { return EchoAnswered(Port); }, std::chrono::seconds(60))) {
        ADD_FAILURE() << "vaultrun did not start: " << server->Output() << server->ErrorOutput();
        return nullptr;
    }
    return server;
}

// Points the home's configuration at Catalog, another name of its catalog.
void NameTheCatalog(const TKsToolHome& Home, const std::string& Catalog)
{
    const std::string ini = ReadTextFile(Home.File("etc/vaultd.ini"));
    const size_t at = ini.find("FilePath=");
    const size_t end = ini.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << ini;
    WriteTextFile(Home.File("etc/vaultd.ini"), ini.substr(0, at) + "FilePath=" + Catalog + ini.substr(end));
}

class TKsCatalogToolTest : public ::testing::Test {
protected:
    TKsToolHome FHome;
    TKsTempFolder FWork;
};

TEST(TKsCatalogToolFrameTest, FileNameHelpers)
{
    EXPECT_EQ(ChangeFileExt("/a/b/catalog.fdb", ".old_rest"), "/a/b/catalog.old_rest");
    EXPECT_EQ(ChangeFileExt("/a.b/catalog", ".fbk"), "/a.b/catalog.fbk");
    EXPECT_EQ(ExtractFileName("/a/b/catalog.fdb"), "catalog.fdb");
    EXPECT_EQ(PrintableText(std::string("a\x1b[31mb\x7f\n", 9)), "a?[31mb??");
}

TEST_F(TKsCatalogToolTest, WithoutAnActionNothingIsRecognizedAndTheHelpIsNamed)
{
    // Nothing, a switch that is no action, a misspelt action.
    for (const std::string argument : {"", "-username:SYSDBA", "-bakcup"}) {
        SCOPED_TRACE(argument);
        const TKsToolRun run = FHome.Run(argument.empty() ? std::vector<std::string>{} : std::vector{argument});
        EXPECT_EQ(run.Code, 1);
        // Banner (as vaultrun writes it), an empty line, the tool's part, the closing empty line.
        EXPECT_EQ(run.Output.find('\x1b'), std::string::npos);
        EXPECT_TRUE(run.Output.ends_with("No action recognized. \"catalogtool -help\" lists the actions.\n\n"))
            << run.Output;
        EXPECT_TRUE(Contains(run.Output, ") \r\n")) << run.Output;
    }
}

TEST_F(TKsCatalogToolTest, WithoutAConfigurationEachDefaultWritesItsFatalLine)
{
    // A home without etc/vaultd.ini; without the password variable the password is looked
    // up in the configuration too.
    TKsTempFolder emptyHome;
    ::unsetenv("VAULT_DB_PASSWORD");
    TKsProgramRun program({KS_CATALOGTOOL_PATH, "-rebuild-flags"}, emptyHome.Path());
    program.CloseInput();
    int code = -1;
    ASSERT_TRUE(program.WaitExit(code));
    ::setenv("VAULT_DB_PASSWORD", kTestDbPassword, 1);
    EXPECT_EQ(code, 2);
    std::string missing;
    EXPECT_TRUE(ContainsInOrder(program.Output(),
                                {"Fatal error: cannot extract database path from local settings.\n",
                                 "Fatal error: cannot extract database username from local settings.\n",
                                 "Fatal error: cannot extract database password from local settings.\n",
                                 "Fatal error: source database \"\" not found.\n"},
                                missing))
        << missing << "\n"
        << program.Output();
}

TEST_F(TKsCatalogToolTest, HelpHasItsFixedLinesAndHelpWithBackupLetsTheBackupDecide)
{
    TKsToolRun run = FHome.Run({"-help"});
    EXPECT_EQ(run.Code, 0);
    for (const char* line :
         {"Vault catalog tool (catalogtool)\n", "Action can be :\n", "Return value :\n",
          "0 : operation performed successfully.\n", "1 : no action recognized.\n", "2 : operation failed.\n"}) {
        EXPECT_TRUE(Contains(run.Output, line)) << line;
    }
    // One line for each action.
    for (const char* action :
         {"-help", "-backup", "-restore", "-pack", "-export", "-replace", "-export-schema", "-rebuild-flags"}) {
        EXPECT_TRUE(Contains(run.Output, Format("\n\t%s", action))) << action;
    }
    run = FHome.Run({"/?"});
    EXPECT_EQ(run.Code, 0);
    EXPECT_TRUE(Contains(run.Output, "Vault catalog tool (catalogtool)"));

    // No catalog is needed for the list: a home without a configuration gives it all the same.
    TKsTempFolder emptyHome;
    TKsProgramRun bare({KS_CATALOGTOOL_PATH, "-help"}, emptyHome.Path());
    bare.CloseInput();
    int code = -1;
    ASSERT_TRUE(bare.WaitExit(code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(Contains(bare.Output(), "Fatal error")) << bare.Output();
    EXPECT_TRUE(Contains(bare.Output(), "Action can be :\n")) << bare.Output();

    // The backup runs after the help whatever the order, and fails: the source is missing.
    run = FHome.Run({"-backup:" + FWork.File("x.fbk"), "-source:" + FWork.File("missing.fdb"), "-help"});
    EXPECT_EQ(run.Code, 2);
    const size_t help = run.Output.find("Vault catalog tool (catalogtool)");
    const size_t fatal =
        run.Output.find(Format("Fatal error: source database \"%s\" not found.", FWork.File("missing.fdb")));
    ASSERT_NE(help, std::string::npos);
    ASSERT_NE(fatal, std::string::npos) << run.Output;
    EXPECT_LT(help, fatal);
}

TEST_F(TKsCatalogToolTest, WaitPromptsLastAndEndsOnALine)
{
    for (const std::string input : {"\n", ""}) {
        const TKsToolRun run = FHome.Run({"-help", "-wait"}, input);
        EXPECT_EQ(run.Code, 0);
        EXPECT_TRUE(run.Output.ends_with("\n\nPress any key to continue.\n")) << run.Output;
    }
    // A line alone ends the wait: standard input stays open.
    TKsProgramRun program({KS_CATALOGTOOL_PATH, "-help", "-wait"}, FHome.Path());
    ASSERT_TRUE(
        WaitUntil([&] { return program.Output().ends_with("Press any key to continue.\n"); }, std::chrono::seconds(60)))
        << program.Output();
    EXPECT_TRUE(program.Running());
    program.WriteInput("\n");
    int code = -1;
    ASSERT_TRUE(program.WaitExit(code));
    EXPECT_EQ(code, 0);
}

TEST_F(TKsCatalogToolTest, BackupRestoresWithGbakAndASecondBackupIsRefused)
{
    const auto source = CountRows(FHome.CatalogPath());
    ASSERT_EQ(source.at("TVERSIONS"), 8);
    const std::string backup = FWork.File("catalog.fbk");
    TKsToolRun run = FHome.Run({"-backup:" + backup});
    ASSERT_EQ(run.Code, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, Format("Database backup has been done, backup file is \"%s\"\n", backup)));
    struct stat info {};
    ASSERT_EQ(::stat(backup.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string output;
    const std::string restored = FWork.File("restored.fdb");
    ASSERT_EQ(RunUtility({"gbak", "-c", backup, restored}, "", output), 0) << output;
    EXPECT_EQ(CountRows(restored), source);

    const std::string before = ReadTextFile(backup);
    run = FHome.Run({"-backup:" + backup});
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(Contains(run.Output, Format("Backup file \"%s\" already exists - aborting.\n", backup)));
    EXPECT_EQ(ReadTextFile(backup), before);
}

TEST_F(TKsCatalogToolTest, BackupOfAMissingSourceIsFatal)
{
    const TKsToolRun run = FHome.Run({"-backup:" + FWork.File("x.fbk"), "-source:" + FWork.File("none.fdb")});
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(
        Contains(run.Output, Format("Fatal error: source database \"%s\" not found.\n", FWork.File("none.fdb"))));
    EXPECT_FALSE(fs::exists(FWork.File("x.fbk")));
}

TEST_F(TKsCatalogToolTest, RestoreReplacesTheCatalogKeepingItsOwnerAndMode)
{
    const auto source = CountRows(FHome.CatalogPath());
    const std::string backup = FWork.File("catalog.fbk");
    ASSERT_EQ(FHome.Run({"-backup:" + backup}).Code, 0);
    ASSERT_EQ(::chmod(FHome.CatalogPath().c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(FHome.CatalogPath().c_str(), 4321, 4322), 0);
    }
    const TKsToolRun run = FHome.Run({"-restore", "-source:" + backup});
    ASSERT_EQ(run.Code, 0) << run.Output;
    EXPECT_TRUE(
        Contains(run.Output, Format("Database restore has been done, restored file is \"%s\"\n", FHome.CatalogPath())));
    EXPECT_FALSE(fs::exists(ChangeFileExt(FHome.CatalogPath(), ".old_rest")));
    struct stat info {};
    ASSERT_EQ(::stat(FHome.CatalogPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 4322u);
    }
    EXPECT_EQ(CountRows(FHome.CatalogPath()), source);
}

TEST_F(TKsCatalogToolTest, RestoreFromADamagedBackupLeavesTheCatalogAsItWas)
{
    const std::string backup = FWork.File("catalog.fbk");
    ASSERT_EQ(FHome.Run({"-backup:" + backup}).Code, 0);
    std::string damaged = ReadTextFile(backup);
    damaged.resize(damaged.size() / 2);
    WriteTextFile(backup, damaged);
    const std::string before = ReadTextFile(FHome.CatalogPath());

    TKsToolRun run = FHome.Run({"-restore", "-source:" + backup});
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(Contains(run.Output, Format("Error while backuping database: the backup file \"%s\" may be in use, "
                                            "corrupted, or not found. Driver response is: \"",
                                            backup)))
        << run.Output;
    EXPECT_EQ(ReadTextFile(FHome.CatalogPath()), before);
    EXPECT_FALSE(fs::exists(ChangeFileExt(FHome.CatalogPath(), ".old_rest")));

    // A missing backup file fails before the catalog is touched.
    run = FHome.Run({"-restore", "-source:" + FWork.File("none.fbk")});
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(
        Contains(run.Output, Format("Fatal error: source database \"%s\" not found.\n", FWork.File("none.fbk"))));
    EXPECT_EQ(ReadTextFile(FHome.CatalogPath()), before);
}

TEST_F(TKsCatalogToolTest, PackKeepsTheRowsAndLeavesNoTemporaryFile)
{
    const auto source = CountRows(FHome.CatalogPath());
    TKsTempFolder temporary;
    ::setenv("TMPDIR", temporary.Path().c_str(), 1);
    const TKsToolRun run = FHome.Run({"-pack"});
    ::unsetenv("TMPDIR");
    ASSERT_EQ(run.Code, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, Format("Database \"%s\" has been packed successfully.\n", FHome.CatalogPath())));
    EXPECT_EQ(CountRows(FHome.CatalogPath()), source);
    EXPECT_TRUE(fs::is_empty(temporary.Path()));

    // A missing database fails in the backup step.
    const TKsToolRun missing = FHome.Run({"-pack:" + FWork.File("none.fdb")});
    EXPECT_EQ(missing.Code, 2);
    EXPECT_TRUE(Contains(missing.Output,
                         Format("Fatal error: source database \"%s\" not found.\nCannot backup database \"%s\". "
                                "The file may be in use or broken.\n",
                                FWork.File("none.fdb"), FWork.File("none.fdb"))))
        << missing.Output;
}

TEST_F(TKsCatalogToolTest, WithoutAFileBackupAndExportWriteIntoTheHomesDbFolderAndSayWhere)
{
    const fs::path db = fs::path(FHome.CatalogPath()).parent_path();
    const std::string stem = fs::path(FHome.CatalogPath()).stem().string();
    const std::string named = "No file named: writing \"";
    // Each action names its file before it writes it; a second run, within the same second
    // or not, writes a file of its own.
    const struct {
        const char* Action;
        const char* Kind;
        const char* Extension;
    } cases[] = {{"-backup", "backup", ".fbk"}, {"-export", "export", ".fdb"}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Action);
        std::set<std::string> written;
        for (int run = 0; run < 2; ++run) {
            const TKsToolRun result = FHome.Run({test.Action});
            ASSERT_EQ(result.Code, 0) << result.Output;
            const size_t at = result.Output.find(named);
            ASSERT_NE(at, std::string::npos) << result.Output;
            const size_t start = at + named.size();
            const std::string target = result.Output.substr(start, result.Output.find("\".\n", start) - start);
            EXPECT_TRUE(target.starts_with((db / (stem + "-" + test.Kind + "-")).string())) << target;
            EXPECT_TRUE(target.ends_with(test.Extension)) << target;
            // The action's own last line names the same file.
            EXPECT_TRUE(Contains(result.Output.substr(start + target.size()), "\"" + target + "\"")) << result.Output;
            struct stat info {};
            ASSERT_EQ(::stat(target.c_str(), &info), 0) << target;
            EXPECT_EQ(info.st_mode & 077, 0u);
            written.insert(target);
        }
        EXPECT_EQ(written.size(), 2u);
        if (std::string(test.Kind) == "export") {
            for (const std::string& copy : written) {
                EXPECT_EQ(ReadTextFile(copy), ReadTextFile(FHome.CatalogPath()));
            }
        }
    }
}

TEST_F(TKsCatalogToolTest, ExportAndReplaceGiveEqualFilesWithAndWithoutVerify)
{
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify);
        const std::string copy = FWork.File(verify ? "verified.fdb" : "unverified.fdb");
        std::vector<std::string> exportArgs{"-export:" + copy};
        std::vector<std::string> replaceArgs{"-replace:" + copy};
        if (!verify) {
            exportArgs.push_back("-noverify");
            replaceArgs.push_back("-noverify");
        }
        TKsToolRun run = FHome.Run(exportArgs);
        ASSERT_EQ(run.Code, 0) << run.Output;
        EXPECT_EQ(ReadTextFile(copy), ReadTextFile(FHome.CatalogPath()));
        run = FHome.Run(replaceArgs);
        ASSERT_EQ(run.Code, 0) << run.Output;
        EXPECT_TRUE(Contains(run.Output, Format("Database replaced succesfully as \"%s\".\n", FHome.CatalogPath())));
        EXPECT_EQ(ReadTextFile(copy), ReadTextFile(FHome.CatalogPath()));
        EXPECT_FALSE(fs::exists(ChangeFileExt(FHome.CatalogPath(), ".old_repl")));
    }

    const std::string before = ReadTextFile(FHome.CatalogPath());
    const TKsToolRun run = FHome.Run({"-replace:" + FWork.File("none.fdb")});
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(Contains(run.Output, Format("Database \"%s\" not found. Aborting.\n", FWork.File("none.fdb"))));
    EXPECT_EQ(ReadTextFile(FHome.CatalogPath()), before);
}

TEST_F(TKsCatalogToolTest, SchemaExportKeepsOnlyTheBackupDefinitions)
{
    const auto live = CountRows(FHome.CatalogPath());
    const std::string target = FWork.File("schema.fdb");
    const TKsToolRun run = FHome.Run({"-export-schema:" + target});
    ASSERT_EQ(run.Code, 0) << run.Output;
    std::string missing;
    EXPECT_TRUE(ContainsInOrder(run.Output,
                                {Format("Exporting full database file \"%s\"...\n", FHome.CatalogPath()),
                                 "Opening database...\n", "  Deleting file versions information...\n",
                                 "  Deleting files information...\n", "  Deleting backup versions information...\n",
                                 "  Updating backup definitions...\n", "Packing database...\n",
                                 Format("\nDatabase structure successfully exported as \"%s\".\n", target)},
                                missing))
        << missing << "\n"
        << run.Output;
    const auto copy = CountRows(target);
    EXPECT_EQ(copy.at("TVERSIONS"), 0);
    EXPECT_EQ(copy.at("TFILES"), 0);
    EXPECT_EQ(copy.at("TBACKUPVERSIONS"), 0);
    EXPECT_EQ(copy.at("TBACKUPS"), 3);
    // The roots' usage rows count no version either.
    EXPECT_EQ(QueryValue(target, "SELECT COUNT(*) AS CNT FROM TROOTUSAGE WHERE VERSIONS<>0 OR FILESIZES<>0", "CNT"),
              "0");
    EXPECT_EQ(QueryValue(target,
                         "SELECT COUNT(*) AS CNT FROM TBACKUPS WHERE EMPTY = 1 AND SUCCEEDED = 1 AND READONLY = 1",
                         "CNT"),
              "3");
    EXPECT_EQ(CountRows(FHome.CatalogPath()), live);
}

TEST_F(TKsCatalogToolTest, ASchemaExportWhoseCopyCannotBeOpenedFailsAndDeletesTheCopy)
{
    const std::string target = FWork.File("schema.fdb");
    const TKsToolRun run = FHome.Run({"-export-schema:" + target, "-driver:" + FWork.File("nolibrary.so")});
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(Contains(run.Output, "Opening database...\nCannot start database transaction.\n")) << run.Output;
    EXPECT_FALSE(Contains(run.Output, "Packing database..."));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(TKsCatalogToolTest, FlagRebuildSetsEmptyFromTheFiles)
{
    std::string output;
    const std::string script = "UPDATE TBACKUPS SET EMPTY = CASE WHEN ID <> " +
                               std::to_string(FHome.BackupWithoutFiles) + " THEN 1 ELSE 0 END;\nCOMMIT;\n";
    ASSERT_EQ(RunUtility({"isql-fb", "-q", FHome.CatalogPath()}, script, output), 0) << output;
    ASSERT_EQ(BackupEmptyFlag(FHome.CatalogPath(), FHome.BackupWithFiles), "1");
    ASSERT_EQ(BackupEmptyFlag(FHome.CatalogPath(), FHome.BackupWithoutFiles), "0");

    const TKsToolRun run = FHome.Run({"-rebuild-flags"});
    ASSERT_EQ(run.Code, 0) << run.Output;
    EXPECT_TRUE(
        Contains(run.Output, Format("Flags for the database \"%s\" have been rebuilt.\n", FHome.CatalogPath())));
    EXPECT_EQ(BackupEmptyFlag(FHome.CatalogPath(), FHome.BackupWithFiles), "0");
    EXPECT_EQ(BackupEmptyFlag(FHome.CatalogPath(), FHome.BackupWithoutFiles), "1");
}

TEST(TKsCatalogToolServerTest, ACatalogInUseByTheServerIsNeitherCopiedNorReplacedAndTheServerIsNamed)
{
    const uint16_t port = FreeLoopbackPort();
    TKsToolHome home(port);
    TKsTempFolder work;
    const std::string backup = work.File("catalog.fbk");
    ASSERT_EQ(home.Run({"-backup:" + backup}).Code, 0);
    ASSERT_EQ(home.Run({"-export:" + work.File("copy.fdb")}).Code, 0);

    TKsProgramRun server({KS_VAULTRUN_PATH}, home.Path());
    ASSERT_TRUE(WaitUntil([port] { return EchoAnswered(port); }, std::chrono::seconds(60))) << server.Output();
    struct stat before {};
    ASSERT_EQ(::stat(home.CatalogPath().c_str(), &before), 0);

    // Each refusal names the server that holds the catalog; -export points at the copy the
    // engine makes consistent while the server runs.
    const std::string holder = Format("%d (vaultrun)", static_cast<int>(server.Pid()));
    const struct {
        std::vector<std::string> Arguments;
        const char* Verb;
        const char* Advice;
    } cases[] = {
        {{"-restore", "-source:" + backup}, "restore", "Stop the backup server"},
        {{"-replace:" + work.File("copy.fdb")}, "replace", "Stop the backup server"},
        {{"-pack"}, "pack", "Stop the backup server"},
        {{"-export:" + work.File("live.fdb")}, "export", "or use -backup"},
        {{"-export:" + work.File("live.fdb"), "-noverify"}, "export", "or use -backup"},
        {{"-export"}, "export", "or use -backup"},
        {{"-export-schema"}, "export", "or use -backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Arguments[0]);
        const TKsToolRun run = home.Run(c.Arguments);
        EXPECT_EQ(run.Code, 2) << run.Output;
        EXPECT_TRUE(Contains(run.Output, Format("Cannot %s the database \"%s\" while other processes hold it: ", c.Verb,
                                                home.CatalogPath())))
            << run.Output;
        EXPECT_TRUE(Contains(run.Output, holder)) << run.Output;
        EXPECT_TRUE(Contains(run.Output, c.Advice)) << run.Output;
        EXPECT_FALSE(Contains(run.Output, "succesfully")) << run.Output;
        // A refused copy says nothing of the file it would have written.
        EXPECT_FALSE(Contains(run.Output, "No file named")) << run.Output;
        EXPECT_FALSE(fs::exists(work.File("live.fdb")));
        struct stat after {};
        ASSERT_EQ(::stat(home.CatalogPath().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_FALSE(fs::exists(ChangeFileExt(home.CatalogPath(), ".old_rest")));
        EXPECT_FALSE(fs::exists(ChangeFileExt(home.CatalogPath(), ".old_repl")));
        EXPECT_TRUE(EchoAnswered(port));
    }
    // Beside the server, the engine's own backup works, and so does a restore into a file of
    // its own, which touches nothing the server holds.
    const TKsToolRun online = home.Run({"-backup:" + work.File("online.fbk")});
    EXPECT_EQ(online.Code, 0) << online.Output;
    const std::string check = work.File("check.fdb");
    const TKsToolRun restored = home.Run({"-restore:" + check, "-source:" + work.File("online.fbk")});
    EXPECT_EQ(restored.Code, 0) << restored.Output;
    EXPECT_TRUE(Contains(restored.Output, Format("Database restore has been done, restored file is \"%s\"", check)))
        << restored.Output;
    // The server may have written rows of its own since the copy; the backups are the same.
    EXPECT_EQ(CountRows(check).at("TBACKUPS"), CountRows(work.File("copy.fdb")).at("TBACKUPS"));
    struct stat after {};
    ASSERT_EQ(::stat(home.CatalogPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(EchoAnswered(port));
    server.CloseInput();
    int code = -1;
    EXPECT_TRUE(server.WaitExit(code));
}

// Two engines with separate lock folders write one catalog without seeing each other: a tool
// started with another Firebird root beside the running server is refused before it attaches,
// both lock folders named, and writes nothing; isql through the server's root works beside it,
// and the catalog is whole after. Once the server is gone, the other root may open it.
TEST(TKsCatalogToolServerTest, AToolThroughAnotherLockFolderIsRefusedBesideTheServer)
{
    const uint16_t port = FreeLoopbackPort();
    TKsToolHome home(port);
    TKsTempFolder work;
    const std::string otherRoot = MakeOtherFirebirdRoot(work.Path());
    const std::vector<std::string> otherEngine{"VAULT_FIREBIRD_ROOT=" + otherRoot};
    PrepareFirebirdEnvironment();
    const std::string serverLocks = fs::canonical(EngineLockFolder()).string();
    const std::string otherLocks = fs::canonical(otherRoot + "/lock").string();

    TKsProgramRun server({KS_VAULTRUN_PATH}, home.Path());
    ASSERT_TRUE(WaitUntil([port] { return EchoAnswered(port); }, std::chrono::seconds(60))) << server.Output();
    EXPECT_EQ(LockFolderInUse(home.CatalogPath()), serverLocks);
    // Through the server's own root, a person's isql reads and writes the live catalog.
    std::string output;
    const std::string script = "UPDATE TBACKUPS SET EMPTY = CASE WHEN ID <> " +
                               std::to_string(home.BackupWithoutFiles) + " THEN 1 ELSE 0 END;\nCOMMIT;\n";
    ASSERT_EQ(RunUtility({"isql-fb", "-q", home.CatalogPath()}, script, output), 0) << output;

    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        const char* Program;
    } cases[] = {
        {"flag rebuild", {"-rebuild-flags"}, KS_CATALOGTOOL_PATH},
        {"engine backup", {"-backup:" + work.File("other.fbk")}, KS_CATALOGTOOL_PATH},
        {"storage audit", {"-global-check"}, KS_STOREAUDIT_PATH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TKsToolRun run = home.Run(c.Arguments, "", c.Program, otherEngine);
        EXPECT_NE(run.Code, 0) << run.Output;
        EXPECT_TRUE(Contains(run.Output, Format("keeps its locks in \"%s\"", serverLocks))) << run.Output;
        EXPECT_TRUE(Contains(run.Output, Format("engine keeps them in \"%s\"", otherLocks))) << run.Output;
        EXPECT_FALSE(Contains(run.Output, "have been rebuilt")) << run.Output;
        EXPECT_FALSE(fs::exists(work.File("other.fbk")));
        EXPECT_TRUE(EchoAnswered(port));
    }
    // The refused rebuild changed no flag.
    EXPECT_EQ(BackupEmptyFlag(home.CatalogPath(), home.BackupWithFiles), "1");
    EXPECT_EQ(BackupEmptyFlag(home.CatalogPath(), home.BackupWithoutFiles), "0");
    server.CloseInput();
    int code = -1;
    ASSERT_TRUE(server.WaitExit(code));
    EXPECT_EQ(LockFolderInUse(home.CatalogPath()), "");

    // Whole: the engine's full validation finds nothing to say.
    ASSERT_EQ(RunUtility({"gfix", "-v", "-full", home.CatalogPath()}, "", output), 0) << output;
    EXPECT_EQ(output, "");
    const TKsToolRun alone = home.Run({"-rebuild-flags"}, "", KS_CATALOGTOOL_PATH, otherEngine);
    EXPECT_EQ(alone.Code, 0) << alone.Output;
    EXPECT_EQ(BackupEmptyFlag(home.CatalogPath(), home.BackupWithFiles), "0");
    EXPECT_EQ(BackupEmptyFlag(home.CatalogPath(), home.BackupWithoutFiles), "1");
}

// The live catalog by another name of its file: a hard link in another folder, whose claim file
// is not the server's. A tool through another lock folder is still refused beside the server;
// a server killed by SIGKILL leaves nothing that refuses the next start, through the other root
// by the link, nor after that one is killed, through the server's root by the catalog's name;
// the catalog is whole after.
TEST(TKsCatalogToolServerTest, AToolThroughAnotherLockFolderIsRefusedByAHardLinkToTheLiveCatalog)
{
    const uint16_t port = FreeLoopbackPort();
    TKsToolHome home(port);
    TKsTempFolder work;
    const TKsTwoRoots roots(work);
    const std::string link = work.File("elsewhere/catalog.fdb");
    fs::create_directories(work.File("elsewhere"));
    fs::create_hard_link(home.CatalogPath(), link);
    // Flags the rebuild would change.
    home.Execute(WrongFlags(home));

    auto server = StartServer(home, port);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(LockFolderInUse(link), roots.ServerLocks);
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        const char* Program;
    } cases[] = {
        {"flag rebuild", {"-rebuild-flags:" + link}, KS_CATALOGTOOL_PATH},
        {"storage audit", {"-global-check", "-database:" + link}, KS_STOREAUDIT_PATH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TKsToolRun run = home.Run(c.Arguments, "", c.Program, roots.OtherEngine);
        ExpectRefusedBesideAnotherFolder(run, roots.ServerLocks, roots.OtherLocks);
        EXPECT_TRUE(
            Contains(run.Output, "the same file is open, by this name or another (a hard link, a mount), in a program"))
            << run.Output;
        EXPECT_TRUE(EchoAnswered(port));
    }

    // Killed: the next server comes through the other root by the link, and holds the file
    // against the server's root by the catalog's own name.
    server->Signal(SIGKILL);
    int code = -1;
    ASSERT_TRUE(server->WaitExit(code));
    NameTheCatalog(home, link);
    server = StartServer(home, port, roots.OtherEngine);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(LockFolderInUse(home.CatalogPath()), roots.OtherLocks);
    ExpectRefusedBesideAnotherFolder(home.Run({"-rebuild-flags:" + home.CatalogPath()}), roots.OtherLocks,
                                     roots.ServerLocks);

    // Killed again: the server's root starts by the catalog's name, and stops in order.
    server->Signal(SIGKILL);
    ASSERT_TRUE(server->WaitExit(code));
    NameTheCatalog(home, home.CatalogPath());
    server = StartServer(home, port);
    ASSERT_NE(server, nullptr);
    server->CloseInput();
    ASSERT_TRUE(server->WaitExit(code));
    EXPECT_EQ(code, 0) << server->Output();
    EXPECT_EQ(LockFolderInUse(home.CatalogPath()), "");
    EXPECT_EQ(LockFolderInUse(link), "");

    // No refused rebuild changed a flag, and the engine's full validation finds nothing to say.
    EXPECT_EQ(BackupEmptyFlag(home.CatalogPath(), home.BackupWithFiles), "1");
    EXPECT_EQ(BackupEmptyFlag(home.CatalogPath(), home.BackupWithoutFiles), "0");
    std::string output;
    ASSERT_EQ(RunUtility({"gfix", "-v", "-full", home.CatalogPath()}, "", output), 0) << output;
    EXPECT_EQ(output, "");
}

// The live catalog mounted on another name (a bind mount of the file, in a mount namespace of
// the tool's own): a tool through another lock folder is refused beside the server, and the
// catalog is whole after. Where this host allows no mount namespace, the test says so.
TEST(TKsCatalogToolServerTest, AToolThroughAnotherLockFolderIsRefusedByABindMountOfTheLiveCatalog)
{
    const uint16_t port = FreeLoopbackPort();
    TKsToolHome home(port);
    TKsTempFolder work;
    const TKsTwoRoots roots(work);
    const std::string mounted = work.File("mounted.fdb");
    WriteTextFile(mounted, "");
    // unshare's arguments that mount the catalog on the other name in a mount namespace of the
    // command's own ($0 on $1), then run Then there.
    auto inMountNamespace = [&](const std::string& Then) {
        return std::vector<std::string>{
            "-m", "sh", "-c", "mount --bind \"$0\" \"$1\"" + Then, home.CatalogPath(), mounted, KS_CATALOGTOOL_PATH};
    };
    {
        std::vector<std::string> probe{"unshare"};
        for (std::string& argument : inMountNamespace("")) {
            probe.push_back(std::move(argument));
        }
        TKsProgramRun mount(probe, home.Path());
        int code = -1;
        ASSERT_TRUE(mount.WaitExit(code));
        if (code != 0) {
            GTEST_SKIP() << "this host allows no bind mount in a mount namespace of our own (unshare -m, mount "
                            "--bind): "
                         << mount.ErrorOutput();
        }
    }
    // Flags the rebuild would change.
    home.Execute(WrongFlags(home));

    auto server = StartServer(home, port);
    ASSERT_NE(server, nullptr);
    const TKsToolRun run =
        home.Run(inMountNamespace(" && exec \"$2\" -rebuild-flags:\"$1\""), "", "unshare", roots.OtherEngine);
    ExpectRefusedBesideAnotherFolder(run, roots.ServerLocks, roots.OtherLocks);
    EXPECT_TRUE(
        Contains(run.Output, Format("Cannot connect to the database \"%s\": the same file is open, by this name "
                                    "or another",
                                    mounted)))
        << run.Output;
    EXPECT_TRUE(EchoAnswered(port));
    server->CloseInput();
    int code = -1;
    ASSERT_TRUE(server->WaitExit(code));
    EXPECT_EQ(code, 0) << server->Output();

    EXPECT_EQ(BackupEmptyFlag(home.CatalogPath(), home.BackupWithFiles), "1");
    EXPECT_EQ(BackupEmptyFlag(home.CatalogPath(), home.BackupWithoutFiles), "0");
    std::string output;
    ASSERT_EQ(RunUtility({"gfix", "-v", "-full", home.CatalogPath()}, "", output), 0) << output;
    EXPECT_EQ(output, "");
}

} // namespace
