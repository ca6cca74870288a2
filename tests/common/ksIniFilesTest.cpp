/*
 * Checks the reading, changing and saving of ini files. Most tests parse a literal text through
 * IniOf and look only at values or at the text produced, while the saving tests work on real files
 * in a temporary folder. Reads never fail on bad content but return the caller's default, whereas
 * writes throw on names or values that would not read back as given. A change stays in memory
 * until SaveToFile is called.
 */
#include "ksIniFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksTempFolder.h"

namespace {

TKsIniFile IniOf(const std::string& Text)
{
    TKsIniFile ini;
    ini.SetText(Text);
    return ini;
}

} // namespace

TEST(IniFileTest, ReadsStringsByTheFileRules)
{
    struct Case {
        const char* Text;
        const char* Expected;
    };
    // Blanks around a value are trimmed first, then one enclosing pair of quotes is removed, so
    // blanks inside quotes stay and ""twice"" keeps its inner pair. A lone or unclosed quote is
    // ordinary text. The key ends at the first "=", so "a=b" is a whole value. With duplicates the
    // first key and the first section win, even when that first section is empty.
    const Case cases[] = {
        {"[S]\r\nKey=plain\r\n", "plain"},
        {"[S]\nKey=ab ;cd\n", "ab ;cd"},
        {"[S]\r\nKey=\"in quotes\"\r\n", "in quotes"},
        {"[S]\r\nKey=\" blanks kept \"\r\n", " blanks kept "},
        {"[S]\r\nKey=\"\"\r\n", ""},
        {"[S]\r\nKey=\"\r\n", "\""},
        {"[S]\r\nKey=\"open\r\n", "\"open"},
        {"[S]\r\nKey=\"\"twice\"\"\r\n", "\"twice\""},
        {"[S]\r\nKey=   trimmed\t \r\n", "trimmed"},
        {"[S]\r\n  Key  =  spaced  \r\n", "spaced"},
        {"[S]\r\nKey=a=b\r\n", "a=b"},
        {"[S]\r\nKey=\r\n", ""},
        {"[s]\r\nkEY=other case\r\n", "other case"},
        {"  [ S ]  \r\nKey=blanks around the name\r\n", "blanks around the name"},
        {"[S]\r\nKey=first\r\nKey=second\r\n", "first"},
        {"[S]\r\nKey=first section\r\n[Other]\r\n[S]\r\nKey=second section\r\n", "first section"},
        {"[S]\r\n[S]\r\nKey=in the ignored second section\r\n", "default"},
        {"[S]\r\n;Key=commented\r\n", "default"},
        {"Key=before any section\r\n[S]\r\n", "default"},
        {"[S]\r\nKey\r\n", "default"},
        {"[S]\r\n=no key\r\n", "default"},
        {"[Other]\r\nKey=elsewhere\r\n", "default"},
        {"[S]\rKey=old Mac line ends\r", "old Mac line ends"},
        {"[S]\r\nKey=last line without end", "last line without end"},
        {"", "default"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IniOf(c.Text).ReadString("S", "Key", "default"), c.Expected) << c.Text;
    }
}

TEST(IniFileTest, ReadsIntegersAndBooleans)
{
    struct Case {
        const char* Value;
        int32_t Integer; // with default 7
        bool Boolean;    // with default true
    };
    // The whole value must be a number: "12abc" and 99999999999, too large for 32 bits, both give
    // the default 7. The prefixes 0x and $ mean hexadecimal, so $1F is 16 + 15 = 31. Quotes come
    // off before the conversion, so "0" in quotes is 0. A boolean is true for a number other than
    // 0.
    const Case cases[] = {
        {"42", 42, true},   {" -5 ", -5, true},       {"0", 0, false},  {"0x10", 16, true},
        {"$1F", 31, true},  {"0x0", 0, false},        {"abc", 7, true}, {"yes", 7, true},
        {"12abc", 7, true}, {"99999999999", 7, true}, {"", 7, true},    {"\"0\"", 0, false},
    };
    for (const Case& c : cases) {
        const TKsIniFile ini = IniOf(std::string("[S]\r\nKey=") + c.Value + "\r\n");
        EXPECT_EQ(ini.ReadInteger("S", "Key", 7), c.Integer) << c.Value;
        EXPECT_EQ(ini.ReadBool("S", "Key", true), c.Boolean) << c.Value;
    }
    // With the default true above, "yes" could seem to be understood; the default false shows that
    // it is not.
    EXPECT_FALSE(IniOf("[S]\r\nKey=yes\r\n").ReadBool("S", "Key", false));
    EXPECT_EQ(IniOf("").ReadInteger("S", "Key", -3), -3);
}

