#include "ksBackupSettings.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelTestSupport.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class BackupSettingsTest : public KernelTest {};

TEST_F(BackupSettingsTest, ParametersAtCreation)
{
    const TKsBackupParams params;
    EXPECT_TRUE(params.PipelineThreads);
    EXPECT_FALSE(params.Mirror);
    EXPECT_EQ(params.Roots.Count(), 0u);
    EXPECT_EQ(params.CompareFlags, 0);
    EXPECT_EQ(params.WorkFolder, "");
    EXPECT_FALSE(params.CompareMetadata);
    EXPECT_FALSE(params.UseArchiveBit);
    EXPECT_EQ(params.OriginalPlatform, 0);
    EXPECT_FALSE(params.FollowJunctions);
    EXPECT_FALSE(params.IncludeEmptyFiles);
    EXPECT_FALSE(params.IncludeSystemFiles);
    EXPECT_FALSE(params.TrustServerHash);
    EXPECT_TRUE(params.SaveAlerts);
    EXPECT_FALSE(params.UseShadowCopies);
    EXPECT_TRUE(params.ReportEvents);
    EXPECT_TRUE(params.ResetArchiveBits);
    EXPECT_EQ(params.SnapshotSetID, -1);

    const auto settings = std::make_unique<TKsBackupSettings>();
    EXPECT_FALSE(settings->SnapshotsActive);
    EXPECT_EQ(settings->SnapshotRequest.VolumeCount, 0);
    EXPECT_EQ(+settings->ExecuteParams.Operation, 0);
    EXPECT_EQ(+settings->ConnectionSettings.Port, 0);
    EXPECT_EQ(+settings->BackupInfos.ID, 0);
}

TEST_F(BackupSettingsTest, EncryptionPassPhraseByOperation)
{
    struct Case {
        int32_t Operation;
        bool UseRestorePassPhrase;
        const char* Expected;
    };
    const Case cases[] = {
        {0, false, "profile phrase"}, {0, true, "profile phrase"}, // a backup always uses the profile's
        {1, false, "profile phrase"}, {1, true, "restore phrase"}, {2, false, "profile phrase"},
        {2, true, "restore phrase"},  {3, true, "profile phrase"},
    };
    for (const Case& c : cases) {
        const auto settings = std::make_unique<TKsBackupSettings>();
        std::strcpy(settings->UserSettings.PassPhrase, "profile phrase");
        std::strcpy(settings->ExecuteParams.RestorePassPhrase, "restore phrase");
        settings->ExecuteParams.Operation = c.Operation;
        settings->ExecuteParams.UseRestorePassPhrase = c.UseRestorePassPhrase ? 1 : 0;
        EXPECT_EQ(settings->GetEncryptionPassPhrase(), c.Expected)
            << "operation " << c.Operation << " flag " << c.UseRestorePassPhrase;
    }
}

TEST_F(BackupSettingsTest, PassPhrasesThatFillTheirWholeArray)
{
    // 1024 characters without a NUL: the whole array, and not a byte of what follows it.
    const auto settings = std::make_unique<TKsBackupSettings>();
    std::memset(settings->ExecuteParams.RestorePassPhrase, 'r', sizeof settings->ExecuteParams.RestorePassPhrase);
    std::memset(settings->UserSettings.PassPhrase, 'p', sizeof settings->UserSettings.PassPhrase);
    std::memset(settings->UserSettings.WorkFolder, 'w', sizeof settings->UserSettings.WorkFolder);
    settings->ExecuteParams.OnClearRunStart = reinterpret_cast<TKsOnNotify>(uintptr_t{0x4141414141414141});
    settings->ExecuteParams.Operation = 2;
    settings->ExecuteParams.UseRestorePassPhrase = 1;
    EXPECT_EQ(settings->GetEncryptionPassPhrase(), std::string(1024, 'r'));
    settings->ExecuteParams.UseRestorePassPhrase = 0;
    EXPECT_EQ(settings->GetEncryptionPassPhrase(), std::string(1024, 'p'));
}


// The run's wait for its backup lasts the host's bound even once a wait for a place was spent,
// and its host hears it once, as a wait for the backup, with the server's words on who holds it.
TEST_F(BackupSettingsTest, TheWaitForTheBackupHasTheHostsWholeBoundAndIsToldOnce)
{
    TKsBackupSettings settings;
    settings.ExecuteParams.LocalSettings.LimitWaitSeconds = 90;
    std::vector<std::string> told;
    settings.OnLimitWait = [&](const std::string& Text) { told.push_back(Text); };
    settings.LimitWaitSpent.store(true);
    EXPECT_EQ(settings.NewLimitWait().LongestWait(), 30000u);
    TKsLimitWait wait = settings.NewBackupWait();
    EXPECT_EQ(wait.LongestWait(), 90000u);
    const std::string refusal = "Backup currently in use. It is held by a restore of user \"bob@corp\". (550)";
    uint32_t pauses = 0;
    for (uint32_t pause = wait.NextPause(refusal); pause > 0; pause = wait.NextPause(refusal)) {
        EXPECT_LE(pause, 8000u);
        settings.TellLimitWait(wait, pause, "test", TKsRunWait::Backup);
        ++pauses;
    }
    EXPECT_EQ(wait.Waited(), 90000u);
    EXPECT_GT(pauses, 10u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "The backup is in use on the server; the run waits for it, up to 90 s: " + refusal);
    // Its end leaves the run's later waits for a place as they were.
    settings.LimitWaitSpent.store(false);
    EXPECT_EQ(settings.NewLimitWait().LongestWait(), 90000u);
}

} // namespace
