// Files changing under a backup: a writer grows, shrinks, rewrites and replaces files, and turns
// one into a link and back, while the backup reads them. The run ends; every file is stored
// with a content it really had at some instant (never parts of two) and with the size the
// server recorded, or counted failed; a run after the writer stopped stores them all.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksKernelFault.h"
#include "ksMd5.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr uint32_t kMoving = 8;
constexpr int kMaxOperations = 20000;

// A file the writer changes, its current bytes and every content it ever had.
struct TMovingFile {
    std::string Path;
    std::string Bytes;
    bool IsLink = false;
    std::set<std::string> Contents; // MD5 of each
};

class ChangingFiles : public KernelFault {
protected:
    void Write(TMovingFile& File, const std::string& Bytes)
    {
        File.Bytes = Bytes;
        File.Contents.insert(Md5OfBuffer(Bytes.data(), Bytes.size()));
    }

    // One change of File, chosen by Step; the scratch folder (same file system, outside the
    // tree) holds what is renamed into place.
    void ChangeOnce(TMovingFile& File, uint32_t Step, bool LinkAllowed)
    {
        const std::string scratch = Path("scratch/next");
        const uint32_t kind = LinkAllowed ? Step % 5 : Step % 4;
        if (File.IsLink || kind == 3) {
            // Replaced whole by a rename: the old content stays with whoever opened it.
            const std::string bytes = PatternBytes(kMiB + Step * 4099 % kMiB, Step, Step % 2 == 0);
            WriteTextFile(scratch, bytes);
            ASSERT_EQ(::rename(scratch.c_str(), File.Path.c_str()), 0);
            File.IsLink = false;
            Write(File, bytes);
            return;
        }
        const int handle = ::open(File.Path.c_str(), O_WRONLY);
        ASSERT_GE(handle, 0) << File.Path;
        std::string bytes = File.Bytes;
        if (kind == 0) {
            // Grows by a block appended in one write.
            const std::string more = PatternBytes(64 * 1024, Step);
            ASSERT_EQ(::pwrite(handle, more.data(), more.size(), static_cast<off_t>(bytes.size())),
                      static_cast<ssize_t>(more.size()));
            bytes += more;
        } else if (kind == 1) {
            bytes.resize(bytes.size() / 2 + 1);
            ASSERT_EQ(::ftruncate(handle, static_cast<off_t>(bytes.size())), 0);
        } else if (kind == 2) {
            // Rewritten in place, the same size, in several writes.
            bytes = PatternBytes(bytes.size(), Step + 7, Step % 3 == 0);
            for (size_t at = 0; at < bytes.size(); at += 256 * 1024) {
                const size_t piece = std::min<size_t>(256 * 1024, bytes.size() - at);
                ASSERT_EQ(::pwrite(handle, bytes.data() + at, piece, static_cast<off_t>(at)),
                          static_cast<ssize_t>(piece));
            }
        } else {
            ::close(handle);
            ::unlink(scratch.c_str());
            fs::create_symlink(Path("tree/stable/" + TreePath(0)), scratch);
            ASSERT_EQ(::rename(scratch.c_str(), File.Path.c_str()), 0);
            File.IsLink = true;
            return;
        }
        ::close(handle);
        Write(File, bytes);
    }
};

} // namespace

TEST_F(ChangingFiles, EveryFileIsStoredAsItWasAtSomeInstantOrCountedFailed)
{
    const std::string tree = Path("tree");
    fs::create_directories(Path("scratch"));
    MakeTree(tree + "/stable", 0, 300);
    std::vector<TMovingFile> moving(kMoving);
    for (uint32_t index = 0; index < kMoving; ++index) {
        TMovingFile& file = moving[index];
        file.Path = tree + "/moving/file " + std::to_string(index);
        MakeFile(file.Path, "", 0644);
        Write(file, PatternBytes(2 * kMiB + index * 100000, index, index % 2 == 0));
        WriteTextFile(file.Path, file.Bytes);
    }
    const TBackupOf made = NewBackup("Changing", tree);
    const THostRun first = Backup(made.Backup);
    ASSERT_EQ(first.ExitCode, 0) << first.Output;

    // The writer works until the run under test ends (bounded in count all the same).
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t step = 0; step < kMaxOperations && !stop; ++step) {
            const uint32_t index = step % kMoving;
            // Only the last file becomes a link now and then.
            ChangeOnce(moving[index], step / kMoving, index == kMoving - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::unique_ptr<TKsHostProcess> process = StartBackup(made.Backup);
    const THostRun run = process->Finish();
    stop = true;
    writer.join();
    EXPECT_EQ(run.ExitCode, 0) << run.Output;

    // The versions now on the server: each a content the file had, of the recorded size.
    const std::string restored = Path("restored");
    const THostRun restore = Restore(made.Backup, made.Root, restored);
    ASSERT_EQ(restore.ExitCode, 0) << restore.Output;
    const auto stored = Stored(made.Backup, made.Root);
    const TTreeImage image = ImageOf(restored);
    for (const TMovingFile& file : moving) {
        // Lexically: the last file may have ended as a link, and resolving it would name the
        // file it points to.
        const std::string relative = fs::path(file.Path).lexically_relative(tree).generic_string();
        SCOPED_TRACE(relative);
        ASSERT_EQ(image.count(relative), 1u);
        ASSERT_EQ(stored.count(relative), 1u);
        EXPECT_EQ(image.at(relative).Size, stored.at(relative).Size);
        EXPECT_EQ(file.Contents.count(image.at(relative).Md5), 1u) << "a content the file never had";
    }
    for (const auto& [path, version] : stored) {
        ASSERT_EQ(image.count(path), 1u) << path;
        EXPECT_EQ(image.at(path).Size, version.Size) << path;
    }

    // Once the writer stopped, a run stores every file as it is. Each gets a date of its own
    // first: a rewrite of the same size within the second of the stored version's date is one
    // no comparison by dates can see.
    if (moving.back().IsLink) {
        MakeFile(Path("scratch/next"), "a file again", 0644);
        ASSERT_EQ(::rename(Path("scratch/next").c_str(), moving.back().Path.c_str()), 0);
    }
    for (uint32_t index = 0; index < kMoving; ++index) {
        SetModification(moving[index].Path, TreeModification(9000 + index));
    }
    ExpectCleanRunRestoresTree(made.Backup, made.Root, tree);
}
