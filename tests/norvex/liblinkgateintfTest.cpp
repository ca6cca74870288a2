#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ksBrowseRecords.h"
#include "ksNorvexTestSupport.h"
#include "ksScriptedPeer.h"
#include "liblinkgateintf.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

TKsGroupStruct MakeGroup(int64_t GroupID, const std::string& Name)
{
    TKsGroupStruct group{};
    group.GroupID = GroupID;
    std::strncpy(group.GroupDomain, Name.c_str(), sizeof(group.GroupDomain) - 1);
    return group;
}

std::vector<std::string> GroupNames(const TKsGroupStructs& Groups)
{
    std::vector<std::string> names;
    for (const TKsGroupStruct& group : Groups) {
        names.emplace_back(group.GroupDomain);
    }
    return names;
}

struct TSortCase {
    std::vector<std::string> Given;
    std::vector<std::string> Expected;
};

// French order with case ignored; the keys are read up to their first NUL.
TEST(ListWrappersTest, SortIgnoresCaseAndFollowsFrenchOrder)
{
    const TSortCase cases[] = {
        {{"beta", "Alpha"}, {"Alpha", "beta"}},
        {{"zulu"}, {"zulu"}},
        {{}, {}},
        {{"b", "C", "a", "D"}, {"a", "b", "C", "D"}},
        {{"\xC9mile", "eric", "Denis", "fabien"}, {"Denis", "\xC9mile", "eric", "fabien"}},
        // A UTF-8 name sorts by its letters, among names of either encoding.
        {{"\xC3\x89mile", "Alain", "eric", "Zo\xC3\xA9", "Denis", "\xC9lodie"},
         {"Alain", "Denis", "\xC9lodie", "\xC3\x89mile", "eric", "Zo\xC3\xA9"}},
    };
    for (const TSortCase& c : cases) {
        TKsGroupStructs groups;
        int64_t id = 1;
        for (const std::string& name : c.Given) {
            groups.push_back(MakeGroup(id++, name));
        }
        SortGroupStructs(groups);
        EXPECT_EQ(GroupNames(groups), c.Expected);
    }
}

// A long list in no order comes out whole, each record with its own fields, in the order of
// its names: the records move in place along the cycles of the sorted order.
TEST(ListWrappersTest, LongListsKeepEveryRecordWhole)
{
    TKsGroupStructs groups;
    for (int64_t id = 0; id < 500; ++id) {
        // 0, 7, 14, ... modulo 500: one long cycle and names that are not in id order.
        const int64_t rank = id * 7 % 500;
        char name[16];
        std::snprintf(name, sizeof name, "g%03d", static_cast<int>(rank));
        groups.push_back(MakeGroup(1000 + rank, name));
        groups.back().DefaultStorageAccount = 2000 + rank;
    }
    SortGroupStructs(groups);
    ASSERT_EQ(groups.size(), 500u);
    for (size_t i = 0; i < groups.size(); ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "g%03d", static_cast<int>(i));
        EXPECT_STREQ(groups[i].GroupDomain, name);
        EXPECT_EQ(+groups[i].GroupID, 1000 + static_cast<int64_t>(i));
        EXPECT_EQ(+groups[i].DefaultStorageAccount, 2000 + static_cast<int64_t>(i));
    }
}

// A list long enough to have its collation keys made by several threads sorts as a short one
// does: by name, case ignored, across the slices' bounds.
TEST(ListWrappersTest, ListsWhoseKeysAreMadeBySeveralThreadsSortWhole)
{
    constexpr int64_t kCount = 45000; // the keys of 4 slices
    TKsBackupFileStructs files(kCount);
    for (int64_t id = 0; id < kCount; ++id) {
        const int64_t rank = id * 7 % kCount;
        std::snprintf(files[static_cast<size_t>(id)].FilePath, sizeof files[0].FilePath, "%s%05d\\x.txt",
                      rank % 2 == 0 ? "dir" : "DIR", static_cast<int>(rank));
        files[static_cast<size_t>(id)].FileID = 1000 + rank;
    }
    SortBackupFileStructs(files);
    ASSERT_EQ(files.size(), static_cast<size_t>(kCount));
    for (int64_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(+files[static_cast<size_t>(i)].FileID, 1000 + i) << i;
    }
    EXPECT_STREQ(files[1].FilePath, "DIR00001\\x.txt");
}

TEST(ListWrappersTest, UsersSortByLoginName)
{
    TKsUserStructs users{MakeUser(1, "z", "A"), MakeUser(2, "b", "A"), MakeUser(3, "A", "B")};
    SortUserStructs(users);
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(+users[0].UserID, 3);
    EXPECT_EQ(+users[1].UserID, 2);
    EXPECT_EQ(+users[2].UserID, 1);
}