TEST(IniFileTest, ReadsDateTimes)
{
    const TDateTime fallback = 1.5;
    struct Case {
        const char* Value;
        TKsDateTimeParts Expected; // Year 0: the default
    };
    // Two orders are read, year-month-day and day/month/year, so 05/03/2024 is 5 March. The time
    // and its seconds may be left out. A date that does not exist, such as 29/02/2023, an hour of
    // 24, a "T" separator or trailing text gives the default and is not adjusted.
    const Case cases[] = {
        {"2024-03-05 10:20:30", {2024, 3, 5, 10, 20, 30, 0}},
        {"2024-03-05", {2024, 3, 5, 0, 0, 0, 0}},
        {"2024-3-5 7:05", {2024, 3, 5, 7, 5, 0, 0}},
        {"05/03/2024 10:20:30", {2024, 3, 5, 10, 20, 30, 0}},
        {"29/02/2024", {2024, 2, 29, 0, 0, 0, 0}},
        {"29/02/2023", {0, 0, 0, 0, 0, 0, 0}},
        {"2024-02-30", {0, 0, 0, 0, 0, 0, 0}},
        {"2024-03-05 24:00", {0, 0, 0, 0, 0, 0, 0}},
        {"2024-03-05T10:20", {0, 0, 0, 0, 0, 0, 0}},
        {"2024-03-05 10:20 x", {0, 0, 0, 0, 0, 0, 0}},
        {"yesterday", {0, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const TKsIniFile ini = IniOf(std::string("[S]\r\nKey=") + c.Value + "\r\n");
        // Year 0 is only the table's mark for the default and must not reach EncodeDateTime.
        const TDateTime expected = c.Expected.Year == 0 ? fallback : EncodeDateTime(c.Expected);
        EXPECT_DOUBLE_EQ(ini.ReadDateTime("S", "Key", fallback), expected) << c.Value;
    }
}

TEST(IniFileTest, WritingKeepsOrderAndUsesCrLf)
{
    TKsIniFile ini = IniOf("; comment\n[First]\nA=1\nb=2\n\n[Second]\nC=3\n");
    // Section and key are found whatever their case, and the line keeps the spelling of the file:
    // "b=2" becomes "b=two".
    ini.WriteString("first", "B", "two");
    ini.WriteString("First", "New", "n");
    ini.WriteInteger("Third", "D", 4);
    ini.WriteBool("Second", "E", true);
    // The new key follows the last key of its section, ahead of the blank line, and a new section
    // goes to the end after a blank line of its own. The LF ends of the input come out as CR LF.
    EXPECT_EQ(ini.Text(), "; comment\r\n[First]\r\nA=1\r\nb=two\r\nNew=n\r\n\r\n[Second]\r\nC=3\r\nE=1\r\n"
                          "\r\n[Third]\r\nD=4\r\n");
}

TEST(IniFileTest, WrittenValuesReadBackUnchanged)
{
    const std::string values[] = {
        "plain", "", " leading", "trailing\t", "\"quoted\"", "\"", "a=b", "ab ;cd", "[not a section]", "\xE9t\xE9",
    };
    TKsIniFile ini;
    for (const std::string& value : values) {
        ini.WriteString("S", "Key", value);
        // Parsing the text afresh proves that blanks and quotes at the ends were protected in the
        // file, not just remembered in memory. The empty value must come back as "" and not as the
        // default.
        TKsIniFile copy = IniOf(ini.Text());
        EXPECT_EQ(copy.ReadString("S", "Key", "default"), value) << value;
    }
}

TEST(IniFileTest, WritingRefusesTextsThatWouldChangeTheFile)
{
    TKsIniFile ini = IniOf("[S]\r\nKey=kept\r\n");
    const std::string before = ini.Text();
    // A line break in a value would start new lines, here a whole extra section.
    EXPECT_THROW(ini.WriteString("S", "Key", "x\r\n[DBAccess]\r\nPassword=y"), EKsException);
    EXPECT_THROW(ini.WriteString("S", "Key", "x\ny"), EKsException);
    // Each of these names would be read back differently: "=" ends the key early, ";" makes a
    // comment, and a leading blank is trimmed away.
    EXPECT_THROW(ini.WriteString("S", "K=ey", "x"), EKsException);
    EXPECT_THROW(ini.WriteString("S", "", "x"), EKsException);
    EXPECT_THROW(ini.WriteString("S", ";Key", "x"), EKsException);
    EXPECT_THROW(ini.WriteString("S", " Key", "x"), EKsException);
    EXPECT_THROW(ini.WriteString("S]", "Key", "x"), EKsException);
    EXPECT_THROW(ini.WriteString("", "Key", "x"), EKsException);
    // A refused write must change nothing, so the check has to come before the edit.
    EXPECT_EQ(ini.Text(), before);
}

TEST(IniFileTest, SavesAsAWholeWithTheGivenMode)
{
    TKsTempFolder folder;
    const std::string path = folder.File("settings.ini");
    WriteTextFile(path, "[S]\r\nKey=old\r\n");
    ::chmod(path.c_str(), 0644);
    TKsIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile(path));
    ini.WriteString("S", "Key", "new");
    // The file had mode 0644; the mode passed here replaces it.
    ini.SaveToFile(path, 0600);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadTextFile(path), "[S]\r\nKey=new\r\n");

    EXPECT_FALSE(ini.LoadFromFile(folder.File("missing.ini")));
    EXPECT_FALSE(ini.SectionExists("S")) << "a failed load leaves the content empty";
    // Saving does not create missing folders.
    EXPECT_THROW(ini.SaveToFile(folder.File("no/such/folder.ini"), 0600), EKsException);
}

