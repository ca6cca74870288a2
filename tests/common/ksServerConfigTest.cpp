/*
 * Checks that the server's settings survive the way through their INI file, one section at a time
 * and as one whole record. Probe tables tie a key to the reader of its section, so a single loop
 * applies the same parsing rules to texts, integers and booleans. Section cases tie a writer, a
 * reader and a copy of one part of the record, which shows that a section touches its own part
 * alone. Each test makes its temporary home before anything else, because the default log paths
 * and the config file's place are found under it.
 */
#include "ksServerConfig.h"

#include <functional>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksIniFiles.h"
#include "ksTempHome.h"
#include "ksText.h"

namespace {

// One key of one section and how to read it back through that section's own reader.
struct TStringProbe {
    const char* Section;
    const char* Key;
    // Expected when the key is absent or commented out. A key that is present with nothing after
    // the equals sign reads as an empty text instead.
    std::string Default;
    std::function<std::string(const std::string&)> Read;
    // What the reader makes of a value found in the file (the value itself unless set).
    std::function<std::string(const std::string&)> Placed = [](const std::string& Value) { return Value; };
};

// For an integer key the default also answers for a value that is empty or does not parse, so
// unlike a text key it has no separate empty state.
struct TIntegerProbe {
    const char* Section;
    const char* Key;
    int32_t Default;
    std::function<int32_t(const std::string&)> Read;
};

// As with integers, a value that is not a number gives the default, whichever of the two it is.
struct TBoolProbe {
    const char* Section;
    const char* Key;
    bool Default;
    std::function<bool(const std::string&)> Read;
};

// Binds a section's reader to one field of its record. TSettings is deduced from both arguments,
// so a reader paired with a field of another section's type does not compile.
template <typename TSettings, typename TField>
std::function<TField(const std::string&)> Reader(bool (*Read)(const std::string&, TSettings&), TField TSettings::*Field)
{
    // Both pointers are captured by value, since the returned function outlives this call. Every
    // call fills a fresh record, so nothing read from an earlier file can show up in a later
    // check.
    return [Read, Field](const std::string& FileName) {
        TSettings settings;
        // EXPECT and not ASSERT: the latter returns without a value, which a function that returns
        // one does not allow.
        EXPECT_TRUE(Read(FileName, settings));
        return settings.*Field;
    };
}

// The LogFilePath probe keeps a reference to Home, so the table must not outlive it. That probe
// also needs Placed: a value of one comes back as log/one under the home, while an empty value
// stays empty.
std::vector<TStringProbe> StringProbes(const TKsTempHome& Home)
{
    return {
        {"SystemSettings", "ExternalAddress", "127.0.0.1",
         Reader(ReadSystemSettings, &TKsSystemSettings::ExternalAddress)},
        {"SystemSettings", "Netkey", "", Reader(ReadSystemSettings, &TKsSystemSettings::Netkey)},
        {"DBAccess", "UserName", "SYSDBA", Reader(ReadDBAccessSettings, &TKsDBSettings::UserName)},
        {"DBAccess", "Password", "quillnorb", Reader(ReadDBAccessSettings, &TKsDBSettings::Password)},
        {"LogSettings", "LogFilePath", Home.File("log/kslog.log"),
         Reader(ReadLogSettings, &TKsLogSettings::LogFilePath),
         [&Home](const std::string& Value) { return Value.empty() ? Value : Home.File("log/" + Value); }},
        {"MailSettings", "MailSMTP", "", Reader(ReadMailSettings, &TKsMailConfigSettings::MailSMTP)},
        {"RSASettings", "MailAddrTo", "", Reader(ReadRSASettings, &TKsRemoteServerAlertsSettings::MailAddrTo)},
        {"ReportsMailSendingSettings", "Subject", "",
         Reader(ReadReportsMailSendingSettings, &TKsReportsMailSendingSettings::Subject)},
        {"NetworkInfos", "AdminMail", "", Reader(ReadNetworkInfos, &TKsNetworkInfos::AdminMail)},
    };
}

// None of these defaults is 32 or 7, the numbers the integer cases parse to, so a parsed value
// cannot be mistaken for a default.
std::vector<TIntegerProbe> IntegerProbes()
{
    return {
        {"SystemSettings", "MaxUsersConnected", 15, Reader(ReadSystemSettings, &TKsSystemSettings::MaxUsersConnected)},
        {"LogSettings", "LogLevel", 2, Reader(ReadLogSettings, &TKsLogSettings::LogLevel)},
        {"MailSettings", "MailSMTPPort", 25, Reader(ReadMailSettings, &TKsMailConfigSettings::MailSMTPPort)},
        {"ReportsMailSendingSettings", "Method", 0,
         Reader(ReadReportsMailSendingSettings, &TKsReportsMailSendingSettings::Method)},
        {"DBOptimization", "OptInterval", 15,
         Reader(ReadDBOptimizationSettings, &TKsDBOptimizationSettings::OptInterval)},
    };
}

// SendDailyLogs defaults to true, which catches a reader that takes unreadable text for false:
// SendDailyLogs=yes must still read as true.
std::vector<TBoolProbe> BoolProbes()
{
    return {
        {"LogSettings", "FullLog", false, Reader(ReadLogSettings, &TKsLogSettings::FullLog)},
        {"MailSettings", "MailNeedAuthentication", false,
         Reader(ReadMailSettings, &TKsMailConfigSettings::MailNeedAuthentication)},
        {"RSASettings", "SendDailyLogs", true, Reader(ReadRSASettings, &TKsRemoteServerAlertsSettings::SendDailyLogs)},
        {"ReportsMailSendingSettings", "OnlyWithErrors", false,
         Reader(ReadReportsMailSendingSettings, &TKsReportsMailSendingSettings::OnlyWithErrors)},
    };
}

mode_t ModeOf(const std::string& Path)
{
    struct stat info {};
    EXPECT_EQ(::stat(Path.c_str(), &info), 0) << Path;
    // The mask drops the file type bits, so a regular file whose st_mode is 0100600 gives 0600.
    return info.st_mode & 07777;
}

// Every field away from its default, with texts that need care in the file.
TKsServerSettings UnusualSettings()
{
    // The braces below fill each part by position, so the values must follow the order in which
    // the settings types declare their members.
    TKsServerSettings s;
    // These texts would change if written bare: the reader trims a leading space and strips a
    // surrounding pair of quotes. The semicolon and the equals sign in one value must not end it
    // early either.
    s.SystemSettings = {" 10.0.0.1", "name \"x\"",     "\"id\"",    3, 4,    5,
                        65536,       "/srv/greet.txt", "ab ;cd=ef", 6, 2000, "127.0.0.1"};
    s.DBSettings = {"ADMIN", " secret ", "db.example", "/srv/db/catalog.fdb"};
    // A leap day just before midnight. The file's text for it, 2024-02-29 23:59:58, holds nothing
    // finer than seconds, so the last number has to be 0 for the record to read back equal.
    s.DBOptimizationSettings = {EncodeDateTime({2024, 2, 29, 23, 59, 58, 0}), 30};
    s.MailSettings = {587, "smtp.example", true, "mailer", "p=w;d"};
    s.RSASettings = {"admin@example", false, false, "server@example"};
    // The subject holds bytes that are not valid UTF-8, and they must come back unchanged.
    s.ReportsMailSendingSettings = {2, "Rapport de sauvegarde \xE9t\xE9", "reports@example", true};
    s.NetworkInfos = {"Vault", "Hosting", "Admin", "admin@example"};
    // Both paths contain slashes, so the reader leaves them alone. A bare name would come back
    // with the log folder in front and break the comparison with what was written.
    s.LogSettings = {true, true, "/var/log/vault/main.log", "/var/log/vault/failures.log", 4};
    return s;
}

// One section through its own file reader and writer, on that section's part of the record.
struct TSectionCase {
    const char* Section;
    // Write only fills the INI object in memory, while Read takes a file name, so the object has
    // to be saved between the two.
    std::function<void(TKsIniFile&, const TKsServerSettings&)> Write;
    std::function<bool(const std::string&, TKsServerSettings&)> Read;
    // Sets the section's part of To from From.
    std::function<void(TKsServerSettings& To, const TKsServerSettings& From)> Take;
};

// TSettings ties the member, the writer and the reader to one type, so functions of different
// sections cannot be mixed. The closures hold plain pointers and hand on S.*Part alone, which
// keeps a section's functions away from the rest of the record.
template <typename TSettings>
TSectionCase SectionCase(const char* Section, TSettings TKsServerSettings::*Part,
                         void (*Write)(TKsIniFile&, const TSettings&), bool (*Read)(const std::string&, TSettings&))
{
    return {Section, [Part, Write](TKsIniFile& Ini, const TKsServerSettings& S) { Write(Ini, S.*Part); },
            [Part, Read](const std::string& FileName, TKsServerSettings& S) { return Read(FileName, S.*Part); },
            [Part](TKsServerSettings& To, const TKsServerSettings& From) { To.*Part = From.*Part; }};
}

// A section added to the server's record needs an entry here too, or the section-by-section round
// trip passes over it.
std::vector<TSectionCase> SectionCases()
{
    using S = TKsServerSettings;
    return {
        SectionCase("SystemSettings", &S::SystemSettings, WriteSystemSettings, ReadSystemSettings),
        SectionCase("DBAccess", &S::DBSettings, WriteDBAccessSettings, ReadDBAccessSettings),
        SectionCase("DBOptimization", &S::DBOptimizationSettings, WriteDBOptimizationSettings,
                    ReadDBOptimizationSettings),
        SectionCase("MailSettings", &S::MailSettings, WriteMailSettings, ReadMailSettings),
        SectionCase("RSASettings", &S::RSASettings, WriteRSASettings, ReadRSASettings),
        SectionCase("ReportsMailSendingSettings", &S::ReportsMailSendingSettings, WriteReportsMailSendingSettings,
                    ReadReportsMailSendingSettings),
        SectionCase("NetworkInfos", &S::NetworkInfos, WriteNetworkInfos, ReadNetworkInfos),
        SectionCase("LogSettings", &S::LogSettings, WriteLogSettings, ReadLogSettings),
    };
}

// The record a file without keys reads as.
TKsServerSettings DefaultSettings(const TKsTempHome& Home)
{
    // A record made in memory has empty log paths; the names in the log folder come in when a file
    // is read. They are therefore set by hand to match what a reader returns.
    TKsServerSettings s;
    s.LogSettings.LogFilePath = Home.File("log/kslog.log");
    s.LogSettings.SysFailureLogFilePath = Home.File("log/sysfailures.log");
    return s;
}

} // namespace

