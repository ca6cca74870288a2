// storeaudit as a program, on a filled catalog and storage in a temporary home: the summary
// and exit code of an intact storage, a missing stored file at each verbosity, a missing
// backup folder, an account path that does not resolve, a missing parent folder recreated
// with the backup folder's owner and mode, the refusals, and colours, title and a hostile
// backup name under a pseudo-terminal.

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksProgramRun.h"
#include "ksStorageAudit.h"
#include "ksText.h"
#include "ksToolHome.h"

// Runs the storeaudit program against a temporary home and checks its exit code, its exact text
// and what it leaves on disk. Each fixture test starts from its own filled home, damages the
// files, folders or catalog rows it is about, then starts the program and searches the captured
// output. Most runs go through the home's own runner; the tests of colours and title use
// RunInTerminal, which repeats the launch by hand so that standard output is a terminal. Damage
// has to be done before the run, and paths are taken from the home's helpers, so the expected
// lines carry the same paths as the catalog yields.
extern char** environ;

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

// Counts matches that do not overlap: after a hit the search resumes behind it, so "aa" is found
// once in "aaa". Part must not be empty, because the search moves on by its length.
size_t CountOf(const std::string& Text, const std::string& Part)
{
    size_t count = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + Part.size())) {
        ++count;
    }
    return count;
}

// Builds the complete report line, leading space and newline included, so a test can count it or
// join it to its neighbours to prove that nothing stands between them.
std::string MissingFileLine(const std::string& File)
{
    return Format(" > Storage file \"%s\" cannot be found.\n", File);
}

// storeaudit with a pseudo-terminal as its standard output.
TKsToolRun RunInTerminal(const std::vector<std::string>& Arguments, const std::string& Home)
{
    std::vector<std::string> args{KS_STOREAUDIT_PATH};
    args.insert(args.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> argv;
    // Iterates by reference because argv keeps pointers into the strings of args; a copy would
    // leave them dangling. For the same reason args must not grow from here until the exec.
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Drops an inherited VAULT_HOME so that the one added below is the only one. The 11
        // characters compared include the equals sign, so a variable whose name merely starts with
        // VAULT_HOME is kept.
        if (std::strncmp(*entry, "VAULT_HOME=", 11) != 0) {
            environment.emplace_back(*entry);
        }
    }
    // Has to come before envp is filled: growing the vector may move its strings and invalidate
    // pointers already taken.
    environment.push_back("VAULT_HOME=" + Home);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    TKsToolRun result;
    int master = -1;
    // The child gets the terminal as its standard input, output and error. Default terminal
    // settings turn each "\n" into "\r\n", so expectations on this output must not contain line
    // ends. Both pointer arrays are complete by now, which leaves the child nothing to do but
    // exec.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Bounds the reading, so a program that hangs fails the test instead of stalling it here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        // The 200 ms timeout brings control back to the deadline check while the program is
        // silent. A hang-up also makes poll return a positive value, so the end of the child is
        // noticed by the read below.
        if (::poll(&ready, 1, 200) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = ::read(master, buffer, sizeof(buffer));
        if (count <= 0) {
            break; // EIO once the child is gone
        }
        result.Output.append(buffer, static_cast<size_t>(count));
    }
    ::close(master);
    // The master is closed before the wait, so a child that is still running after the deadline
    // has its terminal hung up. Waiting also reaps the child, which would otherwise stay a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is mapped as a shell does it: SIGHUP, number 1, gives 129, which cannot be
    // mistaken for the codes 0, 1 and 2 the tests expect.
    result.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Holds for every terminal run, whatever the calling test is about: the database password must
    // not show up in the output.
    EXPECT_EQ(result.Output.find(kTestDbPassword), std::string::npos);
    return result;
}

// GoogleTest builds a new fixture object for each test, so files deleted or rows changed by one
// test are not seen by the next.
class TKsStorageAuditTest : public ::testing::Test {
protected:
    TKsToolHome FHome;
};

