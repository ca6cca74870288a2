#include "ksBackupSettings.h"

#include <cstring>
#include <memory>
#include <string>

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

} // namespace