TEST(ServerConfigTest, EveryReaderAppliesTheFileRules)
{
    TKsTempHome home;
    const std::string file = home.File("config.ini");
    struct Case {
        const char* Line;     // %s is the key
        const char* Expected; // nullptr: the key's default
    };
    // A semicolon starts a comment at the head of a line but not inside a value, so "ab ;cd" stays
    // whole. A lone quote has no partner and is kept as it is.
    const Case stringCases[] = {
        {"%s=ab ;cd", "ab ;cd"}, {"%s=\"in quotes\"", "in quotes"}, {"%s=  trimmed  ", "trimmed"}, {"%s=", ""},
        {"%s=\"", "\""},         {";%s=commented", nullptr},
    };
    for (const TStringProbe& probe : StringProbes(home)) {
        for (const Case& c : stringCases) {
            const std::string line = Format(c.Line, probe.Key);
            WriteTextFile(file, Format("[%s]\r\n%s\r\n", probe.Section, line));
            EXPECT_EQ(probe.Read(file), c.Expected ? probe.Placed(c.Expected) : probe.Default) << line;
        }
        // Names in other case; the first section and key of a name win.
        WriteTextFile(file, Format("[%s]\r\n%s=lower\r\n", LowerCase(probe.Section), LowerCase(probe.Key)));
        // The log path probe expects log/lower under the home here, the others the plain word,
        // hence the call to Placed.
        EXPECT_EQ(probe.Read(file), probe.Placed("lower")) << probe.Key;
        // The second key is in upper case, so it is a duplicate only because names are compared
        // without regard to case. The value one has to win over two in the same section and over
        // three in the repeated section.
        WriteTextFile(file, Format("[%s]\r\n%s=one\r\n%s=two\r\n[%s]\r\n%s=three\r\n", probe.Section, probe.Key,
                                   UpperCase(probe.Key), probe.Section, probe.Key));
        EXPECT_EQ(probe.Read(file), probe.Placed("one")) << probe.Key;
        // A file without the section is still a successful read: the reader returns true, which
        // the bound function checks, and the default fills the field.
        WriteTextFile(file, "[Elsewhere]\r\n");
        EXPECT_EQ(probe.Read(file), probe.Default) << probe.Key;
    }

    struct IntegerCase {
        const char* Value;
        // Left empty where the value does not parse, so that each probe's own default is expected.
        std::optional<int32_t> Expected;
    };
    // Both 0x20 and $20 are hexadecimal for 32. A number with letters after it is refused whole:
    // 12abc gives MaxUsersConnected its default of 15, not 12.
    const IntegerCase integerCases[] = {{"abc", {}}, {"", {}}, {"12abc", {}}, {"0x20", 32}, {"$20", 32}, {" 7 ", 7}};
    for (const TIntegerProbe& probe : IntegerProbes()) {
        for (const IntegerCase& c : integerCases) {
            WriteTextFile(file, Format("[%s]\r\n%s=%s\r\n", probe.Section, probe.Key, c.Value));
            EXPECT_EQ(probe.Read(file), c.Expected.value_or(probe.Default)) << probe.Key << "=" << c.Value;
        }
    }

    struct BoolCase {
        const char* Value;
        std::optional<bool> Expected;
    };
    // Numbers decide, and -1 counts as true like 1. The words yes and true are not numbers, so
    // FullLog=true reads as false, its default.
    const BoolCase boolCases[] = {{"0", false}, {"1", true}, {"-1", true}, {"yes", {}}, {"true", {}}, {"", {}}};
    for (const TBoolProbe& probe : BoolProbes()) {
        for (const BoolCase& c : boolCases) {
            WriteTextFile(file, Format("[%s]\r\n%s=%s\r\n", probe.Section, probe.Key, c.Value));
            EXPECT_EQ(probe.Read(file), c.Expected.value_or(probe.Default)) << probe.Key << "=" << c.Value;
        }
    }
}

