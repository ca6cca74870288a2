// A first backup made from the shell, as the README leads a newcomer through it: kshost makes
// the backup of its user against vaultrun ("--op create"), then backs it up and restores it by
// the ids it printed; a restore whose pattern matches no file says so. A command line that
// cannot make what it asks makes nothing, and a refusal of the server is told with its reason.
// The README's own commands of those steps run as it writes them, with this test's server,
// user and folders put in: the first backup includes empty files, and a tree holding some comes
// back whole; the ids the README names are those its fresh server prints, as this test's own
// server is (ctest runs each test in a process of its own, and this one comes first); the forms
// of dates it gives read the moments it says.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksHostRun.h"
#include "ksProgramRun.h"
#include "ksKernelTestSupport.h"
#include "ksScopedEnvironment.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

class HostCreate : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // kshost run with Options as the site's user, against the site's server.
    THostRun Host(const std::vector<std::string>& Options, const std::string& Password = TKsVaultrunSite::kUserPassword)
    {
        std::vector<std::string> options = {"--server",   "127.0.0.1:" + std::to_string(FSite->Port()),
                                            "--user",     TKsVaultrunSite::kUserLogin,
                                            "--password", Password};
        options.insert(options.end(), Options.begin(), Options.end());
        return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

// The ids "--op create" printed: "BackupID <id>", then "RootID <id> <folder>" per root.
struct TCreated {
    int64_t BackupID = -1;
    std::map<std::string, int64_t> Roots; // by folder
};

TCreated ParseCreated(const std::string& Output)
{
    TCreated created;
    std::istringstream lines(Output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        int64_t id = -1;
        words >> key >> id;
        if (key == "BackupID") {
            created.BackupID = id;
        } else if (key == "RootID") {
            std::string folder;
            std::getline(words >> std::ws, folder);
            created.Roots[folder] = id;
        }
    }
    return created;
}

// The shell commands of the README's "First day" steps 4 and 5, in order: the indented lines
// of those steps, a line ended by a backslash joined with the next.
std::vector<std::string> ReadmeFirstDayCommands()
{
    std::ifstream in(std::string(KS_SOURCE_DIR) + "/README.md");
    std::vector<std::string> commands;
    bool inSteps = false;
    std::string pending;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("4. **")) {
            inSteps = true;
        } else if (line.starts_with("6. **")) {
            break;
        }
        // A command starts at the code block's indent; the lines it continues are indented more.
        const bool starts = line.starts_with("       ") && line.size() > 7 && line[7] != ' ';
        if (!inSteps || (!starts && pending.empty())) {
            continue;
        }
        std::string text = line.substr(line.find_first_not_of(' '));
        const bool continued = text.ends_with("\\");
        if (continued) {
            text.pop_back();
        }
        pending += text;
        if (!continued) {
            commands.push_back(pending);
            pending.clear();
        }
    }
    return commands;
}

// Text with every From replaced by To.
std::string Replaced(std::string Text, const std::string& From, const std::string& To)
{
    for (size_t at = Text.find(From); at != std::string::npos; at = Text.find(From, at + To.size())) {
        Text.replace(at, From.size(), To);
    }
    return Text;
}

// The inline shell expressions "$(...)" of the README's "First day" step 5 that make an --as-of
// date, in order.
std::vector<std::string> ReadmeAsOfForms()
{
    std::ifstream in(std::string(KS_SOURCE_DIR) + "/README.md");
    std::string step;
    bool inStep = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("5. **")) {
            inStep = true;
        } else if (line.starts_with("6. **")) {
            break;
        }
        if (inStep) {
            step += line.substr(std::min(line.find_first_not_of(' '), line.size())) + " ";
        }
    }
    std::vector<std::string> forms;
    for (size_t at = step.find("`$(TZ=UTC date"); at != std::string::npos; at = step.find("`$(TZ=UTC date", at + 1)) {
        const size_t end = step.find('`', at + 1);
        if (end == std::string::npos) {
            break;
        }
        forms.push_back(step.substr(at + 1, end - at - 1));
    }
    return forms;
}