TEST_F(TKsStorageAuditTest, IntactStorageIsAllAvailable)
{
    const TKsToolRun run = FHome.RunAudit({"-global-check"});
    EXPECT_EQ(run.Code, 0) << run.Output;
    EXPECT_TRUE(Contains(
        run.Output, "\n*** Scan result : \n    Storage units: all available.\n    Storage files: all available.\n"))
        << run.Output;
    EXPECT_TRUE(Contains(
        run.Output, Format("*** Checking file system for backup #%d (\"Documents\") ***\n", FHome.BackupWithFiles)));
    // The terminal tests expect escape sequences; this run must not contain a single ESC byte.
    EXPECT_EQ(run.Output.find('\x1b'), std::string::npos);
}

TEST_F(TKsStorageAuditTest, DamagedStoredFilesStillCountAsPresentAndTheSummarySaysSo)
{
    // The scan looks for the files only: one overwritten and one cut short are there, and
    // the summary says that their contents were not read.
    const std::string overwritten = FHome.StoredFile(FHome.BackupWithFiles, FHome.StorageIds[0]);
    {
        // Opening for both input and output keeps the existing content; output alone would
        // truncate the file. The write then replaces bytes 8 to 15 in place.
        std::fstream file(overwritten, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(8);
        file.write("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    }
    fs::resize_file(FHome.StoredFile(FHome.BackupWithFiles, FHome.StorageIds[1]), 100);
    const TKsToolRun run = FHome.RunAudit({"-global-check"});
    EXPECT_EQ(run.Code, 0) << run.Output;
    // The note has to follow the summary directly, since it qualifies the "all available" just
    // above it.
    EXPECT_TRUE(Contains(run.Output, std::string("    Storage files: all available.\n") + kPresenceOnlyNote + "\n"))
        << run.Output;
}

// Stored files that no version names (a catalog restored from an earlier backup no longer
// lists what was stored after it) are listed, with a count in the summary; they are not
// missing, so the check does not fail. A file of another name, or not where its id puts it,
// is no stored file.
TEST_F(TKsStorageAuditTest, StoredFilesThatNoVersionNamesAreListed)
{
    // Both ids lie beyond the last one in the list, and the larger is created first. With a last
    // id of 12, files 1012 and 13 are written in that order, yet 13 must be listed first, so the
    // report cannot simply follow the order of creation.
    const int64_t first = FHome.StorageIds.back() + 1000;
    const int64_t second = FHome.StorageIds.back() + 1;
    for (const int64_t id : {first, second}) {
        const std::string file = FHome.StoredFile(FHome.BackupWithFiles, id);
        // The folder that an id maps to may not exist yet for ids the catalog does not know.
        fs::create_directories(fs::path(file).parent_path());
        WriteTextFile(file, "stored after the catalog backup");
    }
    const std::string storage = fs::path(FHome.StoredFile(FHome.BackupWithFiles, 1)).parent_path().string();
    // Two decoys beside real stored files: an unrelated name, and one that resembles a stored file
    // but has another ending. Neither may be listed.
    WriteTextFile(storage + "/notes.txt", "x");
    WriteTextFile(storage + "/S999999.part", "x");
    for (const std::string verbosity : {"low", "normal"}) {
        SCOPED_TRACE(verbosity);
        const TKsToolRun run = FHome.RunAudit({"-global-check", "-verbosity:" + verbosity});
        EXPECT_EQ(run.Code, 0) << run.Output;
        const auto line = [&](int64_t Id) {
            return Format(" > Storage file \"%s\" is named by no version of the catalog.\n",
                          FHome.StoredFile(FHome.BackupWithFiles, Id));
        };
        // Joining the two lines checks their order and that they are adjacent. The total of 2
        // below then rules out the decoys.
        EXPECT_TRUE(Contains(run.Output, line(second) + line(first))) << run.Output;
        EXPECT_EQ(CountOf(run.Output, "is named by no version"), 2u) << run.Output;
        EXPECT_TRUE(Contains(run.Output, "    Storage files: all available.\n    Unnamed files: 2 stored file(s) "
                                         "named by no version (listed above).\n"))
            << run.Output;
    }
}

TEST_F(TKsStorageAuditTest, AMissingStoredFileIsReportedAtEveryVerbosity)
{
    const int64_t lost = FHome.StorageIds[1];
    const std::string file = FHome.StoredFile(FHome.BackupWithFiles, lost);
    // remove returns false when there was nothing to delete, so this also proves that the computed
    // path is that of a real stored file.
    ASSERT_TRUE(fs::remove(file));
    // The capitals in "HIGH" are deliberate: the progress lines expected below appear only if the
    // value is matched regardless of case.
    for (const std::string verbosity : {"low", "normal", "HIGH"}) {
        SCOPED_TRACE(verbosity);
        const TKsToolRun run = FHome.RunAudit({"-global-check", "-verbosity:" + verbosity});
        EXPECT_EQ(run.Code, 2);
        EXPECT_EQ(CountOf(run.Output, MissingFileLine(file)), 1u) << run.Output;
        EXPECT_TRUE(
            Contains(run.Output, "    Storage units: all available.\n    Storage files: 1 file(s) NOT available.\n"));
        if (verbosity == "HIGH") {
            // One progress line per version, ended by [OK] or [Error].
            const size_t versions = FHome.StorageIds.size() + FHome.SecondStorageIds.size();
            // Versions of both filled backups are counted, as the scan covers the whole catalog.
            // One file is lost, so all but one of these lines end in [OK].
            EXPECT_EQ(CountOf(run.Output, "  Checking version #"), versions);
            EXPECT_EQ(CountOf(run.Output, "    [OK]\n"), versions - 1);
            // The id is left-aligned in seven columns: 42 is followed by five spaces of padding
            // and then the four fixed ones before [Error]. The missing-file line must come right
            // after.
            EXPECT_TRUE(
                Contains(run.Output, Format("  Checking version #%-7d    [Error]\n", lost) + MissingFileLine(file)))
                << run.Output;
            // The backup without versions: its header, then an empty line.
            EXPECT_TRUE(Contains(run.Output, Format("*** Checking file system for backup #%d (\"Nothing yet\") ***\n\n",
                                                    FHome.BackupWithoutFiles)));
        } else {
            EXPECT_FALSE(Contains(run.Output, "Checking version"));
        }
    }
}

TEST_F(TKsStorageAuditTest, LowVerbosityShowsOnlyWhatIsMissingAndTheSummary)
{
    const std::string file = FHome.StoredFile(FHome.SecondBackupWithFiles, FHome.SecondStorageIds[0]);
    ASSERT_TRUE(fs::remove(file));
    TKsToolRun run = FHome.RunAudit({"-global-check", "-verbosity:low"});
    EXPECT_EQ(run.Code, 2);
    // Finds the end of the opening lines, then the first empty line after it; the body starts
    // behind that. Cutting there allows an exact comparison of everything that follows.
    const size_t start = run.Output.find(") \r\n");
    ASSERT_NE(start, std::string::npos);
    const std::string body = run.Output.substr(run.Output.find("\n\n", start) + 2);
    // Equality rather than a search: any backup header or progress line printed at low verbosity
    // would break it.
    EXPECT_EQ(
        body,
        MissingFileLine(file) +
            "\n*** Scan result : \n    Storage units: all available.\n    Storage files: 1 file(s) NOT available.\n" +
            kPresenceOnlyNote + "\n\n");

    // Normal verbosity: the backup without versions gives its header only.
    run = FHome.RunAudit({"-global-check", "-verbosity:other"});
    // An unknown verbosity value acts as normal. The header is followed at once by the summary, so
    // this backup is also the last one scanned.
    EXPECT_TRUE(
        Contains(run.Output, Format("*** Checking file system for backup #%d (\"Nothing yet\") ***\n\n*** Scan result",
                                    FHome.BackupWithoutFiles)))
        << run.Output;
}

TEST_F(TKsStorageAuditTest, AMissingBackupFolderCountsOneUnitAndNoFile)
{
    const std::string folder = FHome.BackupFolder(FHome.SecondBackupWithFiles);
    fs::remove_all(folder);
    TKsToolRun run = FHome.RunAudit({"-global-check", "-verbosity:high"});
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(Contains(run.Output, Format("  > Storage unit \"%s\" cannot be opened.\n", folder))) << run.Output;
    EXPECT_TRUE(Contains(run.Output,
                         "    Storage units: 1 storage unit(s) NOT available.\n    Storage files: all available.\n"));
    // Only the first backup's versions get a progress line. When a folder cannot be opened its
    // files are not looked at, which is why the summary counts one unit and no missing file.
    EXPECT_EQ(CountOf(run.Output, "  Checking version #"), FHome.StorageIds.size());
    // The audit does not recreate a backup folder, in contrast to the folders below it.
    EXPECT_FALSE(fs::exists(folder));

    // An account path that does not resolve: the unit line with an empty folder, per backup.
    FHome.Execute("UPDATE TACCOUNTS SET PATH = ''");
    run = FHome.RunAudit({"-global-check"});
    EXPECT_EQ(run.Code, 2);
    // The update has no WHERE clause, so it reaches every account. All three backups fail, the one
    // without versions included, and the folder deleted above is not counted twice.
    EXPECT_EQ(CountOf(run.Output, "  > Storage unit \"\" cannot be opened.\n"), 3u) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "3 storage unit(s) NOT available.\n"));
}

// The counterpart of the missing folder above: without versions in the catalog an absent folder is
// no loss, so the exit code stays 0, and the run must not create the folder either.
TEST_F(TKsStorageAuditTest, ABackupThatNeverStoredAFileAndHasNoFolderYetLacksNothing)
{
    fs::remove_all(FHome.BackupFolder(FHome.BackupWithoutFiles));
    const TKsToolRun run = FHome.RunAudit({"-global-check"});
    EXPECT_EQ(run.Code, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, Format("*** Checking file system for backup #%d (\"Nothing yet\") ***\n"
                                            "  > Nothing stored yet.\n",
                                            FHome.BackupWithoutFiles)))
        << run.Output;
    EXPECT_TRUE(Contains(run.Output, "    Storage units: all available.\n    Storage files: all available.\n"));
    EXPECT_FALSE(fs::exists(FHome.BackupFolder(FHome.BackupWithoutFiles)));
}

