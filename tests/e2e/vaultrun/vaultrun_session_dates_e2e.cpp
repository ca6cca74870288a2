// Every command that carries a date of the catalog, on the real vaultrun over TCP, asked in two
// sessions of the same user: one whose client clock reads as this machine's, one whose clock
// reads an offset ahead that no time zone has. Each date of a reply reaches the second session
// that offset later, and each date of a request names the same moment when sent that offset
// later: what the listing gives is the same in both.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBrowseRecords.h"
#include "ksClock.h"
#include "ksPolling.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace {

constexpr uint32_t kSuccess = 0x80000000u;
// Five hours, seventeen minutes and twenty-three seconds: no zone's offset, so a date sent
// without crossing shows.
constexpr int64_t kShift = 5 * 3600 + 17 * 60 + 23;

// A new session of the site's user whose client clock reads Shift seconds ahead of this
// machine's.
int64_t OpenSession(TKsVaultrunSite& Site, int64_t Shift)
{
    TKsConnectionSettings settings = Site.Settings();
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, -1, 0);
    request.UserDateTime = LocalNowSeconds() + Shift;
    int64_t session = -1;
    EXPECT_EQ(ksbOpenSession(&settings, request, &session), kSuccess);
    return session;
}

// What a command gave in one session: the dates of its reply, and what it listed.
struct TSeen {
    std::vector<int64_t> Dates;
    std::vector<std::string> Listed;
};

// The two backups and what the session asks about them.
struct TStored {
    int64_t Backup = -1;       // every version kept
    int64_t Root = -1;         // its root
    int64_t SingleBackup = -1; // one version of each file kept
    int64_t SingleRoot = -1;
    int64_t FileID = -1;    // a.txt of Backup
    int64_t VersionID = -1; // its first version
};

// One command: Ask runs it in Session on Connection, with Between (a moment between the two
// runs on that session's clock) where its request carries a date.
struct TDatedCommand {
    const char* Name;
    bool ReplyCarriesDates;
    std::function<TSeen(TKsClientConnection& Connection, int64_t Session, const TStored& Stored, int64_t Between)>
        Ask;
};

int64_t Seconds(TDateTime Value)
{
    return DateTimeToLocalSeconds(Value);
}

// A listing of the root as of Date in a restore transaction of Session: the versions' paths
// and ids, and their run starts.
TSeen RootVersionsAsOf(TKsClientConnection& Connection, int64_t Session, int64_t Backup, int64_t Root,
                       int64_t Date, bool Pruned)
{
    TKsUploadClient client(Connection, Session);
    client.StartTransaction(Backup, tkRestore);
    client.SetCurrentRoot(Root);
    TKsVersionsListParams params;
    params.Date = LocalSecondsToDateTime(Date);
    TKsFileVersionItems items;
    if (Pruned) {
        TKsBackupStack::WriteGetRootPrunedFilesRequest(Connection, Session, params);
    } else {
        TKsBackupStack::WriteGetRootVersionsRequest(Connection, Session, params);
    }
    TKsBackupStack::ReadGetRootVersionsResponse(Connection, items);
    client.Rollback();
    TSeen seen;
    for (const TKsFileVersionItem& item : items) {
        seen.Listed.push_back(item.RelativePath + (Pruned ? "" : "#" + std::to_string(item.VersionID)));
        if (!Pruned) {
            seen.Dates.push_back(Seconds(item.RunStart));
        }
    }
    return seen;
}

void AddVersionDates(TSeen& Seen, const TKsBackupVersionItemStruct& Version)
{
    Seen.Listed.push_back(std::to_string(Version.VersionID) + (Version.IsOverrided ? " ended" : " live"));
    // Copied out of the packed record before they are pushed.
    const int64_t created = Version.CreationDate;
    const int64_t ended = Version.OverrideDate;
    Seen.Dates.push_back(created);
    if (Version.IsOverrided) {
        Seen.Dates.push_back(ended);
    }
}