// Seconds since 1970 of the local clock at the moment Epoch (seconds since 1970 UTC).
int64_t LocalClockSeconds(std::time_t Epoch)
{
    std::tm local{};
    ::localtime_r(&Epoch, &local);
    return static_cast<int64_t>(Epoch) + local.tm_gmtoff;
}

// Every regular file below Folder, by its path within it, with its content.
std::map<std::string, std::string> TreeFiles(const std::string& Folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(Folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), Folder).string()] = ReadTextFile(entry.path().string());
        }
    }
    return files;
}

} // namespace

TEST_F(HostCreate, TheReadmesFirstDayCommandsRunAsWritten)
{
    const std::vector<std::string> commands = ReadmeFirstDayCommands();
    ASSERT_EQ(commands.size(), 7u) << "the README's steps 4 and 5 changed: this test follows them";
    // The first line puts the build's kshost on the PATH, from the top of the source tree, in
    // the build folder BUILD_DIR names (this test's own build).
    const std::string pathLine = commands[0];
    ASSERT_EQ(pathLine, "export PATH=\"$(realpath \"${BUILD_DIR:-build}\")/tests/support/kshost:$PATH\"");
    const fs::path kshostFolder = fs::path(KS_KSHOST_PATH).parent_path();
    const std::string buildFolder = kshostFolder.parent_path().parent_path().parent_path().string();

    // The first backup includes empty files.
    ASSERT_NE((" " + commands[1] + " ").find(" --options 4 "), std::string::npos) << commands[1];
    // The moment between the two backups is noted in the shell, as --as-of counts it.
    const std::string noteLine = commands[3];
    ASSERT_NE(noteLine.find("between=$(TZ=UTC date -d \"$(date '+%F %T')\" +%s)"), std::string::npos) << noteLine;

    const std::string documents = FFolder.File("Documents");
    const std::string projects = FFolder.File("Projects");
    const std::string restored = FFolder.File("restored");
    const std::string asOf = FFolder.File("as-of");
    fs::create_directories(documents + "/letters");
    fs::create_directories(documents + "/pkg/sub");
    fs::create_directories(projects);
    WriteTextFile(documents + "/letters/to anne.txt", "Dear Anne,\n");
    // A Python package: its empty files make it one.
    WriteTextFile(documents + "/pkg/__init__.py", "");
    WriteTextFile(documents + "/pkg/sub/__init__.py", "");
    WriteTextFile(documents + "/pkg/sub/code.py", "print('anne')\n");
    WriteTextFile(projects + "/plan.txt", "the plan\n");
    WriteTextFile(projects + "/.done", "");
    const std::map<std::string, std::string> firstDocuments = TreeFiles(documents);
    const std::map<std::string, std::string> firstProjects = TreeFiles(projects);
    ASSERT_EQ(firstDocuments.size(), 4u);

    // Runs Script in a shell of the test's folder, after the README's PATH line, as a reader
    // runs it from the top of the source tree of this build: its exit code and output.
    const auto shell = [&](const std::string& Script, std::string& Output) {
        const std::string script = "cd '" + FFolder.Path() + "' && " + pathLine + " && " + Script;
        TKsProgramRun run({"/bin/bash", "-c", script}, FFolder.Path(),
                          {"XDG_CONFIG_HOME=" + ConfigHome(), "AGENTCORE_RUNTIME_DIR=" + RuntimeDir(),
                           "BUILD_DIR=" + buildFolder});
        int code = -1;
        EXPECT_TRUE(run.WaitExit(code, std::chrono::minutes(10))) << Script;
        Output = run.Output() + run.ErrorOutput();
        return code;
    };
    const auto filled = [&](std::string Command) {
        Command = Replaced(Command, "127.0.0.1:1985", "127.0.0.1:" + std::to_string(FSite->Port()));
        Command = Replaced(Command, "anne@bureau", TKsVaultrunSite::kUserLogin);
        Command = Replaced(Command, "--password '...'", std::string("--password '") + TKsVaultrunSite::kUserPassword + "'");
        Command = Replaced(Command, "--passphrase '...'", "--passphrase 'first day'");
        Command = Replaced(Command, "/home/anne/Documents", documents);
        Command = Replaced(Command, "/home/anne/Projects", projects);
        Command = Replaced(Command, "/tmp/restored", restored);
        return Replaced(Command, "/tmp/as-of", asOf);
    };

    // Step 4: the backup, and the ids it prints: those the README names, a fresh server's.
    std::string output;
    ASSERT_EQ(shell(filled(commands[1]), output), 0) << output;
    const TCreated created = ParseCreated(output);
    ASSERT_EQ(created.BackupID, 1) << output;
    ASSERT_EQ(created.Roots, (std::map<std::string, int64_t>{{documents, 1}, {projects, 2}})) << output;
    for (const size_t command : {2u, 4u, 5u, 6u}) {
        EXPECT_NE(commands[command].find("--backup-id 1 "), std::string::npos) << commands[command];
    }

    // Step 5 as written: the first backup stores every file, the empty ones too; the moment is
    // noted after it, in the same shell.
    ASSERT_EQ(shell(filled(commands[2]) + " && " + noteLine + " && echo \"between=$between\"", output), 0) << output;
    EXPECT_NE(output.find("ksbExecute 0"), std::string::npos) << output;
    const size_t noted = output.find("between=");
    ASSERT_NE(noted, std::string::npos) << output;
    const std::string between = output.substr(noted + 8, output.find('\n', noted) - noted - 8);
    const int64_t now = LocalClockSeconds(std::time(nullptr));
    EXPECT_TRUE(std::stoll(between) <= now && std::stoll(between) >= now - 60) << between << ", " << now;

    // The day's edits, then the second backup.
    WriteTextFile(documents + "/letters/to anne.txt", "Dear Anne, again\n");
    WriteTextFile(documents + "/notes.txt", "new notes\n");
    WriteTextFile(projects + "/plan.txt", "the plan, second draft\n");
    const std::map<std::string, std::string> secondDocuments = TreeFiles(documents);
    const std::map<std::string, std::string> secondProjects = TreeFiles(projects);
    ASSERT_EQ(shell(filled(commands[4]), output), 0) << output;
    EXPECT_NE(output.find("ksbExecute 0"), std::string::npos) << output;

    // Later still, an unsaved edit and a file deleted on purpose: the restores the README
    // writes leave both roots' own folders as they are, byte for byte.
    WriteTextFile(projects + "/plan.txt", "the plan, third draft, not backed up\n");
    fs::remove(projects + "/.done");
    const std::map<std::string, std::string> documentsNow = TreeFiles(documents);
    const std::map<std::string, std::string> projectsNow = TreeFiles(projects);

    // The latest versions of both roots, each into the new folder named for it.
    ASSERT_EQ(shell(filled(commands[5]), output), 0) << output;
    EXPECT_EQ(output.find("left out"), std::string::npos) << output;
    EXPECT_EQ(TreeFiles(restored + "/Documents"), secondDocuments);
    EXPECT_EQ(TreeFiles(restored + "/Projects"), secondProjects);
    EXPECT_EQ(fs::file_size(restored + "/Projects/.done"), 0u);

    // As of the noted moment: the first backup's versions.
    ASSERT_EQ(shell("between=" + between + " && " + filled(commands[6]), output), 0) << output;
    EXPECT_EQ(TreeFiles(asOf + "/Documents"), firstDocuments);
    EXPECT_EQ(TreeFiles(asOf + "/Projects"), firstProjects);

    EXPECT_EQ(TreeFiles(documents), documentsNow);
    EXPECT_EQ(TreeFiles(projects), projectsNow);
    // Nothing written but the folders named: the test's folder holds the roots, the restores'
    // folders and the events files (besides the kernel's profile and runtime folders).
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(FFolder.Path())) {
        const std::string name = entry.path().filename().string();
        if (entry.path() != fs::path(ConfigHome()) && entry.path() != fs::path(RuntimeDir())) {
            top.push_back(name);
        }
    }
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"Documents", "Projects", "as-of", "as-of.events", "backup.events",
                                             "backup2.events", "restore.events", "restored"}));

    // Each events file opens as the README says: kshost names no profile.
    for (const char* events : {"backup.events", "backup2.events", "restore.events", "as-of.events"}) {
        std::ifstream in(FFolder.File(events));
        std::string first;
        ASSERT_TRUE(std::getline(in, first)) << events;
        EXPECT_TRUE(first.starts_with("OnUserProfileLoadFailed")) << events << ": " << first;
    }

    // The forms of dates step 5 gives, in the test's zone (not UTC): 08:00 of the local clock on
    // the day it names, an hour ago, and the moment of the epoch seconds it names.
    const std::vector<std::string> forms = ReadmeAsOfForms();
    ASSERT_EQ(forms.size(), 3u) << "the README's forms of --as-of dates changed: this test follows them";
    const auto evaluated = [&](const std::string& Form) {
        std::string text;
        EXPECT_EQ(shell("echo " + Form, text), 0) << Form;
        int64_t value = -1;
        std::istringstream(text) >> value;
        return value;
    };
    std::tm eight{};
    eight.tm_year = 2026 - 1900;
    eight.tm_mon = 11;
    eight.tm_mday = 16;
    eight.tm_hour = 8;
    eight.tm_isdst = -1;
    EXPECT_EQ(evaluated(forms[0]), LocalClockSeconds(std::mktime(&eight))) << forms[0];
    const int64_t hourAgo = LocalClockSeconds(std::time(nullptr) - 3600);
    const int64_t read = evaluated(forms[1]);
    EXPECT_TRUE(read >= hourAgo - 5 && read <= hourAgo + 60) << forms[1] << ": " << read << ", " << hourAgo;
    const size_t at = forms[2].find('@');
    ASSERT_NE(at, std::string::npos) << forms[2];
    const std::time_t epoch = std::stoll(forms[2].substr(at + 1));
    EXPECT_EQ(evaluated(forms[2]), LocalClockSeconds(epoch)) << forms[2];
}

