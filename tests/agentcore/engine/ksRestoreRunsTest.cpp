// The engine's restores against the real server: versions stored in vaultrun with the shared
// upload client, then restored by whole roots (mode 3) and as chosen versions (mode 4).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "ksConnection.h"
#include "ksEngineTestSupport.h"
#include "ksFileTimes.h"
#include "ksKernelTestSupport.h"
#include "ksMd5.h"
#include "ksRecordingRelay.h"
#include "ksStackBase.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

// Stores small text files as versions on a live test server, lets the backup engine restore them
// to a temporary folder, and compares the files, the host's callbacks and the requests sent. Each
// test starts with Store, which sets FBackup and FRoot; VersionIDs, the run parameters and the
// restore entries all depend on those two, so nothing else may come first. NewEngine then builds a
// client aimed at the server, or at a recording relay in front of it when the test counts
// requests. The server is shared by the whole suite, while each test makes its own backup.
TDateTime DateOfFileTime(int64_t FileTime)
{
    return LocalSecondsToDateTime(FileTimeToLocalSeconds(FileTime));
}

// A version of Text under Path, stored by a Unix client with the given rights.
TKsPutFileInfos VersionOf(const std::string& Path, const std::string& Text, uint32_t Rights = 0640)
{
    // The fixed date and rights are what the tests look for on disk after a restore. Owner and
    // group are those of the running process, so giving them back needs no special privilege.
    TKsPutFileInfos infos;
    infos.Item.RelativePath = Path;
    infos.Item.Size = static_cast<int64_t>(Text.size());
    infos.Item.FileHash = Md5OfBuffer(Text.data(), Text.size());
    infos.Item.Modification = DateOfFileTime(1700000000);
    infos.Item.LastAccess = DateOfFileTime(1690000000);
    infos.Item.Rights = Rights;
    infos.Item.UID = ::geteuid();
    infos.Item.GID = ::getegid();
    return infos;
}

class RestoreRunsOnVaultrun : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    // The null check comes first so that Ready is not called without a site. A fatal failure in
    // SetUp makes gtest skip the test body.
    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // A backup of one root at RootPath holding Files (path, text), stored by a Unix client.
    void Store(const std::string& Name, const std::string& RootPath,
               const std::vector<std::pair<std::string, std::string>>& Files)
    {
        FBackup = FSite->CreateBackup(Name);
        FRoot = FSite->AddRoot(FBackup, RootPath);
        TKsLoopbackUpload upload(FSite->Port(), FSite->Session());
        TKsUploadClient& client = upload.Client();
        client.Platform = 2;
        client.StartTransaction(FBackup);
        client.SetCurrentRoot(FRoot);
        for (const auto& [path, text] : Files) {
            // The whole text travels as one block, so these tests do not cover files of several
            // blocks.
            const std::vector<std::vector<uint8_t>> blocks{std::vector<uint8_t>(text.begin(), text.end())};
            // ASSERT_TRUE returns from Store alone: a refused version skips the commit, and the
            // calling test still continues.
            ASSERT_TRUE(client.PutVersion(VersionOf(path, text), blocks)) << path;
        }
        client.Commit();
    }

    // The version ids of the stored root by relative path, listed in a restore transaction.
    std::map<std::string, int64_t> VersionIDs()
    {
        TKsConnectionSettings connection = FSite->Settings();
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, FBackup, 4);
        TKsOpenSessionResult session{};
        ksbOpenSessionEx(&session, &connection, request);
        EXPECT_EQ(session.Success, 1);
        // The listing runs in the session opened just above, not in the site's own session that
        // Store uses.
        TKsLoopbackUpload upload(FSite->Port(), session.SessionID);
        TKsUploadClient& client = upload.Client();
        TKsConnection& control = upload.Connection();
        client.Platform = 2;
        client.StartTransaction(FBackup, tkRestore);
        client.SetCurrentRoot(FRoot);
        TKsVersionsListParams params;
        // A TDateTime counts days, so this is a day ahead and versions stored a moment ago fall
        // before it.
        params.Date = Now() + 1;
        TKsBackupStack::WriteGetRootVersionsRequest(control, session.SessionID, params);
        TKsFileVersionItems versions;
        TKsBackupStack::ReadGetRootVersionsResponse(control, versions);
        // The transaction is ended and its answer read before the session closes, so the restore
        // that follows does not meet a listing still open.
        TKsMessage terminate;
        terminate.Status.Kind = stQuery;
        terminate.Status.Text = "TerminateTransaction";
        terminate.Status.SessionID = session.SessionID;
        TKsStackBase::WriteMessage(control, terminate);
        TKsStackBase::ExpectOk(control);
        ksbCloseSession(connection, session.SessionID);
        ksbGracefullyDisconnectSockets(connection, session.SessionID);
        std::map<std::string, int64_t> ids;
        for (const TKsFileVersionItem& item : versions) {
            // The path is the key, so if a path were listed twice the later ID would win. The
            // tests store each path once.
            ids[item.RelativePath] = item.VersionID;
        }
        return ids;
    }

    // Port 0 means the server's own port; a test passes a relay's port to see the traffic. Log has
    // to outlive the engine that reports to it.
    std::unique_ptr<TKsBaseBackupClient> NewEngine(const TKsExecuteParams& Params, TEventLog& Log, uint16_t Port = 0)
    {
        auto engine = std::make_unique<TKsBaseBackupClient>(Params);
        SetServer(*engine, Port != 0 ? Port : FSite->Port(), TKsVaultrunSite::kUserLogin,
                  TKsVaultrunSite::kUserPassword);
        RecordEvents(*engine, Log);
        return engine;
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
    // Both stay -1 until Store runs. gtest builds a new fixture for each test, so no backup
    // carries over.
    int64_t FBackup = -1;
    int64_t FRoot = -1;
};

