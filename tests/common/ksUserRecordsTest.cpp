/*
 * Checks how user, group, association, quota and time range records travel as text messages
 * between the two ends of a socket pair. Requests are written raw on the client end and decoded on
 * the server end; replies go the other way and are either decoded again or compared byte for byte
 * where key order and number format matter. One thread plays both ends, so a message has to be
 * written before it is read. Several messages share one pair, so a reader must consume its own
 * message completely, even when it raises for a missing key.
 */
#include "ksUserRecords.h"

#include <functional>

#include <gtest/gtest.h>

#include "ksCodecTestSupport.h"
#include "ksSocketPair.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

using TParts = std::vector<TKsMessagePart>;

// The record starts zeroed and gets values that betray a wrong width or sign on the wire: the two
// size quotas, 2^33 and 2^34, do not fit in 32 bits, and GroupID is negative. The caller picks the
// ID, so records of a list can be told apart.
TKsUserStruct SampleUser(int64_t ID)
{
    TKsUserStruct user{};
    user.UserID = ID;
    CopyToCharArray(user.UserName, "jdupont");
    CopyToCharArray(user.UserFullName, "Jean Dupont");
    CopyToCharArray(user.PasswordHash, "0123456789ABCDEF");
    CopyToCharArray(user.LastIP, "192.168.1.20");
    user.ServerPort = 1986;
    user.Rights = 0x23;
    user.GroupID = -2;
    CopyToCharArray(user.GroupDomain, "office");
    user.VQSoft = 100;
    user.VQHard = 200;
    user.SQSoft = int64_t{1} << 33;
    user.SQHard = int64_t{1} << 34;
    user.GraceStartDate = 1700000000;
    user.GraceTime = 86400;
    user.Connected = true;
    return user;
}

// The order is the one EncodeUserStruct writes, as the round-trip test compares the names in
// sequence; a new field must be added here at the same place. UserName is longer than its field on
// purpose, to show how the reader cuts it.
const TParts kUserParts = {
    {"UserID", "1"},         {"UserName", std::string(40, 'u')},
    {"UserFullName", "J D"}, {"PasswordHash", "H"},
    {"LastIP", "1.2.3.4"},   {"ServerPort", "1"},
    {"GroupDomain", "g"},    {"Rights", "1"},
    {"GroupID", "1"},        {"VQSoft", "1"},
    {"SQSoft", "1"},         {"VQHard", "1"},
    {"SQHard", "1"},         {"GraceStartDate", "1"},
    {"GraceTime", "1"},      {"Connected", "1"},
};

// Removes the parts of that name and keeps the order of the rest. The loops over missing keys use
// it to build requests that lack exactly one key.
TParts Without(const TParts& Parts, const std::string& Key)
{
    TParts result;
    for (const TKsMessagePart& part : Parts) {
        if (part.Name != Key) {
            result.push_back(part);
        }
    }
    return result;
}

} // namespace

TEST(UserRecordsTest, UserRecordKeyOrderAndRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();
    const TKsUserStruct user = SampleUser(int64_t{1} << 40);
    TKsMessage message;
    // With the index -1 the keys come out bare, without the [0] style suffix that list messages
    // carry.
    TKsGatewayStack::EncodeUserStruct(user, message, -1);
    std::vector<std::string> keys;
    for (const TKsMessagePart& part : kUserParts) {
        keys.push_back(part.Name);
    }
    EXPECT_EQ(PartNames(message), keys);

    // SampleUser is given 2^40 as its ID here, so a cut to 32 bits would read back as 0.
    TKsGatewayStack::WriteGetUserInfosResponse(*pair.Server, user);
    TKsUserStruct read{};
    TKsGatewayStack::ReadGetUserInfosResponse(*pair.Client, read);
    EXPECT_EQ(+read.UserID, +user.UserID);
    EXPECT_STREQ(read.UserName, "jdupont");
    EXPECT_STREQ(read.UserFullName, "Jean Dupont");
    EXPECT_STREQ(read.PasswordHash, "0123456789ABCDEF");
    EXPECT_STREQ(read.LastIP, "192.168.1.20");
    EXPECT_EQ(+read.ServerPort, 1986);
    EXPECT_EQ(+read.Rights, 0x23);
    EXPECT_EQ(+read.GroupID, -2);
    EXPECT_STREQ(read.GroupDomain, "office");
    EXPECT_EQ(+read.VQSoft, 100);
    EXPECT_EQ(+read.VQHard, 200);
    EXPECT_EQ(+read.SQSoft, int64_t{1} << 33);
    EXPECT_EQ(+read.SQHard, int64_t{1} << 34);
    EXPECT_EQ(+read.GraceStartDate, 1700000000);
    EXPECT_EQ(+read.GraceTime, 86400);
    EXPECT_TRUE(read.Connected);

    // The second record is the one checked: it shows that the reader moves on to the next index
    // and does not repeat the first entry.
    const TKsUserStructs users = {SampleUser(1), SampleUser(2)};
    TKsAdminStack::WriteGetUsersListResponse(*pair.Server, users);
    TKsUserStructs readUsers;
    TKsAdminStack::ReadGetUsersListResponse(*pair.Client, readUsers);
    ASSERT_EQ(readUsers.size(), 2u);
    EXPECT_EQ(+readUsers[1].UserID, 2);
    EXPECT_STREQ(readUsers[1].UserFullName, "Jean Dupont");
}