TEST_F(HostCreate, TheBackupMadeFromTheShellBacksUpAndRestoresByItsPrintedIds)
{
    const std::string documents = FFolder.File("documents");
    const std::string projects = FFolder.File("projects");
    fs::create_directories(documents + "/letters");
    fs::create_directories(projects);
    WriteTextFile(documents + "/letters/to anne.txt", "Dear Anne,\n");
    WriteTextFile(documents + "/notes.txt", std::string(50000, 'n'));
    WriteTextFile(projects + "/plan.txt", "the plan\n");

    const THostRun made =
        Host({"--op", "create", "--name", "Documents", "--root", documents, "--root", projects, "--multiple", "1",
              "--keep-versions", "3", "--report-options", "1", "--compress", "deflate", "--encrypt", "rijndael"});
    ASSERT_EQ(made.ExitCode, 0) << made.Output << made.ErrorOutput;
    const TCreated created = ParseCreated(made.Output);
    ASSERT_GT(created.BackupID, 0) << made.Output;
    ASSERT_EQ(created.Roots.size(), 2u) << made.Output;
    EXPECT_TRUE(made.Output.starts_with("BackupID " + std::to_string(created.BackupID) + "\n")) << made.Output;

    // The user's own backup, with the record the command line asked for.
    const std::vector<int64_t> owned = FSite->BackupIDs();
    EXPECT_NE(std::find(owned.begin(), owned.end(), created.BackupID), owned.end());
    TKsBackupStruct record{};
    ASSERT_TRUE(FSite->BackupInformation(created.BackupID, record));
    EXPECT_EQ(std::string(record.Name), "Documents");
    EXPECT_TRUE(+record.Multiple);
    EXPECT_FALSE(+record.Mirror);
    EXPECT_EQ(+record.TTLTimes, 3u);
    EXPECT_EQ(+record.TTLMinutes, 0u);
    EXPECT_EQ(+record.ReportOptions, 1u);

    // The README's next steps, with the printed ids.
    const std::vector<std::string> login = {"--passphrase", "first day", "--backup-id",
                                            std::to_string(created.BackupID)};
    std::vector<std::string> backup = {"--op", "backup"};
    backup.insert(backup.end(), login.begin(), login.end());
    const THostRun backedUp = Host(backup);
    ASSERT_EQ(backedUp.ExitCode, 0) << backedUp.Output << backedUp.ErrorOutput;
    EXPECT_EQ(backedUp.LinesOf("OnFileDone").size(), 3u);

    const std::string restored = FFolder.File("restored");
    std::vector<std::string> restore = {"--op", "restore", "--target",
                                        std::to_string(created.Roots.at(documents)) + ":" + restored};
    restore.insert(restore.end(), login.begin(), login.end());
    const THostRun back = Host(restore);
    ASSERT_EQ(back.ExitCode, 0) << back.Output << back.ErrorOutput;
    EXPECT_EQ(ReadTextFile(restored + "/letters/to anne.txt"), "Dear Anne,\n");
    EXPECT_EQ(ReadTextFile(restored + "/notes.txt"), std::string(50000, 'n'));
    EXPECT_EQ(back.Output.find("no file matched"), std::string::npos) << back.Output;

    // A pattern without a wildcard names a whole path below the root: it matches no file
    // deeper down, and the run says so; with a wildcard it finds the file in its folder. The
    // other root, named by no option, is left out, and the run says that too.
    const std::string only = FFolder.File("only");
    std::vector<std::string> nothing = {"--op",     "restore",
                                        "--target", std::to_string(created.Roots.at(documents)) + ":" + only,
                                        "--match",  "to anne.txt"};
    nothing.insert(nothing.end(), login.begin(), login.end());
    const THostRun none = Host(nothing);
    EXPECT_EQ(none.ExitCode, 0) << none.Output << none.ErrorOutput;
    EXPECT_NE(none.Output.find("kshost: no file matched --match \"to anne.txt\": nothing was restored"),
              std::string::npos)
        << none.Output;
    EXPECT_NE(none.Output.find("kshost: root " + std::to_string(created.Roots.at(projects)) + " (" + projects +
                               ") left out: "),
              std::string::npos)
        << none.Output;
    EXPECT_FALSE(fs::exists(only + "/letters/to anne.txt"));
    nothing[nothing.size() - login.size() - 1] = "*to anne.txt";
    const THostRun one = Host(nothing);
    EXPECT_EQ(one.ExitCode, 0) << one.Output << one.ErrorOutput;
    EXPECT_EQ(one.Output.find("no file matched"), std::string::npos) << one.Output;
    EXPECT_EQ(ReadTextFile(only + "/letters/to anne.txt"), "Dear Anne,\n");
    EXPECT_FALSE(fs::exists(only + "/notes.txt"));
}

