/*
 * Checks the queries for the server's folders and config file, the stored writer identity, and the
 * start of a program from the program folder. A test that needs files makes a TKsTempHome first,
 * and the paths its File() gives are the ones expected back. Two kinds of call are exercised: the
 * Query functions return a string and report failure by EKsException, while the ksb functions
 * report failure by returning false. The environment and the umask belong to the whole process, so
 * a test that changes VAULT_BIN_DIR or the umask puts the earlier value back for the tests after
 * it.
 */
#include "ksServerPaths.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksPolling.h"
#include "ksTempFolder.h"
#include "ksTempHome.h"
#include "serverpaths.h"

namespace {

// The mask drops the file type bits of st_mode, so that the result compares directly with a value
// such as 0750. If stat fails, the zeroed record makes the result 0.
mode_t ModeOf(const std::string& Path)
{
    struct stat info {};
    EXPECT_EQ(::stat(Path.c_str(), &info), 0) << Path;
    return info.st_mode & 07777;
}

} // namespace

TEST(ServerPathsTest, FoldersComeFromTheHomeAndAreCreatedWithMode0750)
{
    TKsTempHome home;
    // With no bits masked, the mode found on disk is exactly the one asked for at creation; a mask
    // of 077 would turn 0750 into 0700.
    const mode_t previousMask = ::umask(0);
    struct Case {
        std::string (*Query)();
        const char* Expected;
    };
    const Case cases[] = {
        {QueryServerLogDir, "log"},
        {QueryServerEtcDir, "etc"},
        {QueryServerDatabaseDir, "db"},
    };
    for (const Case& c : cases) {
        // The folder must be absent here, or the checks below would not show that the query itself
        // creates it.
        EXPECT_FALSE(std::filesystem::exists(home.File(c.Expected)));
        EXPECT_EQ(c.Query(), home.File(c.Expected));
        EXPECT_TRUE(std::filesystem::is_directory(home.File(c.Expected)));
        EXPECT_EQ(ModeOf(home.File(c.Expected)), 0750u) << c.Expected;
        // A second call finds what the first made.
        EXPECT_EQ(c.Query(), home.File(c.Expected));
    }
    ::umask(previousMask);
    EXPECT_EQ(QueryServerConfigFile(), home.File("etc/vaultd.ini"));
    EXPECT_FALSE(std::filesystem::exists(home.File("etc/vaultd.ini"))) << "only the folder is made";
}

TEST(ServerPathsTest, MissingHomeFoldersAreCreatedOnTheWay)
{
    TKsTempHome home;
    ::setenv("VAULT_HOME", (home.Path() + "/a/b/").c_str(), 1);
    EXPECT_EQ(QueryServerLogDir(), home.File("a/b/log"));
    // The umask is not fixed in this test, so bits beyond 0750 are ignored: 0755 & 0750 still
    // gives 0750.
    EXPECT_EQ(ModeOf(home.File("a")) & 0750, 0750u);
    EXPECT_TRUE(std::filesystem::is_directory(home.File("a/b/log")));
}

TEST(ServerPathsTest, FailuresRaiseTheFixedTexts)
{
    TKsTempHome home;
    // A home below a plain file cannot be created.
    WriteTextFile(home.File("plain"), "x");
    ::setenv("VAULT_HOME", home.File("plain/home").c_str(), 1);
    struct Case {
        std::string (*Query)();
        const char* Text;
    };
    // A path below a plain file fails for root as well, which a folder closed by its permissions
    // would not.
    const Case cases[] = {
        {QueryServerConfigFile, "ksbGetServerConfigFile: Cannot find requested folder."},
        {QueryServerLogDir, "ksbGetServerLogDir: Cannot find requested folder."},
        {QueryServerEtcDir, "ksbGetServerEtcDir: Cannot find requested folder."},
        {QueryLocalWriterUID, "Cannot get local writer UID."},
    };
    for (const Case& c : cases) {
        try {
            c.Query();
            ADD_FAILURE() << "no exception for " << c.Text;
        } catch (const EKsException& e) {
            EXPECT_STREQ(e.what(), c.Text);
        }
    }
}

TEST(ServerPathsTest, TooSmallBuffersFailRatherThanCut)
{
    TKsTempHome home;
    const std::string folder = QueryServerLogDir();
    // One byte short: the path fits, but its terminating NUL does not. A path of 20 characters
    // needs a buffer of 21.
    std::string buffer(folder.size(), 'x');
    EXPECT_FALSE(ksbGetServerLogDir(buffer.data(), static_cast<int>(buffer.size())));
    buffer.resize(folder.size() + 1);
    EXPECT_TRUE(ksbGetServerLogDir(buffer.data(), static_cast<int>(buffer.size())));
    EXPECT_EQ(std::string(buffer.c_str()), folder);
    EXPECT_FALSE(ksbGetServerLogDir(nullptr, 260));
}

