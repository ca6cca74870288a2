/*
 * Checks the profile helpers against the real file system and environment: where the etc folder is
 * made, what happens when no profile folder can be found, how %NAME% variables are expanded and
 * how text is cut into a list. The folder and variable tests run on the KernelTest fixture, whose
 * ConfigHome() is the root of the expected path; splitting needs no fixture.
 */
#include "ksProfileHelpers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksKernelTestSupport.h"

TEST_F(KernelTest, EtcDirIsMadeInTheProfileFolder)
{
    const std::string etc = GetEtcDir();
    EXPECT_EQ(etc, ConfigHome() + "/vault/etc");
    struct stat status {};
    ASSERT_EQ(::stat(etc.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask drops the file type bits, leaving the permissions: full access for the owner, none
    // for others.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_FALSE(GetBinDir().empty());
}

TEST_F(KernelTest, EtcDirWithoutAProfileFolderRaises)
{
    // HOME is the customary fallback for XDG_CONFIG_HOME, so both have to be unset.
    TKsScopedEnvironment config("XDG_CONFIG_HOME", std::nullopt);
    TKsScopedEnvironment home("HOME", std::nullopt);
    try {
        GetEtcDir();
        ADD_FAILURE() << "no profile folder, yet a folder came back";
    } catch (const EKsException& e) {
        EXPECT_STREQ(e.what(), "ksbGetEtcDir:Cannot find requested folder.");
    }
}

TEST_F(KernelTest, ExpandTextReplacesVariablesOrLeavesTheText)
{
    TKsScopedEnvironment variable("KSB_TEST_FOLDER", std::string("/srv/data"));
    const std::string longPlain(3000, 'a');
    // Replacing the 17 characters of the variable by the 9 of its value would give 2109
    // characters.
    const std::string longExpanded = "%KSB_TEST_FOLDER%" + std::string(2100, 'b');
    struct Case {
        std::string Text;
        std::string Expected;
    };
    const Case cases[] = {
        {"%KSB_TEST_FOLDER%/*.tmp", "/srv/data/*.tmp"},
        {"*.tmp", "*.tmp"},
        {"100%", "100%"},
        {longPlain, longPlain},       // no "%": unchanged however long
        {longExpanded, longExpanded}, // too long once expanded: unchanged
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExpandText(c.Text), c.Expected) << c.Text.substr(0, 40);
    }
}

TEST(ProfileHelpersText, SplitToListKeepsQuotedPartsWhole)
{
    struct Case {
        const char* Text;
        char Separator;
        std::vector<std::string> Pieces;
    };
    // Leading spaces go but trailing ones stay, empty pieces vanish, quotes are kept, and a line
    // break separates too.
    const Case cases[] = {
        {"a;b;c", ';', {"a", "b", "c"}},
        {"  a;  b ;c", ';', {"a", "b ", "c"}},
        {"a;;b;", ';', {"a", "b"}},
        {"\"x;y\";z", ';', {"\"x;y\"", "z"}},
        {"one,'two, three',four", ',', {"one", "'two, three'", "four"}},
        {"a\nb", ';', {"a", "b"}},
        {"", ';', {}},
    };
    for (const Case& c : cases) {
        // The list starts filled to show that pieces are appended.
        std::vector<std::string> list{"kept"};
        SplitToList(c.Text, c.Separator, list);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.Pieces.begin(), c.Pieces.end());
        EXPECT_EQ(list, expected) << c.Text;
    }
}