TEST_F(TKsStorageAuditTest, AMissingParentFolderIsRecreatedLikeTheBackupFolder)
{
    const int64_t id = FHome.StorageIds[2];
    const std::string file = FHome.StoredFile(FHome.BackupWithFiles, id);
    const fs::path parent = fs::path(file).parent_path();
    fs::remove_all(parent);
    const std::string backupFolder = FHome.BackupFolder(FHome.BackupWithFiles);
    // Mode 0710 is unlike what a plain folder creation gives under a usual umask (0755 for 022),
    // so finding it on the new folder shows that it was copied.
    ASSERT_EQ(::chmod(backupFolder.c_str(), 0710), 0);
    // Giving a folder to another user needs root, so ownership is set and checked only then. User
    // and group ids differ, so that swapping them would be noticed.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(backupFolder.c_str(), 4321, 4322), 0);
    }
    // Every file of that folder is gone with it.
    size_t lost = 0;
    for (const int64_t storageId : FHome.StorageIds) {
        // Several ids can share one parent folder, so the expected number is worked out from the
        // paths instead of being assumed to be 1.
        lost += fs::path(FHome.StoredFile(FHome.BackupWithFiles, storageId)).parent_path() == parent ? 1 : 0;
    }
    const TKsToolRun run = FHome.RunAudit({"-global-check"});
    EXPECT_EQ(run.Code, 2);
    EXPECT_EQ(CountOf(run.Output, MissingFileLine(file)), 1u) << run.Output;
    EXPECT_TRUE(
        Contains(run.Output, Format("    Storage files: %d file(s) NOT available.\n", static_cast<int64_t>(lost))))
        << run.Output;
    struct stat info {};
    ASSERT_EQ(::stat(parent.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask strips the file type but keeps the set-id and sticky bits, which therefore must be
    // clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0710u);
    if (root) {
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 4322u);
    }
}

