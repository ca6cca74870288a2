/*
 * Checks the console's reading and writing of the server's ini file, with each test working on
 * real files in a temporary folder of its own. The section writers are run through one table, so
 * the same checks on content, file mode and failure apply to each of them. The later tests go
 * through the whole configuration and look at what must survive a write: unrelated keys, a file
 * that could not be read, and the owner and group of a replaced file. One test changes VAULT_HOME
 * for the process and puts it back at its end.
 */
#include "ksServerConfigUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "ksIniFiles.h"
#include "ksTempFolder.h"

namespace {

// Pairs a section name with a call that writes that section to the file path it is given, so that
// writers taking different record types can be run by one loop.
struct TWriterCase {
    const char* Section;
    std::function<bool(const std::string&)> Write;
};

// Every writer with a record whose values differ from the defaults where it matters.
std::vector<TWriterCase> Writers()
{
    // The records are locals, and the lambdas below capture them by value: the returned cases stay
    // usable after this function has ended. A capture by reference would leave them dangling.
    TKsSystemSettings system;
    system.ListenPort = 2001;
    system.Netkey = "cl\xE9";
    TKsDBSettings db;
    db.Server = "dbhost";
    db.FilePath = "/srv/vault/db/catalog.fdb";
    TKsLogSettings log;
    log.FullLog = true;
    log.LogFilePath = "x.log";
    TKsMailConfigSettings mail;
    mail.MailNeedAuthentication = true;
    TKsRemoteServerAlertsSettings rsa;
    rsa.SendAlerts = false;
    TKsReportsMailSendingSettings reports;
    reports.OnlyWithErrors = true;
    TKsDBOptimizationSettings optimization;
    optimization.OptInterval = 7;
    TKsNetworkInfos network;
    network.Name = "Si\xE8ge";
    return {
        {kSystemSettingsSection, [=](const std::string& F) { return ConsoleConfig::WriteSystemSettings(F, system); }},
        {kDBAccessSection, [=](const std::string& F) { return ConsoleConfig::WriteDBAccessSettings(F, db); }},
        {kLogSettingsSection, [=](const std::string& F) { return ConsoleConfig::WriteLogSettings(F, log); }},
        {kMailSettingsSection, [=](const std::string& F) { return ConsoleConfig::WriteMailSettings(F, mail); }},
        {kRSASettingsSection, [=](const std::string& F) { return ConsoleConfig::WriteRSASettings(F, rsa); }},
        {kReportsMailSendingSection,
         [=](const std::string& F) { return ConsoleConfig::WriteReportsMailSendingSettings(F, reports); }},
        {kDBOptimizationSection,
         [=](const std::string& F) { return ConsoleConfig::WriteDBOptimizationSettings(F, optimization); }},
        {kNetworkInfosSection, [=](const std::string& F) { return ConsoleConfig::WriteNetworkInfos(F, network); }},
    };
}

// The sections looked for after each single write. A writer added to Writers() needs its section
// here too, or the loop never expects that section to be present.
const char* const kAllSections[] = {kSystemSettingsSection, kDBAccessSection,    kLogSettingsSection,
                                    kMailSettingsSection,   kRSASettingsSection, kReportsMailSendingSection,
                                    kDBOptimizationSection, kNetworkInfosSection};

} // namespace

// Each case gets a fresh folder, so a section found in the file can only come from the writer
// under test. With eight sections listed, one comparison must be true and the other seven false.
TEST(ServerConfigUtilsTest, EachWriterCreatesOnlyItsSectionAndFailsWithoutTouchingAnything)
{
    for (const TWriterCase& writer : Writers()) {
        SCOPED_TRACE(writer.Section);
        TKsTempFolder folder;
        const std::string file = folder.File("vaultd.ini");
        ASSERT_TRUE(writer.Write(file));
        TKsIniFile ini;
        ASSERT_TRUE(ini.LoadFromFile(file));
        for (const char* section : kAllSections) {
            EXPECT_EQ(ini.SectionExists(section), std::string(section) == writer.Section) << section;
        }
        // The mask 07777 drops the file type bits from st_mode: a regular file's 0100600 becomes
        // 0600. It keeps the setuid, setgid and sticky bits, so one of those being set would fail
        // the check as well.
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        // A folder that does not exist: false, and nothing made (modes stop nothing for root).
        const std::string missing = folder.File("no/such/vaultd.ini");
        EXPECT_FALSE(writer.Write(missing));
        // Looks at the first missing level, "no", and not at the file: a writer that created
        // parent folders before failing would be caught here.
        EXPECT_NE(::access(folder.File("no").c_str(), F_OK), 0);
    }
}

