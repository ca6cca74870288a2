/*
 * Writes two reproducible sets of test files and times restic's commands on them, for a benchmark
 * that compares backup programs. One TStamper fills its pools of noise and words from a seed, then
 * serves every file of both sets, so its generator and stamp counter run on from file to file and
 * the order of the writes decides the bytes. MakePeerData must therefore keep its sequence of
 * draws. The restic calls all go through one runner, which starts a child process, waits for it
 * and turns any unsuccessful end into an exception, so a returned time belongs to a command that
 * succeeded.
 */
#include "ksPeerRuns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

extern char** environ;

namespace ksdrive {

namespace {

    constexpr int64_t kKiB = 1024;
    constexpr int64_t kMiB = 1024 * kKiB;
    constexpr size_t kPool = 8 * kMiB; // larger than the chunks of any peer, so none repeats inside a file
    constexpr int64_t kStampEvery = 4 * kKiB;

    // Source bytes of both kinds and the counter of the stamps, shared by every file written.
    class TStamper {
    public:
        // The noise pool draws from the generator first, then the words, and later the sizes and
        // offsets. One draw more or less here shifts everything after it.
        explicit TStamper(uint32_t Seed) : FRandom(Seed), FNoise(kPool), FText(kPool)
        {
            for (char& c : FNoise) {
                c = static_cast<char>(FRandom());
            }
            // Words of a small vocabulary, the common ones far more often: deflate shortens it
            // about as much as documents.
            static const char* const kWords[] = {"the",     "of",     "and",         "backup", "file",  "a",
                                                 "server",  "to",     "version",     "in",     "block", "restore",
                                                 "catalog", "client", "storage",     "user",   "quota", "report",
                                                 "root",    "folder", "transaction", "is",     "for",   "with"};
            constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
            // Rank 0 comes with probability 0.18, rank 1 with 0.18 * 0.82 = 0.148, and so on down.
            // Ranks past the 24 words are clamped to the last, which thus gets about 1 % while its
            // neighbour gets 0.2 %.
            std::geometric_distribution<size_t> rank(0.18);
            size_t at = 0;
            size_t inLine = 0;
            while (at < kPool) {
                const char* word = kWords[std::min(rank(FRandom), kCount - 1)];
                for (const char* c = word; *c != '\0' && at < kPool; ++c) {
                    FText[at++] = *c;
                }
                if (at < kPool) {
                    // The count runs over the whole pool, so words 13, 26, 39 and so on end a
                    // line.
                    FText[at++] = ++inLine % 13 == 0 ? '\n' : ' ';
                }
            }
        }

        std::mt19937& Random() { return FRandom; }

        // Writes Size bytes of Kind's pool from Offset on (wrapping) into the file at Path, a
        // stamp at every 4 KiB of the file.
        void Write(const std::string& Path, bool Random, int64_t Size, size_t Offset)
        {
            const std::vector<char>& pool = Random ? FNoise : FText;
            const int handle = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (handle < 0) {
                throw std::runtime_error("cannot create " + Path + ": " + std::strerror(errno));
            }
            // A Size below 1 MiB makes the piece just that large; Size 0 skips the loop and leaves
            // an empty file.
            std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(Size, 1 * kMiB)));
            int64_t done = 0;
            while (done < Size) {
                const size_t length =
                    static_cast<size_t>(std::min<int64_t>(Size - done, static_cast<int64_t>(piece.size())));
                // A copy stops at the pool's end and goes on at its start: from 4 KiB before the
                // end, a piece of 1 MiB takes 4 KiB, then 1020 KiB from offset 0. Offset must be
                // below kPool on entry, or take would not be a valid length; it carries over to
                // the next piece.
                for (size_t i = 0; i < length;) {
                    const size_t take = std::min(length - i, kPool - Offset);
                    std::memcpy(piece.data() + i, pool.data() + Offset, take);
                    i += take;
                    Offset = (Offset + take) % kPool;
                }
                // done and the piece size are multiples of 4 KiB until the last piece.
                for (size_t at = 0; at + 16 <= length; at += kStampEvery) {
                    char stamp[17];
                    // Fifteen hex digits and a newline make 16 bytes, the 17th being the NUL that
                    // the copy leaves out: stamp 42 is "00000000000002a" and the newline. A tail
                    // shorter than 16 bytes gets no stamp.
                    std::snprintf(stamp, sizeof stamp, "%015llx\n", static_cast<unsigned long long>(FStamps++));
                    std::memcpy(piece.data() + at, stamp, 16);
                }
                // write may take fewer bytes than asked, so the rest is offered again.
                for (size_t written = 0; written < length;) {
                    const ssize_t n = ::write(handle, piece.data() + written, length - written);
                    if (n <= 0) {
                        ::close(handle);
                        throw std::runtime_error("cannot write " + Path + ": " + std::strerror(errno));
                    }
                    written += static_cast<size_t>(n);
                }
                done += static_cast<int64_t>(length);
            }
            ::close(handle);
        }

