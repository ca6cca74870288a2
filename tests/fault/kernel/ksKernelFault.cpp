/*
 * Builds file trees whose content follows entirely from an index or a seed, runs kshost backups
 * and restores on them, and checks the result against the disk and the server. Tree helpers write
 * each file from its index, and ImageOf and TreeDifferences later compare the source with what a
 * restore gave back. The fixture owns one server site per test; SetUp must have made it before a
 * backup is created or a run started. Runs reach that site directly or through a relay's port, and
 * their event lines are checked against the versions read back in a separate session.
 */
#include "ksKernelFault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#include "ksMd5.h"
#include "ksRootWorkersRun.h"
#include "linkgate.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSuccess = 0x80000000u;
// The backup record's option that takes empty files in.
constexpr uint32_t kIncludeEmptyFiles = 0x4;

} // namespace

// The order matters: the tests walk the whole table, and the mirror test also takes entry 1 by its
// index as the point inside a block.
const TFaultPoint kFaultPoints[3] = {
    {"during the version listing", "<Query GetRootVersions", TKsRelaySide::FromServer, 1500},
    {"inside a block", "<Query PutFile", TKsRelaySide::FromClient, 300 * 1024},
    {"before the commit's answer", "<Query CommitTransaction", TKsRelaySide::FromServer, 0},
};

