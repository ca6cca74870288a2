#pragma once
// What the kernel's fault tests share: a vaultrun of the test's own (tests/support/vaultrun,
// real logins), kshost runs of backups and restores against it (directly or through a relay),
// the versions it holds read back over the protocol, and images of real trees on disk to
// compare a restore with its source.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupStack.h"
#include "ksHostRun.h"
#include "ksRecordingRelay.h"
#include "ksTempFolder.h"
#include "ksVaultrunSite.h"

// A regular file as a restore must give it back.
struct TFileImage {
    int64_t Size = 0;
    std::string Md5;
    mode_t Mode = 0;          // st_mode & 07777
    int64_t Modification = 0; // seconds
    uid_t UID = 0;
    gid_t GID = 0;
};

// The regular files below a folder, by relative path ("/" separated, no leading "/").
using TTreeImage = std::map<std::string, TFileImage>;

TTreeImage ImageOf(const std::string& Folder);
// One line per file that is missing, extra or different (bytes, mode, modification time and,
// with Owners, owner and group); empty when the trees are equal.
std::vector<std::string> TreeDifferences(const TTreeImage& Expected, const TTreeImage& Actual, bool Owners);
// Writes Bytes into Path (its folders made) with Mode.
void MakeFile(const std::string& Path, const std::string& Bytes, mode_t Mode = 0644);
// Sets Path's modification and last access times to Seconds (Unix time).
void SetModification(const std::string& Path, int64_t Seconds);
// A modification time of Index's file: a day of June 2024 (summer time, far from the hour that
// repeats when it ends, which a local-clock date cannot tell apart).
int64_t TreeModification(uint32_t Index);
// The mode of Index's file, from 0400 to 04755.
mode_t TreeMode(uint32_t Index);
// The relative path of Index's file of a generated tree: nested folders, names with blanks,
// quotes, a leading dot or a byte outside ASCII, never two that a case-folding catalog would
// take for one.
std::string TreePath(uint32_t Index);
// Writes Count files (TreePath, TreeMode, TreeModification of First..First+Count-1) below
// Folder: text-like or random bytes of 0 to MaxSize bytes, some empty; run as root, every fifth
// file has another owner and group.
void MakeTree(const std::string& Folder, uint32_t First, uint32_t Count, size_t MaxSize = 8192);
// Size bytes of Seed's sequence: text-like when Text, else random-looking.
std::string PatternBytes(size_t Size, uint32_t Seed, bool Text = false);
// Seconds of the local clock (as the kernel's as-of date takes them) of the moment Unix.
int64_t LocalClockSeconds(int64_t Unix);

// The place in a run where a fault strikes: once the client sent Marker and Bytes of Side
// passed after it (see TKsRecordingRelay::ArmFault).
struct TFaultPoint {
    const char* Name;
    const char* Marker;
    TKsRelaySide Side;
    size_t Bytes;
};
// During the listing of the server's versions, inside a block of a large file, and before the
// commit's answer.
extern const TFaultPoint kFaultPoints[3];

class KernelFault : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The configuration of the test's vaultrun; none by default.
    virtual TKsVaultrunConfig SiteConfig() const { return {}; }

    std::string ConfigHome() const { return FFolder.File("config"); }
    std::string RuntimeDir() const { return FFolder.File("run"); }
    std::string Path(const std::string& Name) const { return FFolder.File(Name); }

    // A backup of the user as the console makes it, with the empty files in it, and its one
    // root on Tree.
    struct TBackupOf {
        int64_t Backup = -1;
        int64_t Root = -1;
    };
    TBackupOf NewBackup(const std::string& Name, const std::string& Tree);

    // The options of a kshost run of Operation on BackupID reaching the server at Port (0:
    // the server's own port).
    std::vector<std::string> HostOptions(const std::string& Operation, int64_t BackupID, uint16_t Port = 0) const;
    // A backup run of BackupID to its end.
    THostRun Backup(int64_t BackupID, uint16_t Port = 0, const std::vector<std::string>& More = {});
    // A backup run left running.
    std::unique_ptr<TKsHostProcess> StartBackup(int64_t BackupID, uint16_t Port = 0,
                                                const std::vector<std::string>& More = {});
    // A restore of RootID of BackupID into Into, to its end.
    THostRun Restore(int64_t BackupID, int64_t RootID, const std::string& Into, uint16_t Port = 0,
                     const std::vector<std::string>& More = {});
    // The same left running.
    std::unique_ptr<TKsHostProcess> StartRestore(int64_t BackupID, int64_t RootID, const std::string& Into,
                                                 uint16_t Port = 0, const std::vector<std::string>& More = {});

    // A tree for the fault runs below Path("tree"): Files small files and Large random files
    // of LargeSize bytes in "large/".
    std::string MakeFaultTree(uint32_t Files, uint32_t Large, size_t LargeSize);
    // Changes the fault tree for the next run: its large files and every tenth small one
    // rewritten (Step makes each change differ), so the run has blocks to send.
    void ChangeFaultTree(uint32_t Files, uint32_t Large, size_t LargeSize, uint32_t Step);
    // Every file the run counted done is held by the server with the size the run counted.
    void ExpectDoneFilesStored(const THostRun& Run, int64_t BackupID, int64_t RootID);
    // A clean backup run of BackupID, then a restore of RootID into a fresh folder that equals
    // Tree (owners too, when run as root).
    void ExpectCleanRunRestoresTree(int64_t BackupID, int64_t RootID, const std::string& Tree);

    // The latest versions the server holds for RootID, read in a session of their own (so also
    // after the server was started again).
    std::map<std::string, TKsFileVersionItem> Stored(int64_t BackupID, int64_t RootID);
    // Changes the backup's record as the console would.
    void EditBackup(int64_t BackupID, const std::function<void(TKsBackupStruct&)>& Edit);

    TKsTempFolder FFolder;
    std::unique_ptr<TKsVaultrunSite> FSite;
};