TEST(ListWrappersTest, BuildBackupFileItemsAppendsOneOwnedCopyPerFile)
{
    TKsBackupFileStructs files(2);
    files[0].FileID = 7;
    std::strcpy(files[0].FilePath, "docs/a.txt");
    files[1].FileID = -1;
    std::strcpy(files[1].FilePath, "docs/b.txt");
    TKsPathList list;
    list.push_back({"existing", nullptr});
    BuildBackupFileItems(files, list);
    files[0].FileID = 99; // the items hold copies

    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Text, "existing");
    EXPECT_EQ(list[1].Text, "7");
    EXPECT_EQ(list[2].Text, "-1");
    ASSERT_TRUE(list[1].Object && list[2].Object);
    EXPECT_NE(list[1].Object.get(), list[2].Object.get());
    EXPECT_EQ(+list[1].Object->File().FileID, 7);
    EXPECT_STREQ(list[2].Object->File().FilePath, "docs/b.txt");
}

// A root's stored files reach the caller's list from every packet of the reply, each file
// whole; the list a refused request leaves is empty, whatever it held.
TEST(ListWrappersTest, RootFilesArriveWholeFromEveryPacket)
{
    TKsBackupFileStructs sent(250);
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = {};
        sent[i].FileID = 1000 + static_cast<int64_t>(i);
        sent[i].RootID = 7;
        // Named in sending order, so that the wrapper's sort keeps it.
        const std::string number = std::to_string(i);
        CopyToCharArray(sent[i].FilePath, "dossier\\f" + std::string(5 - number.size(), '0') + number + ".txt");
        sent[i].FVP = i % 2 == 0;
        sent[i].EAD = i % 3 == 0;
    }
    TKsPeerReply packets;
    WriteInPackets(sent.size(), 100, [&](size_t First, size_t Count, bool Last) {
        TKsMessage message;
        TKsStackBase::AddInt64Property(message, "PacketCount", static_cast<int64_t>(Count));
        TKsStackBase::AddBoolProperty(message, "LastPacket", Last);
        for (size_t k = 0; k < Count; ++k) {
            EncodeRecord(TKsGatewayStack::BackupFileFields(), sent[First + k], message, static_cast<int32_t>(k));
        }
        packets.Bytes +=
            TKsPeerReply::Response(std::vector<TKsMessagePart>(message.Parts.begin(), message.Parts.end())).Bytes;
    });
    std::atomic<int> served{0};
    TKsScriptedPeer peer(
        [&](const TKsPeerRequest&) { return served++ == 0 ? packets : TKsPeerReply::Error(506, "Access denied."); });
    TKsConnectionSettings settings{};
    CopyToCharArray(settings.Host, "127.0.0.1");
    settings.Port = peer.Port();

    TKsBackupFileStructs files(3);
    ASSERT_EQ(LoadRootFiles(settings, files, false, 9, 7, 0, true), 250);
    ASSERT_EQ(files.size(), sent.size());
    EXPECT_EQ(std::memcmp(files.data(), sent.data(), sent.size() * sizeof(TKsBackupFileStruct)), 0);
    EXPECT_EQ(LoadRootFiles(settings, files, false, 9, 7, 0, true), 0);
    EXPECT_TRUE(files.empty());
}

// A server that cannot be reached (result 1000) gives what an empty answer gives: nothing,
// and whatever the array held before is gone.
TEST(ListWrappersTest, UnreachableServerGivesEmptyLists)
{
    const TKsConnectionSettings settings = ClosedPortSettings();
    TKsGroupStructs groups{MakeGroup(1, "old")};
    EXPECT_EQ(LoadGroups(settings, groups, 1), 0);
    EXPECT_TRUE(groups.empty());
    TKsUserStructs users{MakeUser(1, "old", "")};
    EXPECT_EQ(LoadAllUsers(settings, users, 1), 0);
    EXPECT_TRUE(users.empty());
    TKsBackupStructs backups(3);
    EXPECT_EQ(LoadBackupsOfUser(settings, backups, 1, 1), 0);
    EXPECT_TRUE(backups.empty());
    TKsBackupFileStructs files(1);
    EXPECT_EQ(LoadRootFiles(settings, files, true, 1, 1, 25569.0, false), 0);
    EXPECT_TRUE(files.empty());
    TKsUnavailableStoredVersionStructs unavailable(1);
    EXPECT_FALSE(CheckBackupFiles(settings, unavailable, 1, 1));
    EXPECT_TRUE(unavailable.empty());
}

} // namespace