TEST(UserRecordsTest, UserRecordDefaultsRequiredKeysAndTruncation)
{
    TKsSocketPair pair = MakeSocketPair();
    // Each pass leaves out one key. A missing key raises, with the exception of Connected, which
    // the reader takes as false; that last pass therefore also checks the decoded values.
    for (const TKsMessagePart& missing : kUserParts) {
        WriteQueryParts(*pair.Client, "UpdateUser", Without(kUserParts, missing.Name));
        // The command line must be taken off the socket first, as the request readers start at the
        // parts that follow it.
        ReadQueryLine(*pair.Server);
        TKsUserStruct read{};
        // Set to true beforehand, so that false afterwards proves the reader wrote the default and
        // did not just leave the field alone.
        read.Connected = true;
        if (missing.Name != "Connected") {
            EXPECT_THROW(TKsGatewayStack::ReadUpdateUserRequest(*pair.Server, read), EKsPropertyNotExists)
                << missing.Name;
            continue;
        }
        TKsGatewayStack::ReadUpdateUserRequest(*pair.Server, read);
        EXPECT_FALSE(read.Connected);
        // The 40 characters sent are cut to 31 without an error.
        EXPECT_EQ(std::string(read.UserName), std::string(31, 'u'));
        EXPECT_STREQ(read.UserFullName, "J D");
    }
    TKsGatewayStack::WriteUpdateUserResponse(*pair.Server, int64_t{1} << 33, true);
    // 2^33 is written in full as 8589934592 and true as 1.
    const std::string expected = "<Response>\nUserID:8589934592\nUpdateAfterUserDisconnects:1\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}

TEST(UserRecordsTest, GroupsAndAssociations)
{
    TKsSocketPair pair = MakeSocketPair();
    // The two texts start empty because they are character arrays, filled by the copies below. The
    // last two values are a number beyond 32 bits, 2^35, and a negative mask.
    TKsGroupStruct group{7, "", "", int64_t{1} << 35, -1};
    CopyToCharArray(group.Description, "The office");
    CopyToCharArray(group.GroupDomain, "office");
    TKsAdminStack::WriteGetGroupInfosResponse(*pair.Server, group);
    // A value with a space in it is written in quotes, as Description shows, while office stays
    // bare. The -1 of the mask keeps its sign.
    const std::string expected = "<Response>\nGroupID:7\nGroupDomain:office\nDescription:\"The office\"\n"
                                 "DefaultStorageAccount:34359738368\nDefaultUserMask:-1\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
    TKsAdminStack::WriteGetGroupsListResponse(*pair.Server, {group, group});
    TKsGroupStructs groups;
    TKsAdminStack::ReadGetGroupsListResponse(*pair.Client, groups);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_STREQ(groups[1].Description, "The office");
    EXPECT_EQ(+groups[1].DefaultStorageAccount, int64_t{1} << 35);
    EXPECT_EQ(groups[1].DefaultUserMask, -1);

    // The two long texts go past their fields: 40 characters of GroupDomain come back as 31, and
    // 200 of Description as 127.
    const TParts groupParts = {{"GroupID", "1"},
                               {"GroupDomain", std::string(40, 'g')},
                               {"Description", std::string(200, 'd')},
                               {"DefaultStorageAccount", "2"},
                               {"DefaultUserMask", "3"}};
    WriteQueryParts(*pair.Client, "UpdateGroup", groupParts);
    ReadQueryLine(*pair.Server);
    TKsGroupStruct readGroup{};
    TKsAdminStack::ReadUpdateGroupRequest(*pair.Server, readGroup);
    EXPECT_EQ(std::string(readGroup.GroupDomain), std::string(31, 'g'));
    EXPECT_EQ(std::string(readGroup.Description), std::string(127, 'd'));
    // A group has no optional key: leaving out any of the five raises. readGroup is reused, since
    // its content does not matter once the reader has raised.
    for (const TKsMessagePart& missing : groupParts) {
        WriteQueryParts(*pair.Client, "UpdateGroup", Without(groupParts, missing.Name));
        ReadQueryLine(*pair.Server);
        EXPECT_THROW(TKsAdminStack::ReadUpdateGroupRequest(*pair.Server, readGroup), EKsPropertyNotExists);
    }

    // CanClear differs from the flags on both sides of it, so swapping it with either one would
    // fail the checks below.
    const TKsUserBackupAssociationStruct association{1, 2, int64_t{1} << 33, true, false, true};
    TKsAdminStack::WriteGetBackupUsersAssociatedResponse(*pair.Server, {association});
    TKsUsersBackupsAssociations associations;
    TKsAdminStack::ReadGetBackupUsersAssociatedResponse(*pair.Client, associations);
    ASSERT_EQ(associations.size(), 1u);
    EXPECT_EQ(+associations[0].BackupID, int64_t{1} << 33);
    EXPECT_TRUE(associations[0].CanBackup);
    EXPECT_FALSE(associations[0].CanClear);
    EXPECT_TRUE(associations[0].CanRestore);
    const TParts associationParts = {{"ID", "1"},        {"UserID", "2"},   {"BackupID", "3"},
                                     {"CanBackup", "1"}, {"CanClear", "1"}, {"CanRestore", "0"}};
    // Here too each key is required, the three flags included; a missing flag is not read as
    // false, unlike Connected in a user record.
    for (const TKsMessagePart& missing : associationParts) {
        WriteQueryParts(*pair.Client, "UpdateUserBackupAssociation", Without(associationParts, missing.Name));
        ReadQueryLine(*pair.Server);
        TKsUserBackupAssociationStruct read{};
        EXPECT_THROW(TKsAdminStack::ReadUpdateUserBackupAssociationRequest(*pair.Server, read), EKsPropertyNotExists);
    }
}

TEST(UserRecordsTest, QuotasAndTimeRanges)
{
    TKsSocketPair pair = MakeSocketPair();
    // The values are given in the order of the struct, where GraceTime comes before
    // GraceStartDate. The wire has them the other way round, so 5 and 6 appear as GraceStartDate:6
    // and then GraceTime:5.
    const TKsUserQuotasStruct quotas{1, 2, int64_t{1} << 40, 4, 5, 6, true, 7, 8};
    TKsGatewayStack::WriteGetUserQuotasResponse(*pair.Server, quotas);
    const std::string expected = "<Response>\nVersionCountSoftLimit:1\nVersionCountHardLimit:2\n"
                                 "SizeSoftLimit:1099511627776\nSizeHardLimit:4\nGraceStartDate:6\nGraceTime:5\n"
                                 "QuotasExceeded:1\nCountVersions:7\nCountSize:8\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
    // The reply is written a second time because ReadRaw has taken the first one off the socket.
    TKsGatewayStack::WriteGetUserQuotasResponse(*pair.Server, quotas);
    TKsUserQuotasStruct read{};
    TKsGatewayStack::ReadGetUserQuotasResponse(*pair.Client, read);
    EXPECT_EQ(+read.SizeSoftLimit, int64_t{1} << 40);
    EXPECT_EQ(+read.GraceTime, 5);
    EXPECT_EQ(+read.GraceStartDate, 6);
    EXPECT_TRUE(read.QuotasExceeded);
    EXPECT_EQ(+read.CountSize, 8);
    // This reply leaves out CountVersions and CountSize. read still holds 7 and 8 from the message
    // before, so the -1 found in both is set by the reader as the mark of an absent count.
    WriteResponseParts(*pair.Server, {{"VersionCountSoftLimit", "1"},
                                      {"VersionCountHardLimit", "2"},
                                      {"SizeSoftLimit", "3"},
                                      {"SizeHardLimit", "4"},
                                      {"GraceStartDate", "5"},
                                      {"GraceTime", "6"},
                                      {"QuotasExceeded", "0"}});
    TKsGatewayStack::ReadGetUserQuotasResponse(*pair.Client, read);
    EXPECT_EQ(+read.CountVersions, -1);
    EXPECT_EQ(+read.CountSize, -1);
    // The tolerance ends with those two counts: a reply holding just the first limit raises.
    WriteResponseParts(*pair.Server, {{"VersionCountSoftLimit", "1"}});
    EXPECT_THROW(TKsGatewayStack::ReadGetUserQuotasResponse(*pair.Client, read), EKsPropertyNotExists);

    const TKsTimeRangeStruct range{1, 2, 5, 1700000000, 1700003600};
    TKsGatewayStack::WriteGetTimeRangesListResponse(*pair.Server, {range});
    TKsTimeRangeStructs ranges;
    TKsGatewayStack::ReadGetTimeRangesListResponse(*pair.Client, ranges);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].Day, 5);
    EXPECT_EQ(+ranges[0].EndHour, 1700003600);
    // The values 1 to 5 differ from one another, so a reader that took the wrong key would give a
    // wrong StartHour.
    const TParts rangeParts = {{"ID", "1"}, {"UserID", "2"}, {"Day", "3"}, {"StartHour", "4"}, {"EndHour", "5"}};
    WriteQueryParts(*pair.Client, "UpdateTimeRange", rangeParts);
    ReadQueryLine(*pair.Server);
    TKsTimeRangeStruct readRange{};
    TKsGatewayStack::ReadUpdateTimeRangeRequest(*pair.Server, readRange);
    EXPECT_EQ(+readRange.StartHour, 4);
    for (const TKsMessagePart& missing : rangeParts) {
        WriteQueryParts(*pair.Client, "UpdateTimeRange", Without(rangeParts, missing.Name));
        ReadQueryLine(*pair.Server);
        EXPECT_THROW(TKsGatewayStack::ReadUpdateTimeRangeRequest(*pair.Server, readRange), EKsPropertyNotExists);
    }
}

