// Texts the catalog keeps in fields of a fixed size (names, descriptions, full names,
// addresses, the folders of roots, validators' algorithms, filter strings, programs' paths and
// parameters), over TCP against the real catalog: one byte longer than its field is refused
// with 576 naming the field and both lengths, and nothing of the record changes (cut, it would
// have ended in half a character); one that fills its field, ending in a two-byte character, is
// stored and read back byte for byte. A folder longer than the account record's shown location
// is shown by its ends, never with half a character.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ksAdminCatalogFixture.h"
#include "ksGatewayStack.h"
#include "ksValidatorRecords.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class TKsTextLimitsTest : public TKsAdminCatalogTest {
protected:
    // A root of Alice's backup, with a validator, one of its filters and a program.
    void PrepareCatalog(TKsServerDbDriver& Db) override
    {
        TKsRootOfBackupStruct root{};
        root.BackupID = FAliceBackup;
        CopyToCharArray(root.LocalPath, "/home/alice");
        root.Recursive = true;
        FAliceRoot = Db.AddRoot(root);
        TKsValidatorStruct validator{};
        CopyToCharArray(validator.AlgoName, "mask");
        validator.BackupID = FAliceBackup;
        FValidator = Db.AddValidator(validator);
        TKsValidatorFilterStruct filter{};
        filter.ValidatorID = FValidator;
        CopyToCharArray(filter.FilterString, "*.tmp");
        FFilter = Db.AddFilter(filter);
        TKsBackupProgramStruct program{};
        program.BackupID = FAliceBackup;
        CopyToCharArray(program.PathName, "/usr/bin/true");
        CopyToCharArray(program.Parameters, "--now");
        program.Options = kProgramRecordForBackups;
        FProgram = Db.AddProgram(program);
    }

    // A query of Command whose properties are Record's encoding with Key's value replaced by Text.
    void SendWith(const std::string& Command, const TKsMessage& Record, const std::string& Key, const std::string& Text)
    {
        TKsMessageParts parts;
        for (const auto& part : Record.Parts) {
            const std::string name(part.Name);
            parts.push_back({name, name == Key ? Text : std::string(part.Value)});
        }
        SendQuery(Root(), Command, FRootSession, parts);
    }

    TKsMessage Reply(const std::string& Command, const std::string& Key, int64_t Id)
    {
        SendQuery(Root(), Command, FRootSession, {{Key, std::to_string(Id)}});
        return ReadReply(Root());
    }

    TKsStorageAccountStruct Account(int64_t Id)
    {
        TKsStorageAccountStruct account{};
        TKsAdminStack::DecodeStorageAccountStruct(Reply("GetAccountInfos", "AccountID", Id), -1, account);
        return account;
    }

    TKsGroupStruct Group(int64_t Id)
    {
        TKsGroupStruct group{};
        TKsAdminStack::DecodeGroupStruct(Reply("GetGroupInfos", "GroupID", Id), -1, group);
        return group;
    }

    TKsUserStruct User(int64_t Id)
    {
        TKsUserStruct user{};
        TKsGatewayStack::DecodeUserStruct(Reply("GetUserInfos", "UserID", Id), -1, user);
        return user;
    }

    TKsBackupStruct Backup(int64_t Id)
    {
        TKsBackupStruct backup{};
        TKsGatewayStack::DecodeBackupStruct(Reply("GetBackupInfos", "BackupID", Id), -1, backup);
        return backup;
    }

    TKsRootOfBackupStruct AliceRoot()
    {
        TKsRootOfBackupStruct root{};
        TKsGatewayStack::DecodeRootOfBackupStruct(Reply("GetBackupRootInfos", "RootID", FAliceRoot), -1, root);
        return root;
    }

    // The one validator, filter and program of Alice's backup.
    TKsValidatorStruct Validator()
    {
        TKsGatewayStack::WriteGetValidatorsListRequest(Root(), FRootSession, FAliceBackup);
        TKsValidatorStructs validators;
        TKsGatewayStack::ReadGetValidatorsListResponse(Root(), validators);
        EXPECT_EQ(validators.size(), 1u);
        return validators.empty() ? TKsValidatorStruct{} : validators[0];
    }

    TKsValidatorFilterStruct Filter()
    {
        TKsGatewayStack::WriteGetValidatorsFiltersListRequest(Root(), FRootSession, FValidator);
        TKsValidatorFilterStructs filters;
        TKsGatewayStack::ReadGetValidatorsFiltersListResponse(Root(), filters);
        EXPECT_EQ(filters.size(), 1u);
        return filters.empty() ? TKsValidatorFilterStruct{} : filters[0];
    }

    TKsBackupProgramStruct Program()
    {
        TKsGatewayStack::WriteGetBackupProgramsListRequest(Root(), FRootSession, FAliceBackup);
        TKsBackupProgramStructs programs;
        TKsGatewayStack::ReadGetBackupProgramsListResponse(Root(), programs);
        EXPECT_EQ(programs.size(), 1u);
        return programs.empty() ? TKsBackupProgramStruct{} : programs[0];
    }

    int64_t FAliceRoot = -1;
    int64_t FValidator = -1;
    int64_t FFilter = -1;
    int64_t FProgram = -1;
};

