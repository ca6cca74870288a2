// Quotas under concurrency: two sessions of one user upload at once, each into a backup of
// its own, against a hard limit on the number of versions and against one on the stored
// size. Together they never pass the limit, and they get up to it: every refusal comes when
// the limit is reached. Neither waits for the other, so one may start its transaction (which
// reloads the user's usage) while the other commits.

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksFaultServer.h"
#include "ksText.h"
#include "ksUploadClient.h"

namespace {

constexpr int kClients = 2;
constexpr int kAttemptsEach = 12;
constexpr int kLimitFiles = 10;
constexpr size_t kFileSize = 1000;

struct TRaceCase {
    const char* Name;
    int64_t VersionsHard;
    int64_t SizeHard;
    // The code of a refusal: the put type for versions, the error for a block.
    TKsPutType RefusedPutType;
    int32_t RefusedCode;
};

// Named in test names and messages by its name alone.
void PrintTo(const TRaceCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class TKsQuotaRaceTest : public ::testing::TestWithParam<TRaceCase> {};

TEST_P(TKsQuotaRaceTest, TwoUploadsOfOneUserNeverBothPassTheLastBytes)
{
    const TRaceCase& race = GetParam();
    TKsFaultConfig config;
    config.VersionsHard = race.VersionsHard;
    config.SizeHard = race.SizeHard;
    TKsFaultServer server(config);

    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::mutex lock; // guards failures
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            try {
                auto connection = FaultConnect(server.Port());
                const int64_t session = FaultLogin(*connection, TKsFaultHome::UserName(0));
                TKsUploadClient client(*connection, session);
                const int64_t backup = client.CreateBackup(Format("Race %d", c));
                const int64_t root = client.AddRoot(backup, Format("C:\\Race%d", c));
                client.StartTransaction(backup);
                client.SetCurrentRoot(root);
                for (int i = 0; i < kAttemptsEach; ++i) {
                    TKsPutType type = TKsPutType::SendFile;
                    try {
                        if (client.PutFile(Format("f%03d.bin", i), {FaultPattern(kFileSize, static_cast<uint8_t>(i))},
                                           &type)) {
                            ++accepted;
                        } else if (type == race.RefusedPutType) {
                            ++refused;
                        } else {
                            throw EKsException(Format("put type %d", static_cast<int>(type)));
                        }
                    } catch (const EKsProtocolError& E) {
                        if (E.Code() != race.RefusedCode) {
                            throw;
                        }
                        ++refused;
                    }
                }
                client.Commit();
                FaultCommand(*connection, session, "TerminateSession");
            } catch (const std::exception& E) {
                std::lock_guard guard(lock);
                failures.push_back(Format("client %d: %s", c, E.what()));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
    EXPECT_EQ(accepted.load(), kLimitFiles);
    EXPECT_EQ(refused.load(), kClients * kAttemptsEach - kLimitFiles);
    EXPECT_EQ(server.Home().StorageFiles("S").size(), static_cast<size_t>(kLimitFiles));
    EXPECT_TRUE(server.Home().StorageFiles("~~T").empty());
}

INSTANTIATE_TEST_SUITE_P(Limits, TKsQuotaRaceTest,
                         ::testing::Values(TRaceCase{"Versions", kLimitFiles, 0, TKsPutType::HardQuota, -1},
                                           // Room for ten files and half of one more.
                                           TRaceCase{"Size", 0, kLimitFiles* kFileSize + kFileSize / 2,
                                                     TKsPutType::SendFile, 572}),
                         [](const ::testing::TestParamInfo<TRaceCase>& Info) { return std::string(Info.param.Name); });

} // namespace