TEST(ServerConfigUtilsTest, AFailedWriteLeavesTheFileAsItWas)
{
    TKsTempFolder folder;
    // A file that cannot be read (a folder in its place) is not replaced.
    const std::string file = folder.File("vaultd.ini");
    // A folder under the file's name makes reading fail whatever the account, where a mode of 0000
    // would not stop root. Had the failed read counted as an empty file, the write would go on and
    // lose what was there.
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    EXPECT_FALSE(ConsoleConfig::WriteServerConfig(file, TKsServerSettings{}));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(ServerConfigUtilsTest, WholeConfigurationRoundTripsKeepingOtherKeys)
{
    TKsTempFolder folder;
    const std::string file = folder.File("vaultd.ini");
    // One foreign section, and one foreign key inside a section that the write below does fill:
    // both must come through, so a section may not be emptied before its keys are set.
    WriteTextFile(file, "[Custom]\r\nKeep=1\r\n[DBAccess]\r\nExtra=yes\r\n");
    TKsServerSettings settings;
    settings.SystemSettings.ListenIP = "127.0.0.1";
    settings.DBSettings.Password = "s3cret";
    settings.MailSettings.MailNeedAuthentication = true;
    settings.RSASettings.SendDailyLogs = false;
    settings.LogSettings.LogFilePath = "/var/log/vault/kslog.log";
    settings.LogSettings.SysFailureLogFilePath = "/var/log/vault/sysfailures.log";
    settings.NetworkInfos.AdminMail = "admin@example.org";
    ASSERT_TRUE(ConsoleConfig::WriteServerConfig(file, settings));

    TKsServerSettings read;
    ASSERT_TRUE(ConsoleConfig::ReadServerConfig(file, read));
    // Compares whole records, so fields left at their defaults above must also come back
    // unchanged, not just the seven that were set.
    EXPECT_EQ(read, settings);
    // A Boolean written true reads back true with common's reader ("1").
    TKsIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile(file));
    EXPECT_TRUE(ini.ReadBool(kMailSettingsSection, "MailNeedAuthentication", false));
    EXPECT_EQ(ini.ReadString(kMailSettingsSection, "MailNeedAuthentication", ""), "1");
    EXPECT_EQ(ini.ReadString("Custom", "Keep", ""), "1");
    EXPECT_EQ(ini.ReadString(kDBAccessSection, "Extra", ""), "yes");
}

TEST(ServerConfigUtilsTest, TheConsoleReadsBareLogNamesWithoutAnyLogFolder)
{
    TKsTempFolder folder;
    const std::string file = folder.File("vaultd.ini");
    WriteTextFile(file, "[SystemSettings]\r\nListenPort=1999\r\n");
    // A home whose log folder cannot exist: the console must not ask for it.
    const char* previous = std::getenv("VAULT_HOME");
    // The value is copied before VAULT_HOME is changed, because the pointer from getenv may no
    // longer be valid after setenv. Whether it was set at all is still told by the pointer being
    // null, which decides between setenv and unsetenv at the end.
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("VAULT_HOME", (file + "/home").c_str(), 1);

    TKsLogSettings log;
    // A level the file does not give: the successful read must replace this 9, and the record
    // compared below holds 2.
    log.LogLevel = 9;
    ASSERT_TRUE(ConsoleConfig::ReadLogSettings(file, log));
    EXPECT_EQ(log, (TKsLogSettings{false, false, "kslog.log", "sysfailures.log", 2}));
    TKsServerSettings settings;
    EXPECT_TRUE(ConsoleConfig::ReadServerConfig(file, settings));
    EXPECT_EQ(settings.LogSettings.LogFilePath, "kslog.log");
    EXPECT_EQ(settings.SystemSettings.ListenPort, 1999);

    // With no file to read, the call returns false and must leave the caller's record alone, so
    // the 9 stays.
    TKsLogSettings untouched;
    untouched.LogLevel = 9;
    EXPECT_FALSE(ConsoleConfig::ReadLogSettings(folder.File("missing.ini"), untouched));
    EXPECT_EQ(untouched.LogLevel, 9);
    if (previous != nullptr) {
        ::setenv("VAULT_HOME", kept.c_str(), 1);
    } else {
        ::unsetenv("VAULT_HOME");
    }
}

TEST(ServerConfigUtilsTest, AReplacedFileKeepsOwnerGroupAndGetsMode0600)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another account";
    }
    TKsTempFolder folder;
    const std::string file = folder.File("vaultd.ini");
    WriteTextFile(file, "[DBAccess]\r\nPassword=old\r\n");
    // Ids that differ from root's, and from each other, show that the replacement took over the
    // old file's owner and group: a file newly made by this process would belong to root. The 0644
    // set next shows that the mode is not carried over but tightened to 0600.
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(ConsoleConfig::WriteDBAccessSettings(file, TKsDBSettings{}));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}