// Field must be a real array, since sizeof sets the limit. Text that is too long is cut so that a
// final zero remains: five characters into an eight-byte field fit whole, while ten are cut to
// seven.
template <typename T>
void SetText(T& Field, const std::string& Text)
{
    std::memset(Field, 0, sizeof Field);
    std::memcpy(Field, Text.data(), std::min(Text.size(), sizeof Field - 1));
}

} // namespace

TEST_F(RestoreRunsOnVaultrun, ChosenVersionsGoToAFileOrBelowAFolderAndAMissingOneIsReported)
{
    Store("Chosen", "/srv/chosen/",
          {{"base/one.txt", "one"}, {"base/deeper/two.txt", "two"}, {"other/three.txt", "three"}});
    const auto ids = VersionIDs();
    ASSERT_EQ(ids.size(), 3u);
    const std::string single = FFolder.File("single/explicit.txt");
    const std::string folder = FFolder.File("folder");
    const int64_t one = ids.at("base/one.txt");
    // The last ID is 4294967301, which no stored version has. Cut to 32 bits it would become 5, so
    // the check on missing IDs also shows that the full width is kept.
    const int64_t several[] = {ids.at("base/deeper/two.txt"), ids.at("other/three.txt"), (int64_t{1} << 32) + 5};
    TKsManualRestoreItem entries[2]{};
    SetText(entries[0].Path, single);
    entries[0].Count = 1;
    entries[0].RootID = FRoot;
    entries[0].VersionIDs = &one;
    SetText(entries[1].Path, folder);
    // With this base path, base/deeper/two.txt lands at deeper/two.txt below the folder, while
    // other/three.txt does not lie under base and keeps its whole path.
    SetText(entries[1].BasePath, "base");
    entries[1].Count = 3;
    entries[1].RootID = FRoot;
    entries[1].VersionIDs = several;
    TKsExecuteParams params = RunParams(FBackup);
    params.Operation = 2;
    params.ManualItemCount = 2;
    // The parameters hold plain pointers to entries, which point on to one and several, so all of
    // these must live until Execute returns.
    params.ManualItems = entries;

    TEventLog log;
    auto engine = NewEngine(params, log);
    std::vector<int64_t> added;
    std::vector<int64_t> missing;
    engine->OnManualVersionAdded = [&](TKsBaseBackupClient&, uint8_t, int64_t ID) { added.push_back(ID); };
    engine->OnManualVersionMissing = [&](TKsBaseBackupClient&, uint8_t, int64_t ID) { missing.push_back(ID); };
    // A missing version is reported through its callback but does not fail the run, hence success
    // with three of the four IDs added.
    EXPECT_TRUE(engine->Execute(4));
    EXPECT_EQ(added.size(), 3u);
    EXPECT_EQ(missing, std::vector<int64_t>{(int64_t{1} << 32) + 5});
    EXPECT_TRUE(log.Has("OnManualRestorePrepared"));
    EXPECT_TRUE(log.Has("OnRestoreSucceeded"));
    EXPECT_EQ(ReadTextFile(single), "one");
    EXPECT_EQ(ReadTextFile(folder + "/deeper/two.txt"), "two") << "the part below the base path";
    EXPECT_EQ(ReadTextFile(folder + "/other/three.txt"), "three") << "outside the base path: the whole path";
    struct stat status {};
    ASSERT_EQ(::stat(single.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_mtime, 1700000000);
}

TEST_F(RestoreRunsOnVaultrun, AHostThatStopsTheRunBeforeAnyVersionGetsNothingAndTheServerHearsIt)
{
    Store("Chosen cancelled", "/srv/cancelled/", {{"a.txt", "a"}});
    // The ID is fetched straight from the server before the relay exists, so the listing does not
    // appear among the recorded queries.
    const int64_t id = VersionIDs().at("a.txt");
    TKsManualRestoreItem entry{};
    const std::string target = FFolder.File("cancelled/a.txt");
    SetText(entry.Path, target);
    entry.Count = 1;
    entry.RootID = FRoot;
    entry.VersionIDs = &id;
    TKsExecuteParams params = RunParams(FBackup);
    params.Operation = 2;
    params.ManualItemCount = 1;
    params.ManualItems = &entry;

    TKsRecordingRelay relay(FSite->Port());
    TEventLog log;
    auto engine = NewEngine(params, log, relay.Port());
    // Refusing at the first question stops the run before any download, which the relay confirms
    // by having seen no GetFile.
    engine->OnQueryContinue = [](TKsBaseBackupClient&, TKsRootOfBackup*, uint8_t, bool& Continue) { Continue = false; };
    EXPECT_FALSE(engine->Execute(4));
    EXPECT_TRUE(log.Has("OnRestoreFailed"));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(relay.QueriesOf("GetFile").empty());
    const auto events = relay.QueriesOf("NotifyClientEvent");
    // Other client events may be sent too, so one match is enough.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const TKsRelayQuery& Query) {
        return Query.Properties.at("Class") == "23";
    })) << "client event 23 for the cancelled run";
}