TEST(UserRecordsTest, CommandRequestsAndSmallReplies)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsConnection& s = *pair.Server;
    // 5 * 2^40 is 5497558138880, whose low 32 bits are zero: an identifier cut to 32 bits would
    // come back as 0 and fail the comparison.
    const int64_t big = int64_t{5} << 40;
    const std::string bigText = std::to_string(big);
    int64_t id = 0;
    struct Case {
        std::string Command;
        TParts Parts;
        std::function<void()> Read;
    };
    // Each case pairs a command and its keys with the reader for it. The readers share id by
    // reference, while further values are checked inside the lambda, because the loop below knows
    // just the identifier.
    const Case cases[] = {
        {"GetUserInfos", {{"UserID", bigText}}, [&] { TKsGatewayStack::ReadGetUserInfosRequest(s, id); }},
        {"DeleteUser", {{"UserID", bigText}}, [&] { TKsGatewayStack::ReadDeleteUserRequest(s, id); }},
        {"GetUserQuotas", {{"UserID", bigText}}, [&] { TKsGatewayStack::ReadGetUserQuotasRequest(s, id); }},
        {"GetTimeRangesList", {{"UserID", bigText}}, [&] { TKsGatewayStack::ReadGetTimeRangesListRequest(s, id); }},
        {"DeleteTimeRange", {{"TimeRangeID", bigText}}, [&] { TKsGatewayStack::ReadDeleteTimeRangeRequest(s, id); }},
        {"IsInPassiveTimerange",
         {{"UserID", bigText}, {"DateTime", "-5"}},
         [&] {
             int64_t date = 0;
             TKsGatewayStack::ReadIsInPassiveTimerangeRequest(s, id, date);
             // The date is signed and may lie below zero.
             EXPECT_EQ(date, -5);
         }},
        {"CanSchedulePassiveBackup",
         {{"UserID", bigText}, {"DateTime", "1700000000"}, {"BackupID", "3"}},
         [&] {
             int64_t date = 0;
             int64_t backup = 0;
             TKsGatewayStack::ReadCanSchedulePassiveBackupRequest(s, id, date, backup);
             EXPECT_EQ(date, 1700000000);
             EXPECT_EQ(backup, 3);
         }},
        {"GetUsersList", {{"GroupID", bigText}}, [&] { TKsAdminStack::ReadGetUsersListRequest(s, id); }},
        {"GetGroupInfos", {{"GroupID", bigText}}, [&] { TKsAdminStack::ReadGetGroupInfosRequest(s, id); }},
        {"DeleteGroup", {{"GroupID", bigText}}, [&] { TKsAdminStack::ReadDeleteGroupRequest(s, id); }},
        {"GetBackupUsersAssociated",
         {{"BackupID", bigText}},
         [&] { TKsAdminStack::ReadGetBackupUsersAssociatedRequest(s, id); }},
        {"DeleteUserBackupAssociation",
         {{"AssocID", bigText}},
         [&] { TKsAdminStack::ReadDeleteUserBackupAssociationRequest(s, id); }},
        {"ClearQuotas",
         {{"UserID", bigText}, {"ForcePurge", "1"}},
         [&] {
             // Starts as false, so that true can only come from the value 1 in the request.
             bool force = false;
             TKsAdminStack::ReadClearQuotasRequest(s, id, force);
             EXPECT_TRUE(force);
         }},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so an identifier left by the case before cannot pass for a fresh
        // one.
        id = 0;
        WriteQueryParts(*pair.Client, c.Command, c.Parts);
        EXPECT_EQ(ReadQueryLine(s).Text, c.Command);
        c.Read();
        EXPECT_EQ(id, big) << c.Command;
        for (const TKsMessagePart& missing : c.Parts) {
            WriteQueryParts(*pair.Client, c.Command, Without(c.Parts, missing.Name));
            ReadQueryLine(s);
            // The reader must have consumed the whole request when it raises. Otherwise the next
            // ReadQueryLine would start in the rest of it, and the comparison of the command name
            // in the next case would fail.
            EXPECT_THROW(c.Read(), EKsPropertyNotExists) << c.Command << " " << missing.Name;
        }
    }
    // Both messages are sent before the first is read. The request has no parts and its reader
    // returns nothing, so the proof that it stops exactly at the end of its own message is that
    // the OK, code 100, can be read next.
    WriteQueryParts(*pair.Client, "GetGroupsList", {});
    TKsStackBase::SendOK(*pair.Client);
    ReadQueryLine(s);
    TKsAdminStack::ReadGetGroupsListRequest(s);
    TKsStackBase::ReadNotificationExpecting(s, {100});

    // Six replies are written in a row and compared as one text. The key of the identifier is not
    // that of the record: an association and a time range carry ID in their update requests, but
    // are answered with AssocID and TimeRangeID.
    TKsAdminStack::WriteClearQuotasResponse(s, 12, int64_t{1} << 41);
    TKsGatewayStack::WriteIsInPassiveTimerangeResponse(s, true);
    TKsGatewayStack::WriteCanSchedulePassiveBackupResponse(s, false);
    TKsAdminStack::WriteUpdateGroupResponse(s, 4);
    TKsAdminStack::WriteUpdateUserBackupAssociationResponse(s, 5);
    TKsGatewayStack::WriteUpdateTimeRangeResponse(s, 6);
    const std::string expected = "<Response>\nVersionsCount:12\nAmount:2199023255552\n\r\n\r\n"
                                 "<Response>\nInValidTimeRange:1\n\r\n\r\n<Response>\nPossible:0\n\r\n\r\n"
                                 "<Response>\nGroupID:4\n\r\n\r\n<Response>\nAssocID:5\n\r\n\r\n"
                                 "<Response>\nTimeRangeID:6\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
}