    private:
        std::mt19937 FRandom;
        std::vector<char> FNoise;
        std::vector<char> FText;
        // Never reset between files: this keeps the stamps distinct across both data sets.
        uint64_t FStamps = 0;
    };

    // Format must hold exactly one conversion for a long long; the result is cut to 63 characters.
    std::string Text(const char* Format, long long Value)
    {
        char text[64];
        std::snprintf(text, sizeof text, Format, Value);
        return text;
    }

} // namespace

TKsPeerData MakePeerData(const std::string& Folder, double Scale)
{
    TStamper stamper(20240611);
    TKsPeerData data;
    data.A = Folder + "/A/";
    data.B = Folder + "/B/";

    // A: the large files hold three quarters; the medium ones pairs around 256 KiB, so that
    // their sizes run from 16 KiB to about 500 KiB and add up to the rest exactly.
    const int64_t total = std::max<int64_t>(static_cast<int64_t>(2.0 * 1024 * kMiB * Scale), 8 * kMiB);
    // The floor of 8 MiB leaves at least 2 MiB to the medium files, enough for four pairs.
    const int64_t large = total * 3 / 4;
    std::filesystem::create_directories(data.A + "large");
    for (int i = 0; i < 6; ++i) {
        // The last file takes the remainder of the division, so the six add up to large exactly.
        const int64_t size = large / 6 + (i == 5 ? large % 6 : 0);
        const bool random = i % 2 == 0;
        stamper.Write(data.A + "large/" + (random ? "random" : "text") + std::to_string(i / 2) + ".bin", random, size,
                      (stamper.Random()() % (kPool / kStampEvery)) * kStampEvery);
        ++data.AFiles;
    }
    const int64_t mediumTotal = total - large;
    const int64_t mean = 256 * kKiB;
    // At Scale 1 the medium part is 512 MiB, which gives 1024 pairs of 512 KiB, 2048 files.
    const int64_t pairs = std::max<int64_t>(1, mediumTotal / mean / 2);
    std::vector<int64_t> sizes;
    for (int64_t i = 0; i < pairs; ++i) {
        // The spread stays below 240 KiB, so the smaller of a pair keeps more than 16 KiB and the
        // larger stays below 496 KiB.
        const int64_t spread = static_cast<int64_t>(stamper.Random()() % static_cast<uint32_t>(mean - 16 * kKiB));
        sizes.push_back(mean + spread);
        sizes.push_back(mean - spread);
    }
    int64_t sum = 0;
    for (const int64_t size : sizes) {
        sum += size;
    }
    // What the pairs leave over, less than 512 KiB, goes to the last file. At Scale 0.01 the
    // medium part is 5368709 bytes, ten pairs take 5242880 and the last file grows by 125829.
    sizes.back() = std::max<int64_t>(1, sizes.back() + mediumTotal - sum);
    data.ABytes = large;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string folder = data.A + Text("medium/m%03lld/", static_cast<long long>(i / 100));
        // A new folder every 100 files, made before its first file because Write creates no
        // folders: file 250 is medium/m002/f00250.bin.
        if (i % 100 == 0) {
            std::filesystem::create_directories(folder);
        }
        const bool random = i % 2 == 0;
        stamper.Write(folder + Text("f%05lld", static_cast<long long>(i)) + (random ? ".bin" : ".txt"), random,
                      sizes[i], (stamper.Random()() % (kPool / kStampEvery)) * kStampEvery);
        ++data.AFiles;
        data.ABytes += sizes[i];
    }

    // B: 100 folders d0/e0 to d9/e9, the files spread evenly over them.
    data.BFiles = std::max<int64_t>(100, static_cast<int64_t>(100000 * Scale) / 100 * 100);
    // BFiles is rounded down to a multiple of 100, so this division is exact and folderIndex ends
    // at 99: 1234 files become 1200, 12 per folder.
    const int64_t perFolder = data.BFiles / 100;
    for (int64_t i = 0; i < data.BFiles; ++i) {
        const int64_t folderIndex = i / perFolder;
        const std::string folder = data.B + Text("d%lld/", folderIndex / 10) + Text("e%lld/", folderIndex % 10);
        if (i % perFolder == 0) {
            std::filesystem::create_directories(folder);
        }
        const bool random = i % 2 == 0;
        // No draw here: 7919 is odd, so the files step through all 2048 offsets before one recurs
        // (0, 1775, 1502, ...). Files 2048 apart share kind and offset, and only their stamps tell
        // them apart.
        stamper.Write(folder + Text("f%06lld", static_cast<long long>(i)) + (random ? ".bin" : ".txt"), random,
                      kStampEvery, static_cast<size_t>((i * 7919) % (kPool / kStampEvery)) * kStampEvery);
    }
    return data;
}