TEST_F(TKsStorageAuditTest, ALinkInPlaceOfAStorageFolderLeavesItsTargetAlone)
{
    const int64_t id = FHome.StorageIds[2];
    const fs::path parent = fs::path(FHome.StoredFile(FHome.BackupWithFiles, id)).parent_path();
    fs::remove_all(parent);
    // The server's account puts a link where the folder was, to a folder it does not own.
    const fs::path outside = FHome.File("outside");
    fs::create_directories(outside);
    ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
    fs::create_directory_symlink(outside, parent);
    const std::string backupFolder = FHome.BackupFolder(FHome.BackupWithFiles);
    // The backup folder is wide open while the link's target is 0700. If the audit applied the
    // backup folder's mode through the link, the target would change to 0777 and the comparison
    // below would fail.
    ASSERT_EQ(::chmod(backupFolder.c_str(), 0777), 0);
    struct stat before {};
    ASSERT_EQ(::stat(outside.c_str(), &before), 0);

    // The result is ignored on purpose; only the effect on the target and on the link matters
    // here.
    FHome.RunAudit({"-global-check"});
    struct stat after {};
    ASSERT_EQ(::stat(outside.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // is_symlink does not follow the link, so this fails if the link was replaced by a real
    // folder.
    EXPECT_TRUE(fs::is_symlink(parent));
}

TEST_F(TKsStorageAuditTest, RefusalsAndExitCodes)
{
    TKsToolRun run = FHome.RunAudit({"-global-check", "-database:" + FHome.File("none.fdb")});
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(Contains(run.Output, "Cannot connect to the database: check the file exists and is not in-use.\n"));
    EXPECT_FALSE(Contains(run.Output, "Scan result"));

    // Three ways to name no action: no argument at all, which the empty string stands for, an
    // option that is not an action, and a misspelt action. These give code 1, while a failed
    // connection gives 2.
    for (const std::string argument : {"", "-verbosity:high", "-globalcheck"}) {
        SCOPED_TRACE(argument);
        run = FHome.RunAudit(argument.empty() ? std::vector<std::string>{} : std::vector{argument});
        EXPECT_EQ(run.Code, 1);
        EXPECT_TRUE(run.Output.ends_with("No action recognized. \"storeaudit -help\" lists the actions.\n\n"))
            << run.Output;
    }

    for (const std::string action : {"check-user", "check-account"}) {
        // The first action present runs alone.
        run = FHome.RunAudit({"-global-check", "-" + action + ":1"});
        // Although -global-check comes first on the command line, the unsupported action is the
        // one answered, and no scan takes place.
        EXPECT_EQ(run.Code, 2);
        EXPECT_TRUE(Contains(run.Output, Format("Action \"%s\" is not supported.\n", action))) << run.Output;
        EXPECT_FALSE(Contains(run.Output, "Scan result"));
    }
}

TEST_F(TKsStorageAuditTest, HelpAndAMissingActionNeedNoCatalog)
{
    // A home without a configuration: nothing to open, and nothing is tried.
    TKsTempFolder emptyHome;
    for (const auto& [argument, expectedCode] : std::vector<std::pair<std::string, int>>{{"-help", 0}, {"", 1}}) {
        SCOPED_TRACE(argument);
        std::vector<std::string> command = {KS_STOREAUDIT_PATH};
        if (!argument.empty()) {
            command.push_back(argument);
        }
        // Started directly, because the fixture's runner would use the filled home. Input is
        // closed at once so that the program could not wait for any.
        TKsProgramRun program(command, emptyHome.Path());
        program.CloseInput();
        int code = -1;
        // The code is meaningful only if the program ended, so a failed wait stops the test here.
        ASSERT_TRUE(program.WaitExit(code));
        EXPECT_EQ(code, expectedCode);
        EXPECT_FALSE(Contains(program.Output(), "Fatal error")) << program.Output();
        EXPECT_FALSE(Contains(program.Output(), "Cannot connect")) << program.Output();
        if (expectedCode == 0) {
            for (const char* line :
                 {"Vault storage check (storeaudit)\n", "Action can be :\n", "\t-help ", "\t-global-check ",
                  "\t-check-user ", "\t-check-account ", "1 : no action recognized.\n"}) {
                EXPECT_TRUE(Contains(program.Output(), line)) << line << "\n" << program.Output();
            }
        }
    }
}

TEST_F(TKsStorageAuditTest, ATerminalGetsColoursTheTitleAndNoHostileBytes)
{
    // The name is assembled in SQL so that a real ESC byte reaches the catalog. Unfiltered, ESC
    // followed by [2J would clear the screen; the output must show a question mark in place of the
    // ESC.
    FHome.Execute(Format("UPDATE TBACKUPS SET BACKUPNAME = 'Evil' || ASCII_CHAR(27) || '[2J' WHERE ID = %d",
                         FHome.SecondBackupWithFiles));
    // One lost file makes a single run show both colours: bright red (91) for what is missing and
    // bright green (92) for the units, which are all there.
    ASSERT_TRUE(fs::remove(FHome.StoredFile(FHome.BackupWithFiles, FHome.StorageIds[0])));
    const TKsToolRun run = RunInTerminal({"-global-check"}, FHome.Path());
    EXPECT_EQ(run.Code, 2) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "\x1b[91m")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "\x1b[92mall available.\x1b[0m")) << run.Output;
    // ESC ]0; starts the sequence that sets the window title. The title repeats the backup name
    // with the progress, so the name has to be filtered there too, as the "100 %" check below
    // shows.
    EXPECT_TRUE(Contains(run.Output, "\x1b]0;")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "(\"Evil?[2J\")")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "(\"Evil?[2J\", 100 %)")) << run.Output;
    EXPECT_FALSE(Contains(run.Output, "Evil\x1b"));
}