TEST(IniFileTest, AReplacedFileKeepsItsOwnerAndGroup)
{
    // A configuration edited by root must stay the server account's; the tests run as root,
    // which may give any owner.
    if (::geteuid() != 0) {
        // The skip returns from the test, so the chown below is not tried without the rights for
        // it.
        GTEST_SKIP() << "only root may give a file to another account";
    }
    TKsTempFolder folder;
    const std::string path = folder.File("vaultd.ini");
    WriteTextFile(path, "[DBAccess]\r\nPassword=old\r\n");
    // Numeric ids need no matching account on the machine.
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    TKsIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile(path));
    ini.WriteString("DBAccess", "Password", "new");
    ini.SaveToFile(path, 0600);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the mode is the one asked for, not the old one";

    // A new file is the writer's.
    const std::string created = folder.File("new.ini");
    ini.SaveToFile(created, 0600);
    ASSERT_EQ(::stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST(IniFileTest, SectionValuesListEveryKeyAsWritten)
{
    const TKsIniFile ini = IniOf("[Folders]\n; a comment\n/srv/x = 1\nnot a key\n/Srv/X=\"0\"\n/srv/x=2\n"
                                 "[folders]\nlater=1\n[Other]\na=1\n");
    using TValues = std::vector<std::pair<std::string, std::string>>;
    // Duplicates and differing case are kept in file order, unlike a read of one key. Comments,
    // lines without "=" and the second [folders] section are left out.
    EXPECT_EQ(ini.ReadSectionValues("FOLDERS"), TValues({{"/srv/x", "1"}, {"/Srv/X", "0"}, {"/srv/x", "2"}}));
    EXPECT_EQ(ini.ReadSectionValues("Missing"), TValues());
}