TEST_F(HostCreate, ACommandLineThatCannotBeMadeMakesNothingAndARefusalSaysWhy)
{
    const std::string folder = FFolder.File("data");
    fs::create_directories(folder);
    const std::vector<int64_t> before = FSite->BackupIDs();
    const struct {
        std::vector<std::string> Options;
        const char* Problem;
    } cases[] = {
        {{"--op", "create", "--name", "No root"}, "at least one --root FOLDER"},
        {{"--op", "create", "--root", folder}, "create needs --name"},
        {{"--op", "create", "--name", "Relative", "--root", "data"}, "a root is an absolute path"},
        {{"--op", "create", "--name", "Both", "--root", folder, "--keep-versions", "2", "--keep-minutes", "600"},
         "exclude each other"},
        {{"--op", "create", "--name", "Zip", "--root", folder, "--compress", "zip"},
         "unknown compression module zip (deflate, fastdeflate, maxdeflate)"},
        {{"--op", "create", "--name", "Mirror", "--root", folder, "--mirror", "yes"}, "--mirror takes 0 or 1"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Problem);
        const THostRun run = Host(test.Options);
        EXPECT_EQ(run.ExitCode, 64);
        EXPECT_NE(run.ErrorOutput.find(test.Problem), std::string::npos) << run.ErrorOutput;
        EXPECT_EQ(run.Output.find("BackupID"), std::string::npos) << run.Output;
    }

    // The password from the environment instead of the command line.
    {
        TKsScopedEnvironment password("KSHOST_PASSWORD", TKsVaultrunSite::kUserPassword);
        std::vector<std::string> options = {"--server", "127.0.0.1:" + std::to_string(FSite->Port()),
                                            "--user",   TKsVaultrunSite::kUserLogin,
                                            "--op",     "create",
                                            "--name",   "From the shell",
                                            "--root",   folder};
        const THostRun run = RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
        EXPECT_EQ(run.ExitCode, 0) << run.Output << run.ErrorOutput;
        const int64_t made = ParseCreated(run.Output).BackupID;
        ASSERT_GT(made, 0) << run.Output;
        TKsBackupStruct record{};
        ASSERT_TRUE(FSite->BackupInformation(made, record));
        EXPECT_EQ(std::string(record.Name), "From the shell");
        TKsConnectionSettings settings = FSite->Settings();
        EXPECT_EQ(ksbDeleteBackup(settings, made, FSite->Session()), 0x80000000u);
    }

    // The server's refusal, with its reason and code.
    const THostRun refused = Host({"--op", "create", "--name", "Refused", "--root", folder}, "not the password");
    EXPECT_EQ(refused.ExitCode, 2);
    EXPECT_NE(refused.ErrorOutput.find("kshost: the login of ann@corp was refused: "), std::string::npos)
        << refused.ErrorOutput;
    EXPECT_NE(refused.ErrorOutput.find("(52"), std::string::npos) << refused.ErrorOutput;

    EXPECT_EQ(FSite->BackupIDs(), before);
}

