// The idle end of a transaction against vaultrun, with a client program (kshost) taking part:
// the owner's backup run pauses far past the idle limit while a user who may only restore
// asks for the backup, and still completes; a co-user's restore that stays silent meanwhile
// is ended, and its client is told so and why. vaultrun's session timer runs at 3 s, so the
// idle limit is 21 s rather than the product's 70 s.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupStack.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace fs = std::filesystem;

namespace {

class HostIdleTransaction : public KernelTest {
protected:
    static void SetUpTestSuite()
    {
        TKsVaultrunConfig config;
        config.SessionTickMs = 3000;
        FSite = std::make_unique<TKsVaultrunSite>(config);
    }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // The refusal of a start of Kind on BackupID; code 0 when it was admitted.
    static EKsProtocolError RefusedStart(TKsUploadClient& Client, int64_t BackupID, TKsTransactionKind Kind)
    {
        try {
            Client.StartTransaction(BackupID, Kind);
        } catch (const EKsProtocolError& E) {
            return E;
        }
        return EKsProtocolError(0, "");
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

} // namespace

TEST_F(HostIdleTransaction, AnOwnersRunThatPausesPastTheIdleLimitWhileAnotherUserAsksCompletes)
{
    const std::string tree = FFolder.File("tree") + "/";
    fs::create_directories(tree);
    // One file: once its upload is held, the run sends nothing more in its transaction.
    WriteTextFile(tree + "a.txt", "the only file\n");
    const int64_t backup = FSite->CreateBackup("Paused run");
    FSite->AddRoot(backup, tree);
    FSite->AddSharingUser("bob", "bob secret 1", backup, false, true, false);
    // The witness: a backup of the same owner that a co-user restores without a word.
    const int64_t witness = FSite->CreateBackup("Witness");
    const int64_t witnessRoot = FSite->AddRoot(witness, "/data/witness");
    FSite->UploadFiles(witness, witnessRoot, 1);
    FSite->AddSharingUser("carl", "carl secret 2", witness, false, true, false);

    // The owner's run is held inside its transaction: its first file's query is held back.
    TKsRecordingRelay relay(FSite->Port());
    relay.ArmFault(TKsRelayFault::Stall, "<Query PutFile", TKsRelaySide::FromClient, 0);
    std::vector<std::string> options = KshostLogin(relay.Port(), backup);
    options.insert(options.end(), {"--op", "backup"});
    const std::string hostFolder = FFolder.File("host");
    fs::create_directories(hostFolder);
    TKsHostProcess run(options, hostFolder, ConfigHome(), RuntimeDir());
    ASSERT_TRUE(WaitUntil([&] { return relay.FaultHit(); }, std::chrono::seconds(120)));

    const int64_t bobSession = FSite->OpenSession("bob@corp", "bob secret 1");
    auto bobConnection = FSite->Connect();
    TKsUploadClient bob(*bobConnection, bobSession);
    const EKsProtocolError refused = RefusedStart(bob, backup, tkRestore);
    ASSERT_EQ(refused.Code(), 550) << refused.what();

    // From now on Carl's restore of the witness says nothing while its owner asks for it: once
    // it has been ended, the owner's held run has been silent longer than the idle limit.
    const int64_t carlSession = FSite->OpenSession("carl@corp", "carl secret 2");
    auto carlConnection = FSite->Connect();
    TKsUploadClient carl(*carlConnection, carlSession);
    carl.StartTransaction(witness, tkRestore);
    const int64_t ownerSession = FSite->OpenSession(TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword);
    auto ownerConnection = FSite->Connect();
    TKsUploadClient owner(*ownerConnection, ownerSession);
    bool admitted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        const EKsProtocolError answer = RefusedStart(owner, witness, tkBackup);
        ASSERT_TRUE(answer.Code() == 0 || answer.Code() == 550) << answer.what();
        admitted = answer.Code() == 0;
        if (!admitted) {
            // Every other session stays alive meanwhile, as their clients' watchdogs keep them.
            TKsConnectionSettings settings = FSite->Settings();
            for (const int64_t session : {bobSession, carlSession, FSite->Session()}) {
                ksbWatchDog(settings, session);
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }
    ASSERT_TRUE(admitted) << FSite->Server().Output();
    owner.Commit();
    // Carl's client hears that the server ended his restore, and why.
    try {
        carl.SetCurrentRoot(witnessRoot);
        ADD_FAILURE() << "a root was selected in an ended transaction";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 537) << E.what();
        EXPECT_NE(std::string(E.what()).find(
                      Format("The restore transaction on backup #%d was ended by the server", witness)),
                  std::string::npos)
            << E.what();
    }

    // Bob asked, and the owner's run is still the backup's: it goes on and completes.
    const EKsProtocolError still = RefusedStart(bob, backup, tkRestore);
    EXPECT_EQ(still.Code(), 550) << still.what();
    relay.Resume();
    const THostRun ended = run.Finish();
    EXPECT_EQ(ended.ExitCode, 0) << ended.Output;
    const std::string output = FSite->Server().Output();
    EXPECT_EQ(output.find("The backup transaction of user \"ann@corp\""), std::string::npos) << output;
    // What it stored is there for Bob to restore.
    bob.StartTransaction(backup, tkRestore);
    bob.Commit();
}
