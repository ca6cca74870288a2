// A client's word that a stored copy is damaged (client event 24), against vaultrun, as a user
// who may only restore would abuse it: naming the same large versions round after round, first
// without taking a byte of them (each download refused at its first block), then after taking
// them whole. The server reads a copy only on the word of a client that received a block of it
// whole, once, and its reads come after the transactions' ends: each round's end and the
// owner's next start wait for none of them. The reads are counted by the server's log, one
// line per read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksConnection.h"
#include "ksEventRecords.h"
#include "ksExceptions.h"
#include "ksGatewayStack.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace {

constexpr int kVersions = 3;
constexpr int kBlocks = 4;
constexpr size_t kBlockBytes = size_t{1} << 20;

class ReportedCopies : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }

    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // The server's log lines of BackupID's reported copies that hold Text.
    static size_t LinesOf(int64_t BackupID, const std::string& Text)
    {
        const std::string backup = Format("(backup #%d) that the client of session", BackupID);
        std::istringstream output(FSite->Server().Output());
        size_t count = 0;
        for (std::string line; std::getline(output, line);) {
            if (line.find(backup) != std::string::npos && line.find(Text) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

// One round of the co-user: a restore transaction that downloads every version (whole, or
// refusing its first block) and names each one's stored copy damaged, then ends.
void NameCopiesDamaged(TKsVaultrunSite& Site, int64_t Session, int64_t Backup, int64_t Root, size_t Versions,
                       bool Whole)
{
    auto control = Site.Connect();
    TKsUploadClient client(*control, Session);
    client.StartTransaction(Backup, tkRestore);
    client.SetCurrentRoot(Root);
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(*control, Session, params);
    TKsFileVersionItems versions;
    TKsBackupStack::ReadGetRootVersionsResponse(*control, versions);
    ASSERT_EQ(versions.size(), Versions);
    for (const TKsFileVersionItem& version : versions) {
        auto download = Site.Connect();
        TKsBackupStack::WriteGetFileRequest(*download, Session, version.VersionID, 0);
        TKsGetFileResponse response;
        TKsBlockStack::ReadGetFileResponse(*download, response);
        std::vector<uint8_t> bytes(kBlockBytes);
        for (bool last = false; !last;) {
            std::string hash;
            int32_t plain = 0;
            int32_t stored = 0;
            ASSERT_TRUE(TKsBlockStack::ReadBlockHeader(*download, hash, plain, stored, last));
            if (!Whole) {
                TKsStackBase::SendError(*download, 500, "Block refused.");
                break;
            }
            ASSERT_LE(static_cast<size_t>(stored), bytes.size());
            TKsBlockStack::WriteGoAhead(*download);
            size_t size = static_cast<size_t>(stored);
            ASSERT_TRUE(TKsBlockStack::ReceiveBlockData(*download, bytes.data(), size));
        }
        TKsClientEventRequest event;
        event.Class = 24;
        event.Content = version.RelativePath;
        event.ClientDate = LocalNowSeconds();
        TKsGatewayStack::WriteNotifyClientEventRequest(*control, Session, event);
        TKsStackBase::ReadNotificationExpecting(*control, {100});
    }
    TKsMessage terminate;
    terminate.Status.Kind = stQuery;
    terminate.Status.Text = "TerminateTransaction";
    terminate.Status.SessionID = Session;
    TKsStackBase::WriteMessage(*control, terminate);
    TKsStackBase::ExpectOk(*control);
}

} // namespace

// Backup, with its root, holding Versions files of kBlocks blocks of Bytes, shared with a new
// user Name who may only restore; that user's session.
struct TNamedBackup {
    int64_t Backup = -1;
    int64_t Root = -1;
    int64_t Session = -1;
};

TEST_F(ReportedCopies, AUserNamingTheSameLargeCopiesRoundAfterRoundCostsOneReadOfEach)
{
    const auto make = [&](const std::string& Name, int Versions, size_t Bytes) {
        TNamedBackup made;
        made.Backup = FSite->CreateBackup("Named damaged by " + Name);
        made.Root = FSite->AddRoot(made.Backup, "/data/named/" + Name);
        auto connection = FSite->Connect();
        TKsUploadClient owner(*connection, FSite->Session());
        owner.StartTransaction(made.Backup);
        owner.SetCurrentRoot(made.Root);
        for (int file = 0; file < Versions; ++file) {
            std::vector<std::vector<uint8_t>> blocks;
            for (int block = 0; block < kBlocks; ++block) {
                blocks.emplace_back(Bytes, static_cast<uint8_t>(file * kBlocks + block));
            }
            EXPECT_TRUE(owner.PutFile(Format("large%d.bin", file), blocks));
        }
        owner.Commit();
        const std::string password = Name + "'s own secret";
        EXPECT_GT(FSite->AddSharingUser(Name, password, made.Backup, false, true, false), 0);
        made.Session = FSite->OpenSession(Name + "@corp", password);
        return made;
    };
    const TNamedBackup named = make("gina", kVersions, kBlockBytes);
    // A witness whose read tells that every word queued before it was dealt with: the copies
    // are read one at a time, in the order named.
    const TNamedBackup witness = make("hank", 1, 1024);

    // Words on copies of which the client took nothing: no read.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(Format("round %d without a block", round));
        NameCopiesDamaged(*FSite, named.Session, named.Backup, named.Root, kVersions, false);
    }
    NameCopiesDamaged(*FSite, witness.Session, witness.Backup, witness.Root, 1, true);
    ASSERT_TRUE(WaitUntil([&] { return LinesOf(witness.Backup, "reads whole on the server") == 1; },
                          std::chrono::seconds(120)))
        << FSite->Server().Output();
    EXPECT_EQ(LinesOf(named.Backup, "found damaged"), 0u) << FSite->Server().Output();

    // Words on copies taken whole: each copy is read once, however often it is named.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(Format("round %d taken whole", round));
        NameCopiesDamaged(*FSite, named.Session, named.Backup, named.Root, kVersions, true);
        // The end of the round held nothing: the owner's start is admitted at once.
        auto connection = FSite->Connect();
        TKsUploadClient owner(*connection, FSite->Session());
        owner.StartTransaction(named.Backup);
        owner.Rollback();
    }
    ASSERT_TRUE(WaitUntil([&] { return LinesOf(named.Backup, "reads whole on the server") == static_cast<size_t>(kVersions); },
                          std::chrono::seconds(120)))
        << FSite->Server().Output();
    // Named again once every copy was read: each word is told and not acted on.
    NameCopiesDamaged(*FSite, named.Session, named.Backup, named.Root, kVersions, true);
    ASSERT_TRUE(WaitUntil([&] { return LinesOf(named.Backup, "not read again") >= static_cast<size_t>(kVersions); },
                          std::chrono::seconds(120)))
        << FSite->Server().Output();
    EXPECT_EQ(LinesOf(named.Backup, "reads whole on the server"), static_cast<size_t>(kVersions))
        << FSite->Server().Output();
    EXPECT_EQ(LinesOf(named.Backup, "fails the server's read"), 0u);
}