const TDatedCommand kDatedCommands[] = {
    {"GetBackupVersionsList", true,
     [](TKsClientConnection& Connection, int64_t Session, const TStored& Stored, int64_t) {
         TKsGatewayStack::WriteGetBackupVersionsListRequest(Connection, Session, Stored.Backup);
         TKsBackupVersionStructs runs;
         TKsGatewayStack::ReadGetBackupVersionsListResponse(Connection, runs);
         TSeen seen;
         for (const TKsBackupVersionStruct& run : runs) {
             const int64_t id = run.ID;
             seen.Listed.push_back(std::to_string(id));
             seen.Dates.push_back(run.ClientStartDate);
             seen.Dates.push_back(run.ClientEndDate);
         }
         return seen;
     }},
    {"GetFileVersions", true,
     [](TKsClientConnection& Connection, int64_t Session, const TStored& Stored, int64_t) {
         TKsGatewayStack::WriteGetFileVersionsRequest(Connection, Session, Stored.FileID);
         TKsBackupVersionItemStructs versions;
         TKsGatewayStack::ReadGetFileVersionsResponse(Connection, versions);
         TSeen seen;
         for (const TKsBackupVersionItemStruct& version : versions) {
             AddVersionDates(seen, version);
         }
         return seen;
     }},
    {"GetVersionInfos", true,
     [](TKsClientConnection& Connection, int64_t Session, const TStored& Stored, int64_t) {
         TKsGatewayStack::WriteGetVersionInfosRequest(Connection, Session, Stored.VersionID);
         TKsBackupVersionItemStruct version{};
         TKsGatewayStack::ReadGetVersionInfosResponse(Connection, version);
         TSeen seen;
         AddVersionDates(seen, version);
         return seen;
     }},
    {"GetRootFileList", false,
     [](TKsClientConnection& Connection, int64_t Session, const TStored& Stored, int64_t Between) {
         TKsRootFileListRequest request;
         request.RootID = Stored.Root;
         request.AtDate = true;
         request.Date = LocalSecondsToDateTime(Between);
         TKsGatewayStack::WriteGetRootFileListRequest(Connection, Session, request);
         TKsBackupFileStructs files;
         TKsGatewayStack::ReadGetRootFileListResponse(Connection, files);
         TSeen seen;
         for (const TKsBackupFileStruct& file : files) {
             seen.Listed.push_back(CharArrayToString(file.FilePath));
         }
         return seen;
     }},
    {"GetRootVersions", true,
     [](TKsClientConnection& Connection, int64_t Session, const TStored& Stored, int64_t Between) {
         return RootVersionsAsOf(Connection, Session, Stored.Backup, Stored.Root, Between, false);
     }},
    {"GetRootPrunedFiles", false,
     [](TKsClientConnection& Connection, int64_t Session, const TStored& Stored, int64_t Between) {
         return RootVersionsAsOf(Connection, Session, Stored.SingleBackup, Stored.SingleRoot, Between, true);
     }},
};

std::vector<std::vector<uint8_t>> OneBlock(const std::string& Text)
{
    return {std::vector<uint8_t>(Text.begin(), Text.end())};
}

// One committed backup run of Session putting each (path, text) into Root.
void StoreRun(TKsVaultrunSite& Site, int64_t Session, int64_t Backup, int64_t Root,
              const std::vector<std::pair<std::string, std::string>>& Files)
{
    TKsLoopbackUpload upload(Site.Port(), Session);
    upload.Client().StartTransaction(Backup);
    upload.Client().SetCurrentRoot(Root);
    for (const auto& [path, text] : Files) {
        ASSERT_TRUE(upload.Client().PutFile(path, OneBlock(text))) << path;
    }
    upload.Client().Commit();
}

} // namespace