TEST_F(RestoreRunsOnVaultrun, AWholeRootComesBackIntoItsTargetAndASecondRestoreDownloadsNothing)
{
    Store("Whole root", "/srv/whole/", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
    const std::string target = FFolder.File("whole");
    auto option = std::make_unique<TKsRestoreRootOption>();
    // Clearing must come before the assignments below, which set only the fields this restore
    // needs.
    std::memset(option.get(), 0, sizeof(TKsRestoreRootOption));
    option->RootID = FRoot;
    option->Restore = 1;
    SetText(option->TargetPath, target);
    TKsExecuteParams params = RunParams(FBackup);
    params.Operation = 1;
    params.RestoreRootOptionCount = 1;
    params.RestoreRootOptions = option.get();
    params.RestoreAttributeFlags = 12;

    // The order matters: the first round downloads both files into an empty target, and the second
    // finds them there and asks for none. A new relay in each round starts the count from zero.
    for (const size_t downloads : {size_t{2}, size_t{0}}) {
        TKsRecordingRelay relay(FSite->Port());
        TEventLog log;
        // The engine lives only for this statement, so the second round cannot rely on anything
        // the first engine remembered.
        EXPECT_TRUE(NewEngine(params, log, relay.Port())->Execute(3));
        EXPECT_EQ(relay.QueriesOf("GetFile").size(), downloads);
        EXPECT_EQ(ReadTextFile(target + "/a.txt"), "alpha");
        EXPECT_EQ(ReadTextFile(target + "/sub/b.txt"), "beta");
        struct stat status {};
        ASSERT_EQ(::stat((target + "/sub/b.txt").c_str(), &status), 0);
        // Checked in both rounds, so the run without downloads must also leave rights and date as
        // they were.
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_mtime, 1700000000);
    }
}
