// One session on four connections: the transaction opened on the first, files of different
// paths uploaded on all four at once, committed on the first, every file then listed; the
// same root and path uploaded on two connections at once gets its refusal.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksBlockStack.h"
#include "ksClock.h"
#include "ksExceptions.h"
#include "ksFaultServer.h"
#include "ksMd5.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUploadClient.h"

namespace {

constexpr int kConnections = 4;
constexpr int kFilesEach = 25;

TEST(TKsSharedSessionTest, FourConnectionsOfOneSessionUploadSideBySideAndCommitTogether)
{
    TKsFaultServer server;
    std::vector<std::unique_ptr<TKsClientConnection>> connections;
    for (int i = 0; i < kConnections; ++i) {
        connections.push_back(FaultConnect(server.Port()));
    }
    const int64_t session = FaultLogin(*connections[0], TKsFaultHome::UserName(0));
    TKsUploadClient first(*connections[0], session);
    const int64_t backup = first.CreateBackup("Shared");
    const int64_t root = first.AddRoot(backup, "C:\\Shared");
    first.StartTransaction(backup);
    first.SetCurrentRoot(root);

    std::mutex lock; // guards failures
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            try {
                TKsUploadClient client(*connections[c], session);
                for (int i = 0; i < kFilesEach; ++i) {
                    const std::vector<uint8_t> bytes =
                        FaultPattern(1000 + static_cast<size_t>(i), static_cast<uint8_t>(c));
                    if (!client.PutFile(Format("c%d\\file%03d.bin", c, i), {bytes})) {
                        throw EKsException(Format("file %d refused", i));
                    }
                }
            } catch (const std::exception& E) {
                std::lock_guard guard(lock);
                failures.push_back(Format("connection %d: %s", c, E.what()));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }

    // The same root and path on two connections at once: the second is refused while the
    // first is between its reply and its blocks.
    {
        TKsPutFileInfos infos;
        infos.Item.RelativePath = "same.txt";
        infos.Item.Size = 3;
        infos.Item.Modification = Now();
        TKsBackupStack::WritePutFileRequest(*connections[1], session, 1, 1, infos, -1, false);
        TKsPutFileReply reply;
        TKsBackupStack::ReadPutFileResponse(*connections[1], reply);
        ASSERT_EQ(reply.PutType, TKsPutType::SendFile);
        TKsBackupStack::WritePutFileRequest(*connections[2], session, 1, 1, infos, -1, false);
        EXPECT_EQ(FaultReadErrorCode(*connections[2]), 558);
        // The first goes on with its blocks; the path is free again afterwards.
        const std::vector<uint8_t> bytes{'a', 'b', 'c'};
        TKsBlockStack::WriteFileHeader(*connections[1], TKsUploadClient::kBlockSize, session);
        ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*connections[1], 3, true, Md5OfBuffer(bytes.data(), 3), 3));
        TKsBlockStack::ReadGoAhead(*connections[1]);
        ASSERT_TRUE(TKsBlockStack::SendBlockData(*connections[1], bytes.data(), bytes.size()));
        TKsStackBase::ReadNotificationExpecting(*connections[1], {100});
    }
    first.Commit();

    first.StartTransaction(backup, tkRestore);
    first.SetCurrentRoot(root);
    const TKsFileVersionItems items = FaultRootVersions(*connections[3], session);
    EXPECT_EQ(items.size(), static_cast<size_t>(kConnections * kFilesEach + 1));
    EXPECT_TRUE(server.Home().StorageFiles("~~T").empty());
    EXPECT_TRUE(server.Home().StorageFiles("T").empty());
    EXPECT_EQ(server.Home().StorageFiles("S").size(), static_cast<size_t>(kConnections * kFilesEach + 1));
    FaultCommand(*connections[2], session, "TerminateTransaction");
}

} // namespace