TEST(ServerConfigTest, OnlyAListenPortGivesDefaultsElsewhere)
{
    TKsTempHome home;
    const std::string file = home.File("config.ini");
    WriteTextFile(file, "[SystemSettings]\r\nListenPort=2000\r\n");
    TKsServerSettings settings;
    // Planted to show that reading an existing file resets the fields whose keys it lacks, where a
    // missing file would leave them alone.
    settings.NetworkInfos.Name = "stale";
    ASSERT_TRUE(ReadServerConfig(file, settings));

    TKsServerSettings expected;
    expected.SystemSettings.ListenPort = 2000;
    expected.LogSettings.LogFilePath = home.File("log/kslog.log");
    expected.LogSettings.SysFailureLogFilePath = home.File("log/sysfailures.log");
    EXPECT_EQ(settings, expected);
    // The comparison above takes its defaults from the same type that the reader fills, so a
    // changed default would slip through it. These literals pin two of them.
    EXPECT_EQ(settings.DBOptimizationSettings.LastOptimization, EncodeDateTime({1985, 1, 29, 0, 0, 0, 0}));
    EXPECT_EQ(settings.DBSettings.Password, "quillnorb");
}

TEST(ServerConfigTest, BareLogFileNamesAreTakenInTheLogFolder)
{
    TKsTempHome home;
    const std::string file = home.File("config.ini");
    struct Case {
        const char* Value;
        std::string Expected;
    };
    // The slash decides: a name without one goes into the log folder, while a path with one is
    // kept as written, even the relative sub/main.log.
    const Case cases[] = {
        {"kslog.log", home.File("log/kslog.log")},
        {"other name.log", home.File("log/other name.log")},
        {"/var/log/vault/main.log", "/var/log/vault/main.log"},
        {"sub/main.log", "sub/main.log"},
    };
    for (const Case& c : cases) {
        WriteTextFile(file,
                      Format("[LogSettings]\r\nLogFilePath=%s\r\nSysFailureLogFilePath=%s\r\n", c.Value, c.Value));
        TKsLogSettings log;
        ASSERT_TRUE(ReadLogSettings(file, log));
        EXPECT_EQ(log.LogFilePath, c.Expected) << c.Value;
        EXPECT_EQ(log.SysFailureLogFilePath, c.Expected) << c.Value;
        // The whole reader has to place names by the same rule as the section's own reader.
        TKsServerSettings whole;
        ASSERT_TRUE(ReadServerConfig(file, whole));
        EXPECT_EQ(whole.LogSettings.LogFilePath, c.Expected) << c.Value;
    }
}