void CountTree(const std::string& Folder, int64_t& Files, int64_t& Bytes)
{
    Files = 0;
    Bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder)) {
        // is_regular_file follows a link to its target, hence the second test; the iterator by
        // itself does not descend into linked folders.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            ++Files;
            Bytes += static_cast<int64_t>(entry.file_size());
        }
    }
}

// Sorts its own copy; an even count gives the mean of the middle two, so 3, 1, 10, 2 gives 2.5.
double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    const size_t middle = Values.size() / 2;
    return Values.size() % 2 == 1 ? Values[middle] : (Values[middle - 1] + Values[middle]) / 2;
}

// Work must exist before the first command: opening the log creates the file but not its folder.
TKsRestic::TKsRestic(const std::string& Work) : FWork(Work), FLog(Work + "/restic.log") {}

std::string TKsRestic::Version()
{
    std::string line;
    // The shell's "not found" message goes to /dev/null, so a missing restic just yields no line.
    if (FILE* pipe = ::popen("restic version 2>/dev/null", "r")) {
        char text[256];
        if (std::fgets(text, sizeof text, pipe) != nullptr) {
            line = text;
        }
        ::pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

void TKsRestic::Init(const std::string& Repository) const
{
    Run({"init", "--repo", Repository});
}

double TKsRestic::Backup(const std::string& Repository, const std::string& Folder) const
{
    ::sync();
    // The sync is done before Run starts its clock, so writing back earlier data is not charged to
    // restic.
    return Run({"backup", "--repo", Repository, "--host", "peers", Folder});
}

double TKsRestic::Restore(const std::string& Repository, const std::string& Target) const
{
    ::sync();
    return Run({"restore", "latest", "--repo", Repository, "--target", Target});
}

double TKsRestic::Run(const std::vector<std::string>& Arguments) const
{
    // The cache lives with the repositories; the password is fixed, as a scheduled job has it.
    std::vector<std::string> words = {"restic", "--cache-dir", FWork + "/restic-cache"};
    words.insert(words.end(), Arguments.begin(), Arguments.end());
    std::vector<std::string> environment = {"RESTIC_PASSWORD=peers fixed password"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The caller's own RESTIC_ variables are dropped, so that they can neither replace the
        // password nor change the repository or options of a measured run.
        if (std::strncmp(*entry, "RESTIC_", 7) != 0) {
            environment.emplace_back(*entry);
        }
    }
    // The pointers refer into the strings of words and environment, so both vectors must be
    // complete by now and stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, FLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the opening of descriptor 1, so that errors reach the log too and not the
    // driver's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The clock includes starting the process, not only restic's work.
    const auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, "restic", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "" : " ") + word;
    }
    // posix_spawnp returns its error number instead of setting errno.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + line + ": " + std::strerror(spawned));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The number is the raw wait status, not the exit code: on Linux, exit code 1 shows as
        // 256.
        throw std::runtime_error(line + " failed with status " + std::to_string(status) + "; see " + FLog);
    }
    return seconds;
}

} // namespace ksdrive
