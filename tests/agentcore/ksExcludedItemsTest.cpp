/*
 * Checks how the sections and values of an exclusion file are shared out over the six lists of
 * TKsExcludedItems, and that a missing file returns false and changes none of the lists checked.
 */
#include "ksExcludedItems.h"

#include <gtest/gtest.h>

#include "ksKernelTestSupport.h"
#include "ksProfileHelpers.h"

using TList = std::vector<std::string>;

TEST_F(KernelTest, ExcludedItemsGoToTheListTheirValueSelects)
{
    // A non-zero number (1, 2) excludes; 0 and the unreadable "abc" both go to the other list.
    // "/srv/x" and "/Srv/X" stay two entries.
    WriteTextFile(GetEtcDir() + "/excludedfiles.ksconf", "[Folders]\n/srv/x=1\n/data=0\n/y=abc\n/Srv/X=0\n"
                                                         "[Files]\n*.tmp=1\n*.doc=2\n[Junctions]\n/mnt/link=0\n");
    TKsExcludedItems items;
    // An entry present beforehand shows that reading appends.
    items.ExcludedFiles = {"kept"};
    ASSERT_TRUE(ReadExcludedItemsFile(items));
    EXPECT_EQ(items.ExcludedFolders, TList({"/srv/x"}));
    EXPECT_EQ(items.OtherFolders, TList({"/data", "/y", "/Srv/X"}));
    EXPECT_EQ(items.ExcludedFiles, TList({"kept", "*.tmp", "*.doc"}));
    EXPECT_EQ(items.OtherFiles, TList());
    EXPECT_EQ(items.ExcludedJunctions, TList());
    EXPECT_EQ(items.OtherJunctions, TList({"/mnt/link"}));
}

TEST_F(KernelTest, NoExcludedItemsFileLeavesTheLists)
{
    TKsExcludedItems items;
    items.OtherFolders = {"kept"};
    EXPECT_FALSE(ReadExcludedItemsFile(items));
    EXPECT_EQ(items.OtherFolders, TList({"kept"}));
    EXPECT_TRUE(items.ExcludedFolders.empty());
}