TEST(ServerConfigTest, MissingFileLeavesEverythingAsItWas)
{
    TKsTempHome home;
    const std::string missing = home.File("missing.ini");
    // Starts away from the defaults, so a reader that cleared its part before finding the file
    // missing would fail the last comparison.
    TKsServerSettings settings = UnusualSettings();
    const TKsServerSettings before = settings;
    EXPECT_FALSE(ReadServerConfig(missing, settings));
    EXPECT_FALSE(ReadSystemSettings(missing, settings.SystemSettings));
    EXPECT_FALSE(ReadDBAccessSettings(missing, settings.DBSettings));
    EXPECT_FALSE(ReadLogSettings(missing, settings.LogSettings));
    EXPECT_FALSE(ReadMailSettings(missing, settings.MailSettings));
    EXPECT_FALSE(ReadRSASettings(missing, settings.RSASettings));
    EXPECT_FALSE(ReadReportsMailSendingSettings(missing, settings.ReportsMailSendingSettings));
    EXPECT_FALSE(ReadDBOptimizationSettings(missing, settings.DBOptimizationSettings));
    EXPECT_FALSE(ReadNetworkInfos(missing, settings.NetworkInfos));
    EXPECT_EQ(settings, before);
}

TEST(ServerConfigTest, LogFolderFailureFailsTheWholeRead)
{
    TKsTempHome home;
    const std::string file = home.File("config.ini");
    WriteTextFile(file, "[SystemSettings]\r\nListenPort=2000\r\n");
    // With a plain file at this path, no folder can exist below it, so the home set next,
    // plain/home, makes the search for the log folder fail.
    WriteTextFile(home.File("plain"), "x");
    ::setenv("VAULT_HOME", home.File("plain/home").c_str(), 1);
    TKsServerSettings settings;
    try {
        ReadServerConfig(file, settings);
        ADD_FAILURE() << "no exception";
    } catch (const EKsException& e) {
        EXPECT_STREQ(e.what(), "ksbGetServerLogDir: Cannot find requested folder.");
    }
    // The file's ListenPort of 2000 must not have reached the record: a read that raises leaves it
    // as it was, not half filled.
    EXPECT_EQ(settings, TKsServerSettings{});
    // The config file is looked up under the same home, so finding its place fails as well.
    EXPECT_THROW(LocateServerConfigFile(), EKsException);
}