TEST(ServerPathsTest, WriterIdentityIsKeptUnderEtc)
{
    TKsTempHome home;
    EXPECT_EQ(QueryLocalWriterUID(), "") << "none stored yet";
    const std::string uid = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
    StoreLocalWriterUID(uid);
    EXPECT_EQ(QueryLocalWriterUID(), uid);
    // The newline is part of the file only; the query gives the identity back without it.
    EXPECT_EQ(ReadTextFile(home.File("etc/writer.uid")), uid + "\n");
    // Much shorter than the 38 characters stored before, so a remainder of the old identity would
    // show in the next query.
    StoreLocalWriterUID("second");
    EXPECT_EQ(QueryLocalWriterUID(), "second");
    // Only the identity file is left in etc/, no temporary file.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.File("etc"))) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(ServerPathsTest, InvalidWriterIdentitiesAreRefused)
{
    TKsTempHome home;
    StoreLocalWriterUID("kept");
    EXPECT_FALSE(ksbSetLocalWriterUID(nullptr));
    EXPECT_FALSE(ksbSetLocalWriterUID("two\nlines"));
    // 126 characters are the longest identity accepted, so 127 and 126 test both sides of the
    // limit.
    EXPECT_FALSE(ksbSetLocalWriterUID(std::string(127, 'u').c_str()));
    EXPECT_TRUE(ksbSetLocalWriterUID(std::string(126, 'u').c_str()));
    EXPECT_EQ(QueryLocalWriterUID(), std::string(126, 'u'));
    EXPECT_TRUE(ksbSetLocalWriterUID(""));
    EXPECT_EQ(QueryLocalWriterUID(), "");
}

TEST(ServerPathsTest, ProgramFolderIsVaultBinDirElseTheFolderOfTheExecutable)
{
    const char* previous = std::getenv("VAULT_BIN_DIR");
    // Copied because the pointer from getenv may no longer hold once the environment is changed.
    const std::string kept = previous != nullptr ? previous : "";
    ::unsetenv("VAULT_BIN_DIR");
    const std::string folder = QueryServerBinDir();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe").parent_path().string(), folder);

    TKsTempHome home; // a folder of its own to name
    ::setenv("VAULT_BIN_DIR", (home.Path() + "/bin/").c_str(), 1);
    EXPECT_EQ(QueryServerBinDir(), home.Path() + "/bin") << "the folder as given, without its trailing \"/\"";
    ::setenv("VAULT_BIN_DIR", std::string(300, 'x').c_str(), 1);
    try {
        QueryServerBinDir();
        ADD_FAILURE() << "a folder longer than the buffer must fail";
    } catch (const EKsException& error) {
        EXPECT_STREQ(error.what(), "ksbGetServerBinDir: Cannot find requested folder.");
    }
    // The pointer is only compared, which tells a variable that was unset from one that was set to
    // an empty text.
    if (previous != nullptr) {
        ::setenv("VAULT_BIN_DIR", kept.c_str(), 1);
    } else {
        ::unsetenv("VAULT_BIN_DIR");
    }
}

TEST(ServerPathsTest, RunBinStartsAProgramOfTheProgramFolderOnly)
{
    TKsTempHome home;
    const char* previous = std::getenv("VAULT_BIN_DIR");
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("VAULT_BIN_DIR", home.Path().c_str(), 1);
    const std::string program = home.File("renewer");
    const std::string marker = home.File("ran");
    // The script prints each argument followed by "|", then renames the finished file. A rename
    // appears in one step, so the wait below cannot find a marker that is only half written.
    WriteTextFile(program,
                  "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n");
    ::chmod(program.c_str(), 0755);
    EXPECT_TRUE(ksbServerRunBin(nullptr, "renewer", "-check \"two words\"", 4));
    // The started program runs on its own, so its result has to be waited for. The quotes group
    // words without being passed on: two arguments arrive, -check and two words.
    EXPECT_TRUE(WaitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }));
    EXPECT_EQ(ReadTextFile(marker), "-check|two words|");
    // Names with a folder part are refused even where they could lead to an existing program;
    // "missing" is a plain name without a file.
    for (const char* name : {"", ".", "..", "../renewer", "sub/renewer", "missing"}) {
        EXPECT_FALSE(ksbServerRunBin(nullptr, name, nullptr, 4)) << name;
    }
    EXPECT_FALSE(ksbServerRunBin(nullptr, nullptr, nullptr, 4));
    if (previous != nullptr) {
        ::setenv("VAULT_BIN_DIR", kept.c_str(), 1);
    } else {
        ::unsetenv("VAULT_BIN_DIR");
    }
}

TEST(ServerPathsTest, TrailingDelimiterIsAddedOnlyWhenMissing)
{
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b"), "/a/b/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b/"), "/a/b/");
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
}
