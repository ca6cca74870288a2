// A client that drops in the middle of an upload, and one that falls silent there without
// closing its connection: the incoming file is deleted, the user's pending quota released,
// and once the session has expired its transaction is closed as failed, the files uploaded
// before kept as partial versions, and the backup takes a new transaction.
//
// The silent client stops after the server's answer to its PutFile, where the server waits
// for the file header with the command read time-out of its options (3 s here); inside a
// block the wait is the block transfer's own minute.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ksBlockStack.h"
#include "ksExceptions.h"
#include "ksFaultServer.h"
#include "ksMd5.h"
#include "ksPolling.h"
#include "ksStackBase.h"
#include "ksUploadClient.h"
#include "ksUsersManager.h"

namespace {

enum class TLoss { Drop, Silence };

class TKsLostClientTest : public ::testing::TestWithParam<TLoss> {};

TEST_P(TKsLostClientTest, TheUploadIsUndoneAndTheTransactionClosedAsFailedWithPartialVersions)
{
    TKsFaultConfig config;
    config.SizeHard = 100 * 1000 * 1000;
    TKsFaultServer server(config);
    auto connection = FaultConnect(server.Port());
    const int64_t session = FaultLogin(*connection, TKsFaultHome::UserName(0));
    TKsUploadClient client(*connection, session);
    const int64_t backup = client.CreateBackup("Lost");
    const int64_t root = client.AddRoot(backup, "C:\\Lost");
    client.StartTransaction(backup);
    client.SetCurrentRoot(root);
    ASSERT_TRUE(client.PutFile("done.txt", {FaultPattern(2000, 1)}));

    // A large file: its first block is announced and only partly sent.
    TKsPutFileInfos infos;
    infos.Item.RelativePath = "big.bin";
    infos.Item.Size = 200000;
    infos.Item.Modification = Now();
    TKsBackupStack::WritePutFileRequest(*connection, session, 1, 1, infos, -1, false);
    TKsPutFileReply reply;
    TKsBackupStack::ReadPutFileResponse(*connection, reply);
    ASSERT_EQ(reply.PutType, TKsPutType::SendFile);
    if (GetParam() == TLoss::Drop) {
        const std::vector<uint8_t> block = FaultPattern(200000, 2);
        TKsBlockStack::WriteFileHeader(*connection, TKsUploadClient::kBlockSize, session);
        ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*connection, 200000, true, Md5OfBuffer(block.data(), block.size()),
                                                    200000));
        TKsBlockStack::ReadGoAhead(*connection);
        ASSERT_TRUE(TKsBlockStack::SendBlockData(*connection, block.data(), 5000));
    }
    auto quotas = [&]() -> TKsUserQuotas& {
        return server.Server().UsersManager().LockUser(false, server.Home().UserId(0))->Quotas();
    };
    ASSERT_TRUE(WaitUntil([&] { return !server.Home().StorageFiles("~~T").empty(); }));
    EXPECT_GT(quotas().GetPendingVersions(), 0);
    if (GetParam() == TLoss::Drop) {
        connection->Close();
    }
    // A silent client keeps its connection open: the server gives up on the read.

    // The incoming file goes, the upload's pending size with it; the session then expires
    // and its transaction is closed: the backup is admitted again.
    EXPECT_TRUE(WaitUntil([&] { return server.Home().StorageFiles("~~T").empty(); }, std::chrono::seconds(60)));
    auto next = FaultConnect(server.Port());
    const int64_t nextSession = FaultLogin(*next, TKsFaultHome::UserName(0));
    TKsUploadClient again(*next, nextSession);
    bool admitted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        try {
            again.StartTransaction(backup, tkRestore);
            admitted = true;
        } catch (const EKsProtocolError& E) {
            ASSERT_EQ(E.Code(), 550) << E.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(server.Home().StorageFiles("~~T").empty());
    EXPECT_TRUE(server.Home().StorageFiles("T").empty());
    EXPECT_EQ(server.Home().StorageFiles("S").size(), 1u);
    EXPECT_EQ(quotas().GetPendingVersions(), 0);
    EXPECT_EQ(quotas().GetPendingSize(), 0);
    again.SetCurrentRoot(root);
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    params.GetPV = true;
    TKsBackupStack::WriteGetRootVersionsRequest(*next, nextSession, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(*next, items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].RelativePath, "done.txt");
    FaultCommand(*next, nextSession, "TerminateTransaction");
    // And a new backup transaction runs to its commit.
    again.UploadSmallFiles(backup, root, 1, "after");
}

INSTANTIATE_TEST_SUITE_P(Losses, TKsLostClientTest, ::testing::Values(TLoss::Drop, TLoss::Silence),
                         [](const ::testing::TestParamInfo<TLoss>& Info) {
                             return Info.param == TLoss::Drop ? std::string("Drop") : std::string("Silence");
                         });

} // namespace