TEST(ServerConfigTest, WrittenConfigReadsBackTheSameRecord)
{
    TKsTempHome home;
    const std::string file = LocateServerConfigFile();
    EXPECT_EQ(file, home.File("etc/vaultd.ini"));
    const TKsServerSettings written = UnusualSettings();
    WriteServerConfig(file, written);
    // The file holds passwords as plain text, so nobody but its owner may have access to it.
    EXPECT_EQ(ModeOf(file), 0600u);

    TKsServerSettings read;
    ASSERT_TRUE(ReadServerConfig(file, read));
    EXPECT_EQ(read, written);

    const std::string text = ReadTextFile(file);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            // Testing i > 0 first keeps the look at the previous character inside the text when
            // the file begins with a line feed.
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
        }
    }
    // A round trip accepts any spelling that the reader can undo, so two lines are compared as
    // text: the quotes that keep the leading space, and the form of the date.
    EXPECT_NE(text.find("[SystemSettings]\r\nExternalAddress=\" 10.0.0.1\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("LastOptimization=2024-02-29 23:59:58\r\n"), std::string::npos);
}

TEST(ServerConfigTest, EachSectionReadsBackWhatItsWriterWroteAndDefaultsWithoutKeys)
{
    TKsTempHome home;
    const std::string file = home.File("config.ini");
    const TKsServerSettings written = UnusualSettings();
    const TKsServerSettings defaults = DefaultSettings(home);
    for (const TSectionCase& c : SectionCases()) {
        // A new INI object for each section leaves the saved file with that section alone, so what
        // the whole reader finds elsewhere must be defaults.
        TKsIniFile ini;
        c.Write(ini, written);
        EXPECT_TRUE(ini.SectionExists(c.Section)) << c.Section;
        ini.SaveToFile(file, kServerConfigFileMode);
        // Each reader sets its own part whole and nothing else; the whole reader finds the
        // section where the section's own reader does.
        TKsServerSettings expected = defaults;
        // For MailSettings this gives port 587 and the other unusual mail values, with the
        // remaining parts at their defaults.
        c.Take(expected, written);
        TKsServerSettings read = defaults;
        ASSERT_TRUE(c.Read(file, read)) << c.Section;
        EXPECT_EQ(read, expected) << c.Section;
        TKsServerSettings whole;
        ASSERT_TRUE(ReadServerConfig(file, whole));
        EXPECT_EQ(whole, expected) << c.Section;

        // No key, with or without the section: every field of the part back to its default.
        for (const std::string& text : {std::string(), Format("[%s]\r\n", c.Section)}) {
            WriteTextFile(file, text);
            expected = written;
            c.Take(expected, defaults);
            // The roles are swapped here: starting from the unusual values, a field that the
            // reader forgets to reset keeps its old value and fails the comparison, and so does a
            // change to another section's part.
            read = written;
            ASSERT_TRUE(c.Read(file, read)) << c.Section;
            EXPECT_EQ(read, expected) << c.Section << " from \"" << text << "\"";
        }
    }
    // The loop above tries the section readers on an empty file; this does the same for the whole
    // reader, which must reset all the parts in one call.
    WriteTextFile(file, "");
    TKsServerSettings whole = written;
    ASSERT_TRUE(ReadServerConfig(file, whole));
    EXPECT_EQ(whole, defaults);
}

// The names and the order of a new file are what files already in use and the console hold.
TEST(ServerConfigTest, NewFileHoldsEveryKeyByItsNameInItsOrder)
{
    TKsTempHome home;
    const std::string file = home.File("config.ini");
    WriteServerConfig(file, TKsServerSettings{});
    // The full text is compared, so a renamed, added or moved key fails here. The log paths of a
    // default record are written empty, although a file that lacks those keys reads as names in
    // the log folder.
    EXPECT_EQ(ReadTextFile(file), "[SystemSettings]\r\n"
                                  "ExternalAddress=127.0.0.1\r\n"
                                  "ExternalName=\r\n"
                                  "ExternalIdentifier=\r\n"
                                  "MaxUsersConnected=15\r\n"
                                  "MaxSessionsPerUser=15\r\n"
                                  "MaxTransactionsPerUsers=10\r\n"
                                  "MaxBlocksSize=10485760\r\n"
                                  "GreetingsFilePath=\r\n"
                                  "Netkey=\r\n"
                                  "KeepEventsDuration=12\r\n"
                                  "ListenPort=1985\r\n"
                                  "ListenIP=0.0.0.0\r\n"
                                  "\r\n"
                                  "[DBAccess]\r\n"
                                  "UserName=SYSDBA\r\n"
                                  "Password=quillnorb\r\n"
                                  "Server=\r\n"
                                  "FilePath=\r\n"
                                  "\r\n"
                                  "[DBOptimization]\r\n"
                                  "LastOptimization=1985-01-29 00:00:00\r\n"
                                  "OptInterval=15\r\n"
                                  "\r\n"
                                  "[MailSettings]\r\n"
                                  "MailSMTPPort=25\r\n"
                                  "MailSMTP=\r\n"
                                  "MailNeedAuthentication=0\r\n"
                                  "MailSMTPUser=\r\n"
                                  "MailSMTPPasswd=\r\n"
                                  "\r\n"
                                  "[RSASettings]\r\n"
                                  "MailAddrTo=\r\n"
                                  "SendDailyLogs=1\r\n"
                                  "SendAlerts=1\r\n"
                                  "MailAddrFrom=\r\n"
                                  "\r\n"
                                  "[ReportsMailSendingSettings]\r\n"
                                  "Method=0\r\n"
                                  "Subject=\r\n"
                                  "FromAddr=\r\n"
                                  "OnlyWithErrors=0\r\n"
                                  "\r\n"
                                  "[NetworkInfos]\r\n"
                                  "Name=\r\n"
                                  "HostedBy=\r\n"
                                  "AdminName=\r\n"
                                  "AdminMail=\r\n"
                                  "\r\n"
                                  "[LogSettings]\r\n"
                                  "FullLog=0\r\n"
                                  "CmdLog=0\r\n"
                                  "LogFilePath=\r\n"
                                  "SysFailureLogFilePath=\r\n"
                                  "LogLevel=2\r\n");
}

TEST(ServerConfigTest, WritingKeepsWhatElseTheFileHoldsInItsOrder)
{
    TKsTempHome home;
    const std::string file = home.File("config.ini");
    // The file starts with bare line feeds, a key in lower case, and a key and a section that the
    // settings do not know. The writer has to cope with each of them.
    WriteTextFile(file, "; written by hand\n[NetworkInfos]\nname=old\nExtra=kept\n\n[Custom]\nA=1\n");
    ::chmod(file.c_str(), 0644);
    TKsServerSettings settings;
    settings.NetworkInfos.Name = "new";
    WriteServerConfig(file, settings);
    EXPECT_EQ(ModeOf(file), 0600u) << "a replacing file is created 0600 too";

    const std::string text = ReadTextFile(file);
    // With position 0, rfind matches only at the very start, so this is a prefix check. The
    // existing key keeps its spelling while its value changes, the section's absent keys follow
    // Extra, and the line ends become CR LF.
    EXPECT_EQ(text.rfind("; written by hand\r\n[NetworkInfos]\r\nname=new\r\nExtra=kept\r\nHostedBy=\r\n", 0), 0u)
        << text;
    // Sections that the file did not have yet come after those it had.
    EXPECT_LT(text.find("[Custom]\r\nA=1\r\n"), text.find("[SystemSettings]"));
    TKsIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile(file));
    EXPECT_EQ(ini.ReadString("Custom", "A", ""), "1");
}

TEST(ServerConfigTest, ValueWithALineBreakIsRefusedAndTheFileKept)
{
    TKsTempHome home;
    const std::string file = home.File("config.ini");
    WriteTextFile(file, "[SystemSettings]\r\nListenPort=2000\r\n");
    TKsServerSettings settings;
    // Written as it stands, this one value would become three lines: the name x, a section header
    // and a key under it.
    settings.NetworkInfos.AdminName = "x\r\n[DBAccess]\r\nPassword=injected";
    EXPECT_THROW(WriteServerConfig(file, settings), EKsException);
    // The refusal has to come before the file is touched: the old port of 2000 is still there,
    // although the record to be written held the default, 1985.
    EXPECT_EQ(ReadTextFile(file), "[SystemSettings]\r\nListenPort=2000\r\n");
}