TEST(VaultrunSessionDates, EveryDateOfEveryCommandCrossesTheSessionsEdge)
{
    TKsVaultrunSite site;
    ASSERT_TRUE(site.Ready());
    TStored stored;
    stored.Backup = site.CreateBackup("dated");
    stored.Root = site.AddRoot(stored.Backup, "/data/dated");
    {
        TKsLoopbackUpload upload(site.Port(), site.Session());
        stored.SingleBackup = upload.Client().CreateBackup("dated-once", false);
        stored.SingleRoot = upload.Client().AddRoot(stored.SingleBackup, "/data/dated-once");
    }
    // Two runs of each backup, whole seconds apart: a.txt changes, b.txt comes with the second.
    // They are made in a session whose clock read a day ahead: the run start a listing sends is
    // then the catalog's date of the run, never that session's own reading of its start (the
    // earlier of the two is sent), and crosses as every date does.
    const int64_t storing = OpenSession(site, kSecondsPerDay);
    StoreRun(site, storing, stored.Backup, stored.Root, {{"a.txt", "one"}});
    StoreRun(site, storing, stored.SingleBackup, stored.SingleRoot, {{"a.txt", "one"}});
    const int64_t firstEnded = LocalNowSeconds();
    ASSERT_TRUE(WaitUntil([&] { return LocalNowSeconds() > firstEnded + 2; }, std::chrono::seconds(30)));
    StoreRun(site, storing, stored.Backup, stored.Root, {{"a.txt", "two!"}, {"b.txt", "new"}});
    StoreRun(site, storing, stored.SingleBackup, stored.SingleRoot, {{"a.txt", "two!"}});

    const int64_t plain = OpenSession(site, 0);
    const int64_t shifted = OpenSession(site, kShift);
    auto plainConnection = site.Connect();
    auto shiftedConnection = site.Connect();

    // The moment between the runs, on the plain session's clock: a second after the first
    // run ended.
    int64_t between = 0;
    {
        TKsGatewayStack::WriteGetBackupVersionsListRequest(*plainConnection, plain, stored.Backup);
        TKsBackupVersionStructs runs;
        TKsGatewayStack::ReadGetBackupVersionsListResponse(*plainConnection, runs);
        ASSERT_EQ(runs.size(), 2u);
        std::sort(runs.begin(), runs.end(),
                  [](const auto& A, const auto& B) { return A.ClientStartDate < B.ClientStartDate; });
        between = static_cast<int64_t>(runs[0].ClientEndDate) + 1;
        ASSERT_LT(between, static_cast<int64_t>(runs[1].ClientStartDate));
    }
    {
        TKsGatewayStack::WriteGetRootFileListRequest(*plainConnection, plain, {stored.Root, false, 0, false});
        TKsBackupFileStructs files;
        TKsGatewayStack::ReadGetRootFileListResponse(*plainConnection, files);
        for (const TKsBackupFileStruct& file : files) {
            if (CharArrayToString(file.FilePath) == "a.txt") {
                stored.FileID = file.FileID;
            }
        }
        ASSERT_NE(stored.FileID, -1);
        TKsGatewayStack::WriteGetFileVersionsRequest(*plainConnection, plain, stored.FileID);
        TKsBackupVersionItemStructs versions;
        TKsGatewayStack::ReadGetFileVersionsResponse(*plainConnection, versions);
        ASSERT_EQ(versions.size(), 2u);
        const int64_t first = versions[0].VersionID;
        const int64_t second = versions[1].VersionID;
        stored.VersionID = std::min(first, second);
    }

    // What each listing as of the moment between gives: the first run's state.
    const std::vector<std::string> expectedListing[] = {{}, {}, {}, {"a.txt"}, {}, {"a.txt"}};
    static_assert(std::size(expectedListing) == std::size(kDatedCommands));
    for (size_t index = 0; index < std::size(kDatedCommands); ++index) {
        const TDatedCommand& command = kDatedCommands[index];
        SCOPED_TRACE(command.Name);
        const TSeen asPlain = command.Ask(*plainConnection, plain, stored, between);
        const TSeen asShifted = command.Ask(*shiftedConnection, shifted, stored, between + kShift);
        EXPECT_FALSE(asPlain.Listed.empty());
        EXPECT_EQ(asShifted.Listed, asPlain.Listed);
        if (!expectedListing[index].empty()) {
            std::vector<std::string> listed = asPlain.Listed;
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, expectedListing[index]);
        }
        EXPECT_EQ(!asPlain.Dates.empty(), command.ReplyCarriesDates);
        ASSERT_EQ(asShifted.Dates.size(), asPlain.Dates.size());
        for (size_t date = 0; date < asPlain.Dates.size(); ++date) {
            EXPECT_GT(asPlain.Dates[date], 0) << "date " << date;
            EXPECT_EQ(asShifted.Dates[date] - asPlain.Dates[date], kShift) << "date " << date;
        }
    }
}