// Room bytes of Text's kind: ASCII, then "é" as its two UTF-8 bytes at the very end, so that a
// field cut at Room - 1 bytes would end in a lone 0xC3.
std::string FilledText(size_t Room)
{
    return std::string(Room - 2, 'a') + "\xC3\xA9";
}

} // namespace

TEST_F(TKsTextLimitsTest, ATextLongerThanItsFieldIsRefusedNamingItsLimitAndOneThatFitsIsKeptWhole)
{
    // A group of its own for the group's name: renaming "corp" would rename the logins in use.
    TKsGroupStruct spare{};
    spare.GroupID = -1;
    CopyToCharArray(spare.GroupDomain, "spare");
    CopyToCharArray(spare.Description, "spare");
    spare.DefaultStorageAccount = FAccount;
    SendRecord(Root(), "UpdateGroup", FRootSession,
               [&](TKsMessage& M) { TKsAdminStack::EncodeGroupStruct(spare, M, -1); });
    const int64_t spareId = ReadId(Root(), "GroupID");

    struct TCase {
        const char* Command;
        const char* Key;
        size_t Room;
        // The record as the server has it now, encoded as the command takes it.
        std::function<TKsMessage()> Encode;
        // The field as the server keeps it now; nullopt for one no reply shows (the password hash).
        std::function<std::optional<std::string>()> Stored;
    };
    const auto account = [this] {
        TKsMessage m;
        TKsAdminStack::EncodeStorageAccountStruct(Account(FAccount), m, -1);
        return m;
    };
    const auto group = [this](int64_t Id) {
        return [this, Id] {
            TKsMessage m;
            TKsAdminStack::EncodeGroupStruct(Group(Id), m, -1);
            return m;
        };
    };
    const auto user = [this] {
        TKsUserStruct bob = User(FBob);
        TKsMessage m;
        TKsGatewayStack::EncodeUserStruct(bob, m, -1);
        return m;
    };
    const auto backup = [this] {
        TKsMessage m;
        TKsStackBase::AppendProperty(m, "AutolinkWithCurrentUser", "0");
        TKsStackBase::AppendProperty(m, "UserCreatorID", "-1");
        TKsGatewayStack::EncodeBackupStruct(Backup(FAliceBackup), m, -1);
        return m;
    };
    const auto root = [this] {
        TKsMessage m;
        TKsGatewayStack::EncodeRootOfBackupStruct(AliceRoot(), m, -1);
        return m;
    };
    const auto validator = [this] {
        TKsMessage m;
        TKsGatewayStack::EncodeValidatorStruct(Validator(), m, -1);
        return m;
    };
    const auto filter = [this] {
        TKsMessage m;
        TKsGatewayStack::EncodeValidatorFilterStruct(Filter(), m, -1);
        return m;
    };
    const auto program = [this] {
        TKsMessage m;
        TKsGatewayStack::EncodeBackupProgramStruct(Program(), m, -1);
        return m;
    };
    const TCase cases[] = {
        {"UpdateStorageAccount", "Name", 32, account, [&] { return CharArrayToString(Account(FAccount).Name); }},
        {"UpdateGroup", "Description", 127, group(FGroup),
         [&] { return CharArrayToString(Group(FGroup).Description); }},
        {"UpdateGroup", "GroupDomain", 31, group(spareId),
         [&] { return CharArrayToString(Group(spareId).GroupDomain); }},
        {"UpdateUser", "UserName", 31, user, [&] { return CharArrayToString(User(FBob).UserName); }},
        {"UpdateUser", "UserFullName", 127, user, [&] { return CharArrayToString(User(FBob).UserFullName); }},
        {"UpdateUser", "LastIP", 31, user, [&] { return CharArrayToString(User(FBob).LastIP); }},
        {"UpdateUser", "PasswordHash", 127, user, [] { return std::optional<std::string>(); }},
        {"UpdateBackupInfos", "Name", 63, backup, [&] { return CharArrayToString(Backup(FAliceBackup).Name); }},
        {"UpdateBackupInfos", "CategoryName", 31, backup,
         [&] { return CharArrayToString(Backup(FAliceBackup).CategoryName); }},
        {"UpdateBackupInfos", "CreatorUserName", 31, backup,
         [&] { return CharArrayToString(Backup(FAliceBackup).CreatorUserName); }},
        {"UpdateRoot", "LocalPath", 511, root, [&] { return CharArrayToString(AliceRoot().LocalPath); }},
        {"UpdateValidator", "AlgoName", 31, validator, [&] { return CharArrayToString(Validator().AlgoName); }},
        {"UpdateFilter", "FilterString", 63, filter, [&] { return CharArrayToString(Filter().FilterString); }},
        {"UpdateBackupProgram", "PathName", 511, program, [&] { return CharArrayToString(Program().PathName); }},
        {"UpdateBackupProgram", "Parameters", 511, program,
         [&] { return CharArrayToString(Program().Parameters); }},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(std::string(test.Command) + " " + test.Key);
        const std::optional<std::string> before = test.Stored();
        const std::string tooLong = std::string(test.Room - 1, 'b') + "\xC3\xA9";
        SendWith(test.Command, test.Encode(), test.Key, tooLong);
        const TKsErrorReply refused = ReadErrorReply(Root());
        EXPECT_EQ(refused.Code, 576);
        EXPECT_NE(refused.Text.find(Format("its %s holds %d bytes, the catalog holds at most %d", test.Key,
                                           test.Room + 1, test.Room)),
                  std::string::npos)
            << refused.Text;
        EXPECT_EQ(test.Stored(), before);

        const std::string fits = FilledText(test.Room);
        SendWith(test.Command, test.Encode(), test.Key, fits);
        ReadReply(Root());
        if (before.has_value()) {
            EXPECT_EQ(test.Stored(), fits);
        }
    }
    // A new record is refused alike, and none is made.
    TKsStorageAccountStruct fresh{};
    fresh.AccountID = -1;
    CopyToCharArray(fresh.Path, FStorage);
    TKsMessage encoded;
    TKsAdminStack::EncodeStorageAccountStruct(fresh, encoded, -1);
    SendWith("UpdateStorageAccount", encoded, "Name", std::string(44, 'n'));
    EXPECT_EQ(ReadErrorReply(Root()).Code, 576);
    SendQuery(Root(), "GetAccountsList", FRootSession);
    TKsStorageAccountStructs accounts;
    TKsAdminStack::ReadGetAccountsListResponse(Root(), accounts);
    EXPECT_EQ(accounts.size(), 1u);
}

