// A stop asked for while users work: vaultrun keeps serving the sessions that are open (their
// upload transactions run to their commits), refuses new logins of users who are not
// administrators, and ends when the last of the other sessions ends. Every transaction that
// was answered as committed is in the catalog with its stored files, and nothing is left
// half done in the storage.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksAdminRecords.h"
#include "ksCacheEngine.h"
#include "ksDbFileVersions.h"
#include "ksExceptions.h"
#include "ksFaultServer.h"
#include "ksKestrumDbDriver.h"
#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUploadClient.h"

namespace {

constexpr int kWorkers = 2;
constexpr int kTransactions = 4;
constexpr int kFilesEach = 20;

TEST(TKsShutdownUnderLoadTest, AStopWaitsForTheLastSessionAndCutsNoCommit)
{
    TKsFaultConfig config;
    config.Users = kWorkers + 1;
    config.Port = FreeLoopbackPort();
    TKsFaultHome home(config);
    TKsProgramRun run({KS_VAULTRUN_PATH}, home.Path());
    ASSERT_TRUE(WaitUntil([&] { return home.MainLog().find("KestrumBackup server started.") != std::string::npos; },
                          std::chrono::seconds(60)) &&
                WaitUntil([&] { return EchoAnswered(config.Port); }, std::chrono::seconds(10)))
        << run.Output();

    struct TWorker {
        std::unique_ptr<TKsClientConnection> Connection;
        int64_t Session = -1;
        int64_t Backup = -1;
        int64_t Root = -1;
        int Committed = 0;
    };
    std::vector<TWorker> workers(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        workers[w].Connection = FaultConnect(config.Port);
        workers[w].Session = FaultLogin(*workers[w].Connection, TKsFaultHome::UserName(w));
        TKsUploadClient client(*workers[w].Connection, workers[w].Session);
        workers[w].Backup = client.CreateBackup(Format("Worker %d", w));
        workers[w].Root = client.AddRoot(workers[w].Backup, "C:\\Work");
    }

    std::atomic<int> started{0};
    std::mutex lock; // guards failures
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            TWorker& worker = workers[w];
            try {
                TKsUploadClient client(*worker.Connection, worker.Session);
                for (int t = 0; t < kTransactions; ++t) {
                    client.StartTransaction(worker.Backup);
                    client.SetCurrentRoot(worker.Root);
                    ++started;
                    for (int i = 0; i < kFilesEach; ++i) {
                        if (!client.PutFile(Format("t%d-f%03d.txt", t, i),
                                            {FaultPattern(300, static_cast<uint8_t>(i))})) {
                            throw EKsException("a file was refused");
                        }
                    }
                    client.Commit();
                    ++worker.Committed;
                }
            } catch (const std::exception& E) {
                std::lock_guard guard(lock);
                failures.push_back(Format("worker %d: %s", w, E.what()));
            }
        });
    }

    // The stop is asked for while the workers are in their transactions.
    ASSERT_TRUE(WaitUntil([&] { return started.load() >= kWorkers; }, std::chrono::seconds(30)));
    auto admin = FaultConnect(config.Port);
    const int64_t adminSession = FaultLogin(*admin, "admin@corp");
    TKsAdminStack::WriteChangeServerStateRequest(*admin, adminSession, 3);
    TKsStackBase::ExpectOk(*admin);
    {
        auto late = FaultConnect(config.Port);
        try {
            FaultLogin(*late, TKsFaultHome::UserName(kWorkers));
            ADD_FAILURE() << "a login was accepted during the stop";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 524) << E.what();
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
    for (const TWorker& worker : workers) {
        EXPECT_EQ(worker.Committed, kTransactions);
    }

    // The workers leave one by one; the process ends with the last of them.
    FaultCommand(*workers[0].Connection, workers[0].Session, "TerminateSession");
    EXPECT_TRUE(EchoAnswered(config.Port));
    EXPECT_TRUE(run.Running());
    FaultCommand(*workers[1].Connection, workers[1].Session, "TerminateSession");
    int code = -1;
    ASSERT_TRUE(run.WaitExit(code, std::chrono::seconds(60)));
    EXPECT_EQ(code, 0);
    EXPECT_NE(home.MainLog().find("KestrumBackup server stopped."), std::string::npos);

    // What was answered as committed is in the catalog, with its files.
    EXPECT_TRUE(home.StorageFiles("~~T").empty());
    EXPECT_TRUE(home.StorageFiles("T").empty());
    EXPECT_EQ(home.StorageFiles("S").size(), static_cast<size_t>(kWorkers * kTransactions * kFilesEach));
    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, home.Catalog().Settings());
    ASSERT_TRUE(db.ConnectAndStart()) << db.LastError();
    TKsDbFileVersions files(db);
    for (const TWorker& worker : workers) {
        TKsBackupVersionStructs versions;
        files.GetBackupVersions(versions, worker.Backup);
        EXPECT_EQ(versions.size(), static_cast<size_t>(kTransactions));
    }
    db.EndTransactionAndDisconnect(0);
}

} // namespace
