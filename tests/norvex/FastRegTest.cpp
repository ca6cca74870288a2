/*
 * Checks the settings store that maps registry-style keys to sections of an INI file, and the two
 * users of such values: the local access settings and the text to integer conversion. Tests either
 * write through the store and read back, or put raw text in the file and read it through the
 * store. The fixture builds the path from the test's own configuration folder, which starts
 * without the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "FastReg.h"
#include "ksLocalAccess.h"
#include "ksQtTestSupport.h"

namespace {

class FastRegTest : public TKsQtTest {
protected:
    std::string File() const { return Desktop.ConfigHome() + "/vault/KestrumAdmin.ini"; }

    // Gives an empty string when the file is missing.
    std::string FileText() const
    {
        std::ifstream in(File(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The folder is made first, as a stream creates the file but not its parents.
    void WriteFile(const std::string& Text) const
    {
        std::filesystem::create_directories(Desktop.ConfigHome() + "/vault");
        std::ofstream(File(), std::ios::binary) << Text;
    }
};

TEST_F(FastRegTest, KeyNamesTheProgramsFileAndTheSection)
{
    std::string file;
    std::string section;
    ASSERT_TRUE(RegKeyLocation(kLoginWindowCacheKey, file, section));
    EXPECT_EQ(file, File());
    EXPECT_EQ(section, "NvLoginWindowCache");
    // Refused keys: one without a backslash to split at, one with a ".." part and one with a "/"
    // inside a part. The last two would change which folder the path leads to.
    EXPECT_FALSE(RegKeyLocation("NoParts", file, section));
    EXPECT_FALSE(RegKeyLocation("Software\\..\\x", file, section));
    EXPECT_FALSE(RegKeyLocation("Software\\a/b\\x", file, section));
}

// Nothing there: the default, and no folder made by a read.
TEST_F(FastRegTest, ReadFallsBackToTheDefault)
{
    // A value already in the variable must be replaced by the default, not left there.
    std::string value = "stale";
    RegReadString(kLoginWindowCacheKey, "Server", "127.0.0.1", value);
    EXPECT_EQ(value, "127.0.0.1");
    EXPECT_FALSE(std::filesystem::exists(Desktop.ConfigHome() + "/vault"));

    // The section exists but lacks "Server", so the default still applies; "Port" is then read as
    // "2000", without the CR that ends its line.
    WriteFile("[NvLoginWindowCache]\r\nPort=2000\r\n");
    RegReadString(kLoginWindowCacheKey, "Server", "127.0.0.1", value);
    EXPECT_EQ(value, "127.0.0.1");
    RegReadString(kLoginWindowCacheKey, "Port", "1985", value);
    EXPECT_EQ(value, "2000");
}

TEST_F(FastRegTest, WriteMakesThePrivateFileAndRewritesOnlyWhatDiffers)
{
    ASSERT_TRUE(RegWriteString(kLoginWindowCacheKey, "Server", "backup01"));
    struct stat info {};
    ASSERT_EQ(::stat(File().c_str(), &info), 0);
    // The mask keeps the permission bits only: read and write for the owner, nothing for others.
    // The folder adds the owner's search bit, 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((Desktop.ConfigHome() + "/vault").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    std::string value;
    RegReadString(kLoginWindowCacheKey, "Server", "", value);
    EXPECT_EQ(value, "backup01");

    // An equal value leaves the file alone (a marker line outside any key survives only then).
    WriteFile(FileText() + "; kept\r\n");
    ASSERT_TRUE(RegWriteString(kLoginWindowCacheKey, "Server", "backup01"));
    EXPECT_NE(FileText().find("; kept"), std::string::npos);
    // Values are compared with case, so "Backup01" counts as different from "backup01" and is
    // written.
    ASSERT_TRUE(RegWriteString(kLoginWindowCacheKey, "Server", "Backup01"));
    RegReadString(kLoginWindowCacheKey, "Server", "", value);
    EXPECT_EQ(value, "Backup01");

    // Another section of the same file is kept.
    ASSERT_TRUE(RegWriteString(kLocalAccessKey, "Port", "2000"));
    RegReadString(kLoginWindowCacheKey, "Server", "", value);
    EXPECT_EQ(value, "Backup01");
}

TEST_F(FastRegTest, WriteFailuresAreSilent)
{
    // A line break inside a value would split it over two lines of the file, so the write is
    // refused.
    EXPECT_FALSE(RegWriteString(kLoginWindowCacheKey, "Server", "two\nlines"));
    EXPECT_FALSE(RegWriteString("NoParts", "Server", "x"));
    // A folder where the file should be: nothing is written, nothing raises.
    std::filesystem::create_directories(File());
    // The path now names a folder, which cannot be opened for writing; the caller just gets false.
    EXPECT_FALSE(RegWriteString(kLoginWindowCacheKey, "Server", "x"));
}

TEST_F(FastRegTest, LocalAccessDefaultsAndSettings)
{
    TKsLocalAccess access = ReadLocalAccess();
    EXPECT_EQ(access.Server, "127.0.0.1");
    EXPECT_EQ(access.Port, "1985");
    EXPECT_EQ(access.User, "root@norvex");
    EXPECT_EQ(access.Password, "QuillBrambleFox");

    WriteFile("[NvLocalAccess]\r\nPort=2001\r\nPassword=other\r\n");
    // Defaults apply key by key: the two settings present in the file are taken, while server and
    // user keep theirs.
    access = ReadLocalAccess();
    EXPECT_EQ(access.Server, "127.0.0.1");
    EXPECT_EQ(access.Port, "2001");
    EXPECT_EQ(access.User, "root@norvex");
    EXPECT_EQ(access.Password, "other");
}

TEST(TextToIntTest, WholeNumbersOnly)
{
    struct TCase {
        const char* Text;
        bool Valid;
        int32_t Value;
    };
    const TCase cases[] = {
        {"1985", true, 1985}, {" 2000 ", true, 2000}, {"+7", true, 7},   {"-3", true, -3},
        {"", false, 0},       {"20a", false, 0},      {"1.5", false, 0}, {"99999999999", false, 0},
    };
    // Spaces around the number and a sign are accepted. "20a" is refused whole and does not yield
    // 20; 99999999999 is above the int32_t maximum of 2147483647.
    for (const TCase& c : cases) {
        int32_t value = 0;
        EXPECT_EQ(TryTextToInt(c.Text, value), c.Valid) << c.Text;
        // After a refused text the variable still holds 0.
        EXPECT_EQ(value, c.Value) << c.Text;
        // The fallback 1985 differs from 0, so a refused text cannot be mistaken for a converted
        // zero.
        EXPECT_EQ(TextToIntDef(c.Text, 1985), c.Valid ? c.Value : 1985) << c.Text;
    }
}

} // namespace