// The folder an account shows (DisplayLocation) holds 127 bytes; a longer one is shown by its
// start and its end around "...", whole characters only, whichever byte a plain cut would fall
// on: two folders of two-byte characters, one shifted by a byte from the other.
TEST_F(TKsTextLimitsTest, AFolderLongerThanTheShownLocationIsShownByItsEndsInWholeCharacters)
{
    std::string accents;
    for (int i = 0; i < 60; ++i) {
        accents += "\xC3\xA9";
    }
    for (const std::string shift : {"x", "xx"}) {
        SCOPED_TRACE(shift);
        // Beside the fixture's account, whose folder no other account may lie in.
        const std::string folder = FSite->Path() + "/long/" + shift + "/" + accents + "/" + accents;
        TKsStorageAccountStruct fresh{};
        fresh.AccountID = -1;
        CopyToCharArray(fresh.Name, "long" + shift);
        CopyToCharArray(fresh.Path, folder);
        TKsAdminStack::WriteUpdateStorageAccountRequest(Root(), FRootSession, fresh);
        const int64_t id = TKsAdminStack::ReadUpdateStorageAccountResponse(Root());
        EXPECT_TRUE(std::filesystem::is_directory(folder));

        const std::string shown = CharArrayToString(Account(id).DisplayLocation);
        EXPECT_LE(shown.size(), 127u);
        EXPECT_TRUE(IsValidUtf8(shown)) << shown;
        const size_t gap = shown.find("...");
        ASSERT_NE(gap, std::string::npos) << shown;
        const std::string whole = folder + "/";
        EXPECT_TRUE(whole.starts_with(shown.substr(0, gap))) << shown;
        EXPECT_TRUE(whole.ends_with(shown.substr(gap + 3))) << shown;
        // Both ends are there, not just a few bytes of one.
        EXPECT_GE(gap, 50u);
        EXPECT_GE(shown.size() - gap - 3, 50u);
    }
}