// A Latin-1 name reads as it was typed on a UTF-8 terminal, in the lines and the title alike;
// a C1 control byte (0x9B, an escape sequence's start) is no more written than an ESC.
TEST_F(TKsStorageAuditTest, ALatin1NameIsWrittenInUtf8)
{
    // Code 233 is 0xE9, an e with an acute accent in Latin-1, and 155 is 0x9B. The first must come
    // out as the UTF-8 pair C3 A9, the second as a question mark.
    FHome.Execute(Format("UPDATE TBACKUPS SET BACKUPNAME = 'Donn' || ASCII_CHAR(233) || 'es' || ASCII_CHAR(155) || "
                         "'2J' WHERE ID = %d",
                         FHome.BackupWithFiles));
    const TKsToolRun run = RunInTerminal({"-global-check"}, FHome.Path());
    EXPECT_EQ(run.Code, 0) << run.Output;
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the "e" of "es" would become part of \xA9.
    EXPECT_TRUE(Contains(run.Output, "(\"Donn\xC3\xA9" "es?2J\") ***")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "(\"Donn\xC3\xA9" "es?2J\", 100 %)")) << run.Output;
    EXPECT_FALSE(Contains(run.Output, "Donn\xE9")) << "the raw Latin-1 byte";
    // The control byte may appear neither raw nor, as the next check spells out, in its UTF-8 form
    // C2 9B.
    EXPECT_FALSE(Contains(run.Output, "\x9B"));
    EXPECT_FALSE(Contains(run.Output, "\xC2\x9B"));
}

} // namespace