// Links are neither followed nor recorded below Folder, so a link standing where a file is
// expected shows up as missing in TreeDifferences. A folder that can't be read fails the test, and
// the image holds only what was read until then.
TTreeImage ImageOf(const std::string& Folder)
{
    TTreeImage image;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(Folder, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        struct stat status {};
        if (::lstat(entry->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        TFileImage file;
        file.Size = status.st_size;
        file.Md5 = Md5OfFile(entry->path().string());
        // The mask keeps the set-ID and sticky bits beside the permissions, so a restore that
        // loses the 04000 of 04755 is noticed.
        file.Mode = status.st_mode & 07777;
        file.Modification = status.st_mtim.tv_sec;
        file.UID = status.st_uid;
        file.GID = status.st_gid;
        image[fs::relative(entry->path(), Folder).generic_string()] = file;
    }
    EXPECT_FALSE(error) << Folder << ": " << error.message();
    return image;
}

// The first pass finds missing and changed files, the second the extra ones. One file can give
// several lines, for instance one for its bytes and one for its mode.
std::vector<std::string> TreeDifferences(const TTreeImage& Expected, const TTreeImage& Actual, bool Owners)
{
    std::vector<std::string> differences;
    for (const auto& [path, expected] : Expected) {
        const auto found = Actual.find(path);
        if (found == Actual.end()) {
            differences.push_back("missing: " + path);
            continue;
        }
        const TFileImage& actual = found->second;
        if (actual.Size != expected.Size || actual.Md5 != expected.Md5) {
            differences.push_back("bytes: " + path + " (" + std::to_string(actual.Size) + " bytes, " +
                                  std::to_string(expected.Size) + " expected)");
        }
        // Modes are printed in decimal: 0644 reads as 420 and 04755 as 2541.
        if (actual.Mode != expected.Mode) {
            differences.push_back("mode: " + path + " (" + std::to_string(actual.Mode) + ", " +
                                  std::to_string(expected.Mode) + " expected)");
        }
        if (actual.Modification != expected.Modification) {
            differences.push_back("modification: " + path + " (" + std::to_string(actual.Modification) + ", " +
                                  std::to_string(expected.Modification) + " expected)");
        }
        if (Owners && (actual.UID != expected.UID || actual.GID != expected.GID)) {
            differences.push_back("owner: " + path);
        }
    }
    for (const auto& entry : Actual) {
        if (Expected.count(entry.first) == 0) {
            differences.push_back("extra: " + entry.first);
        }
    }
    return differences;
}

void MakeFile(const std::string& Path, const std::string& Bytes, mode_t Mode)
{
    fs::create_directories(fs::path(Path).parent_path());
    // A read-only file of the tree is rewritten as its owner would: made writable first.
    ::chmod(Path.c_str(), 0600);
    WriteTextFile(Path, Bytes);
    // Set after the write, so that the umask has no part in the result and a mode without write
    // permission, such as 0400, doesn't block the writing.
    ASSERT_EQ(::chmod(Path.c_str(), Mode), 0) << Path;
}

// Call it after the last write to the file, since writing moves the modification time. A link at
// Path is dated itself, not its target.
void SetModification(const std::string& Path, int64_t Seconds)
{
    struct timespec times[2] = {{static_cast<time_t>(Seconds), 0}, {static_cast<time_t>(Seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << Path;
}

int64_t TreeModification(uint32_t Index)
{
    // 2024-06-01 10:00:00 UTC, then a few minutes apart over less than a month.
    return 1717236000 + static_cast<int64_t>(Index % 7919) * 307;
}

// The last decimal digit of Index picks the mode: 7, 17 and 27 all give 04755. Digits 4 and 5 give
// read-only files, which MakeFile must unlock before a rewrite.
mode_t TreeMode(uint32_t Index)
{
    static const mode_t kModes[] = {0644, 0600, 0755, 0640, 0400, 0444, 0700, 04755, 0664, 0604};
    return kModes[Index % (sizeof kModes / sizeof kModes[0])];
}

// Index % 8 picks the name and Index / 8 % 7 the folder, so 13 gives "docs/n13" and 26 gives
// ".config/it's 26". The pairs repeat after 56, but the number in the name keeps paths apart. The
// divisors must follow the tables' lengths.
std::string TreePath(uint32_t Index)
{
    static const char* const kFolders[] = {
        "", "docs/", "docs/2024 reports/", ".config/", "src/lib/deep/", "caf\xE9/", "it's \"quoted\"/"};
    static const char* const kNames[] = {"file %u.txt",     ".hidden%u", "it's %u",           "say \"%u\".doc",
                                         "r\xE9sum\xE9 %u", "n%u",       "  two  blanks %u ", "data-%u.bin"};
    char name[64];
    std::snprintf(name, sizeof name, kNames[Index % 8], Index);
    return std::string(kFolders[(Index / 8) % 7]) + name;
}

void MakeTree(const std::string& Folder, uint32_t First, uint32_t Count, size_t MaxSize)
{
    for (uint32_t index = First; index < First + Count; ++index) {
        const std::string path = Folder + "/" + TreePath(index);
        // Multiples of 13 are empty; the others spread over 0 to MaxSize. With a MaxSize of 8192,
        // index 1 gets 7919 bytes and index 2 gets 15838 % 8193 = 7645.
        const size_t size = index % 13 == 0 ? 0 : (static_cast<size_t>(index) * 7919u) % (MaxSize + 1);
        MakeFile(path, PatternBytes(size, index, index % 2 == 0), TreeMode(index));
        // Index 6, for example, gets owner 4000 and group 4102.
        if (::geteuid() == 0 && index % 5 == 1) {
            // Other owners, which only root can give and a restore as root must give back.
            ASSERT_EQ(::lchown(path.c_str(), 4000 + index % 3, 4100 + index % 4), 0) << path;
            // A change of owner can clear the set-ID bits, so the mode is set again after it.
            ASSERT_EQ(::chmod(path.c_str(), TreeMode(index)), 0) << path;
        }
        SetModification(path, TreeModification(index));
    }
}

// The same arguments give the same bytes on each run, because the generator's sequence is fixed by
// the C++ standard. Its raw values are used directly, as the library's distributions may differ
// between implementations. To change a file without changing its size, pass another seed.
std::string PatternBytes(size_t Size, uint32_t Seed, bool Text)
{
    std::string bytes(Size, '\0');
    std::mt19937 random(Seed);
    if (Text) {
        static const char* const kWords[] = {"backup ", "vault ",   "file ",  "the ",
                                             "of ",     "restore ", "data\n", "root "};
        size_t at = 0;
        // The last word is cut off where Size is reached.
        while (at < Size) {
            const char* word = kWords[random() % 8];
            for (size_t index = 0; word[index] != '\0' && at < Size; ++index) {
                bytes[at++] = word[index];
            }
        }
    } else {
        // Each draw fills four bytes, lowest first whatever the machine's byte order. A Size of 6
        // takes two draws and uses two bytes of the second.
        for (size_t at = 0; at < Size; at += 4) {
            const uint32_t value = random();
            for (size_t index = 0; index < 4 && at + index < Size; ++index) {
                bytes[at + index] = static_cast<char>(value >> (8 * index));
            }
        }
    }
    return bytes;
}

// The offset is the one in force at that moment, summer time included: two hours east of UTC,
// 1717236000 becomes 1717243200.
int64_t LocalClockSeconds(int64_t Unix)
{
    const time_t moment = static_cast<time_t>(Unix);
    struct tm local {};
    ::localtime_r(&moment, &local);
    return Unix + local.tm_gmtoff;
}

void KernelFault::SetUp()
{
    // Made here rather than in a constructor, where the virtual SiteConfig would not reach a
    // derived fixture's override.
    FSite = std::make_unique<TKsVaultrunSite>(SiteConfig());
    ASSERT_TRUE(FSite->Ready());
}

void KernelFault::TearDown()
{
    // Members of a derived fixture are destroyed before those of this class. Ending the site here
    // has it gone before them, such as the mail server that RemovedSession's configuration points
    // to.
    FSite.reset();
}

KernelFault::TBackupOf KernelFault::NewBackup(const std::string& Name, const std::string& Tree)
{
    TBackupOf made;
    made.Backup = FSite->CreateBackup(Name);
    made.Root = FSite->AddRoot(made.Backup, Tree);
    // MakeTree leaves every thirteenth file empty and the comparison expects those back. The bit
    // is added to the record's other options, which stay as they were.
    EditBackup(made.Backup, [](TKsBackupStruct& Record) { Record.Options |= kIncludeEmptyFiles; });
    return made;
}

// Backups and restores share one fixed pass phrase and the same login. A relay's port passed as
// Port puts the relay between kshost and the server.
std::vector<std::string> KernelFault::HostOptions(const std::string& Operation, int64_t BackupID, uint16_t Port) const
{
    std::vector<std::string> options = {"--op", Operation, "--passphrase", "a pass phrase of the user's"};
    const std::vector<std::string> login = KshostLogin(Port != 0 ? Port : FSite->Port(), BackupID);
    options.insert(options.end(), login.begin(), login.end());
    return options;
}

THostRun KernelFault::Backup(int64_t BackupID, uint16_t Port, const std::vector<std::string>& More)
{
    std::vector<std::string> options = HostOptions("backup", BackupID, Port);
    options.insert(options.end(), More.begin(), More.end());
    return RunKshost(options, FFolder.Path(), ConfigHome(), RuntimeDir());
}

// Returns while the run is going on, so a test can wait for a relay's fault and kill the server
// before it calls Finish.
std::unique_ptr<TKsHostProcess> KernelFault::StartBackup(int64_t BackupID, uint16_t Port,
                                                         const std::vector<std::string>& More)
{
    std::vector<std::string> options = HostOptions("backup", BackupID, Port);
    options.insert(options.end(), More.begin(), More.end());
    return std::make_unique<TKsHostProcess>(options, FFolder.Path(), ConfigHome(), RuntimeDir());
}

THostRun KernelFault::Restore(int64_t BackupID, int64_t RootID, const std::string& Into, uint16_t Port,
                              const std::vector<std::string>& More)
{
    return StartRestore(BackupID, RootID, Into, Port, More)->Finish();
}

std::unique_ptr<TKsHostProcess> KernelFault::StartRestore(int64_t BackupID, int64_t RootID, const std::string& Into,
                                                          uint16_t Port, const std::vector<std::string>& More)
{
    std::vector<std::string> options = HostOptions("restore", BackupID, Port);
    options.push_back("--target");
    // The target joins the root and its folder with a colon, as in "7:/some/folder".
    options.push_back(std::to_string(RootID) + ":" + Into);
    options.insert(options.end(), More.begin(), More.end());
    return std::make_unique<TKsHostProcess>(options, FFolder.Path(), ConfigHome(), RuntimeDir());
}

std::string KernelFault::MakeFaultTree(uint32_t Files, uint32_t Large, size_t LargeSize)
{
    std::string tree = Path("tree");
    MakeTree(tree, 0, Files);
    for (uint32_t index = 0; index < Large; ++index) {
        MakeFile(tree + "/large/part " + std::to_string(index), PatternBytes(LargeSize, 100 + index), 0640);
    }
    return tree;
}

// Pass the Files, Large and LargeSize given to MakeFaultTree, as the paths are built again from
// the same indexes.
void KernelFault::ChangeFaultTree(uint32_t Files, uint32_t Large, size_t LargeSize, uint32_t Step)
{
    const std::string tree = Path("tree");
    // One day later per step: step 0 gives 1717322400 and step 1 gives 1717408800. Large files
    // keep their size, so the new date is what tells the comparison that they changed.
    const int64_t later = TreeModification(0) + (Step + 1) * 86400;
    for (uint32_t index = 0; index < Large; ++index) {
        const std::string path = tree + "/large/part " + std::to_string(index);
        MakeFile(path, PatternBytes(LargeSize, 1000 * (Step + 1) + index), 0640);
        SetModification(path, later);
    }
    // Step 0 rewrites files 0, 10, 20 and so on, step 1 files 1, 11, 21; after ten steps the
    // choice starts again.
    for (uint32_t index = Step % 10; index < Files; index += 10) {
        const std::string path = tree + "/" + TreePath(index);
        MakeFile(path, PatternBytes(100 + index, index + 1000 * (Step + 1)), TreeMode(index));
        SetModification(path, later);
    }
}

// Checks one direction only: a stored version that this run didn't count, such as an unchanged
// file's, is no failure.
void KernelFault::ExpectDoneFilesStored(const THostRun& Run, int64_t BackupID, int64_t RootID)
{
    const auto stored = Stored(BackupID, RootID);
    for (const std::string& line : Run.LinesOf("OnFileDone")) {
        const std::string path = EventPath(line);
        const auto found = stored.find(path);
        if (found == stored.end()) {
            ADD_FAILURE() << "counted done, not stored: " << path;
            continue;
        }
        EXPECT_EQ(std::to_string(found->second.Size), HostEventField(line, "Size")) << path;
    }
}

void KernelFault::ExpectCleanRunRestoresTree(int64_t BackupID, int64_t RootID, const std::string& Tree)
{
    const THostRun clean = Backup(BackupID);
    ASSERT_EQ(clean.ExitCode, 0) << clean.Output;
    ExpectDoneFilesStored(clean, BackupID, RootID);
    // The name depends on the backup alone, so repeated calls for one backup restore into the same
    // folder.
    const std::string restored = Path("restored " + std::to_string(BackupID));
    const THostRun restore = Restore(BackupID, RootID, restored);
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    // Comparing with an empty list makes a failure print each difference. Owners count only as
    // root, since other users can't give files away.
    EXPECT_EQ(TreeDifferences(ImageOf(Tree), ImageOf(restored), ::geteuid() == 0), std::vector<std::string>{});
}

std::map<std::string, TKsFileVersionItem> KernelFault::Stored(int64_t BackupID, int64_t RootID)
{
    TKsConnectionSettings settings = FSite->Settings();
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword, BackupID, 4);
    TKsOpenSessionResult session{};
    ksbOpenSessionEx(&session, &settings, request);
    EXPECT_EQ(session.Success, 1) << session.ErrorCode;
    // A fatal assertion needs a function returning void, so a failed login is recorded above and
    // an empty map returned.
    if (session.Success != 1) {
        return {};
    }
    auto versions = KsStoredVersions(FSite->Port(), session.SessionID, BackupID, RootID);
    ksbCloseSession(settings, session.SessionID);
    ksbGracefullyDisconnectSockets(settings, session.SessionID);
    return versions;
}

void KernelFault::EditBackup(int64_t BackupID, const std::function<void(TKsBackupStruct&)>& Edit)
{
    ASSERT_TRUE(FSite->EditBackup(BackupID, Edit));
}