// A restore of a backup of two roots writes only the roots it names. With a target for the
// first alone, the second's own folder stays as it was, byte for byte and to the second of its
// dates, a newer local edit, a file deleted on purpose and a new file with it, and kshost says
// which root it left; a restore naming no root, or a root the backup lacks, is refused before
// anything is written. Named with --in-place, the second root goes back into its own folder,
// and the host is told of the newer local file the stored copy replaced.
TEST_F(HostCreate, ARestoreWritesOnlyTheRootsItNames)
{
    const std::string first = FFolder.File("first");
    const std::string second = FFolder.File("second");
    fs::create_directories(first + "/sub");
    fs::create_directories(second);
    WriteTextFile(first + "/sub/a.txt", "first root\n");
    WriteTextFile(second + "/edited.txt", "as stored\n");
    WriteTextFile(second + "/gone.txt", "deleted later on purpose\n");
    const THostRun made = Host({"--op", "create", "--name", "Two roots", "--root", first, "--root", second});
    ASSERT_EQ(made.ExitCode, 0) << made.Output << made.ErrorOutput;
    const TCreated created = ParseCreated(made.Output);
    ASSERT_EQ(created.Roots.size(), 2u) << made.Output;
    const std::string firstID = std::to_string(created.Roots.at(first));
    const std::string secondID = std::to_string(created.Roots.at(second));
    const std::vector<std::string> login = {"--passphrase", "two roots", "--backup-id",
                                            std::to_string(created.BackupID)};
    const auto run = [&](std::vector<std::string> Options) {
        Options.insert(Options.end(), login.begin(), login.end());
        return Host(Options);
    };
    const THostRun backedUp = run({"--op", "backup"});
    ASSERT_EQ(backedUp.ExitCode, 0) << backedUp.Output << backedUp.ErrorOutput;

    // After the backup: an edit (its date a minute later than the stored one), a deletion, a
    // new file.
    WriteTextFile(second + "/edited.txt", "edited since, never backed up\n");
    fs::last_write_time(second + "/edited.txt", fs::file_time_type::clock::now() + std::chrono::minutes(1));
    fs::remove(second + "/gone.txt");
    WriteTextFile(second + "/new.txt", "new\n");
    // The second root's folder as it is: each file's content and modification date.
    const auto snapshot = [](const std::string& Folder) {
        std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
        for (const auto& entry : fs::recursive_directory_iterator(Folder)) {
            files[fs::relative(entry.path(), Folder).string()] = {
                entry.is_regular_file() ? ReadTextFile(entry.path().string()) : std::string(),
                fs::last_write_time(entry.path())};
        }
        return files;
    };
    const auto secondBefore = snapshot(second);
    const auto firstBefore = snapshot(first);

    const std::string target = FFolder.File("target");
    const THostRun one = run({"--op", "restore", "--target", firstID + ":" + target});
    EXPECT_EQ(one.ExitCode, 0) << one.Output << one.ErrorOutput;
    EXPECT_NE(one.Output.find("kshost: root " + secondID + " (" + second + ") left out: --target " + secondID +
                              ":FOLDER restores it into FOLDER, --in-place " + secondID + " into its own folder\n"),
              std::string::npos)
        << one.Output;
    EXPECT_EQ(one.Output.find("root " + firstID + " ("), std::string::npos) << one.Output;
    EXPECT_EQ(ReadTextFile(target + "/sub/a.txt"), "first root\n");
    EXPECT_EQ(TreeFiles(target).size(), 1u);
    EXPECT_EQ(snapshot(second), secondBefore);
    // The kernel was told to leave it out: it never started on it.
    for (const std::string& line : one.LinesOf("OnRootStart")) {
        EXPECT_EQ(line.find(second), std::string::npos) << line;
    }

    // Refused before anything is asked of the kernel: no root named, or a root of another backup.
    const struct {
        std::vector<std::string> Options;
        std::string Problem;
    } refusals[] = {
        {{"--op", "restore"}, "kshost: a restore names each root it writes: --target ROOTID:FOLDER"},
        {{"--op", "restore", "--match", "*.txt"}, "kshost: a restore names each root it writes"},
        {{"--op", "restore", "--target", "999999:" + FFolder.File("never")},
         "kshost: backup " + std::to_string(created.BackupID) + " has no root 999999 (its roots: " + firstID + " " +
             first},
        {{"--op", "restore", "--in-place", "999999"}, "has no root 999999"},
    };
    for (const auto& refusal : refusals) {
        const THostRun refused = run(refusal.Options);
        EXPECT_EQ(refused.ExitCode, 64) << refused.Output << refused.ErrorOutput;
        EXPECT_NE(refused.ErrorOutput.find(refusal.Problem), std::string::npos) << refused.ErrorOutput;
        EXPECT_EQ(refused.Output.find("ksbExecute"), std::string::npos) << refused.Output;
    }
    EXPECT_FALSE(fs::exists(FFolder.File("never")));
    EXPECT_EQ(snapshot(second), secondBefore);
    EXPECT_EQ(snapshot(first), firstBefore);

    // Told to: the second root back into its own folder, the first left out.
    const THostRun inPlace = run({"--op", "restore", "--in-place", secondID});
    EXPECT_EQ(inPlace.ExitCode, 0) << inPlace.Output << inPlace.ErrorOutput;
    EXPECT_NE(inPlace.Output.find("kshost: root " + firstID + " (" + first + ") left out: "), std::string::npos)
        << inPlace.Output;
    EXPECT_EQ(ReadTextFile(second + "/edited.txt"), "as stored\n");
    EXPECT_EQ(ReadTextFile(second + "/gone.txt"), "deleted later on purpose\n");
    EXPECT_EQ(ReadTextFile(second + "/new.txt"), "new\n");
    EXPECT_EQ(snapshot(first), firstBefore);
    std::vector<std::string> replaced;
    for (const std::string& line : inPlace.LinesOf("OnFileError")) {
        replaced.push_back(EventPath(line));
    }
    ASSERT_EQ(replaced.size(), 1u) << inPlace.Output;
    EXPECT_TRUE(replaced[0].starts_with("\"" + second + "/edited.txt\": a local file newer than its stored copy was "
                                        "replaced by it (local file of "))
        << replaced[0];
}
