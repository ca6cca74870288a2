// Changes that keep a file's size and modification second, stored whatever the clocks of the
// server and of the client did between two runs: vaultrun and kshost (tests/support/kshost) run
// on clocks of their own, moved by libfaketime (the server's through a file it reads at each
// reading of its clock, each kshost run's by its environment), while the files' own dates stay
// on the machine's clock. Each case runs two backups, each on the clocks the case gives, then
// restores: the newest, as of a moment between the runs, and as of a moment before the first.
// A second suite keeps the machine's clock out: both clocks set to the case's dates, in zones
// whose offset changes with the season between the runs and the restores.

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksScopedEnvironment.h"
#include "ksVaultrunSite.h"

namespace fs = std::filesystem;

namespace {

constexpr char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
constexpr int64_t kHour = 3600;

// What LD_PRELOAD holds for a child program on a clock of its own. A child built with
// AddressSanitizer, as this test then is, refuses to start when a preloaded library comes
// before the sanitizer's runtime ("ASan runtime does not come first"), and told to start
// anyway it dies in its first timed wait: the runtime this test runs on is named first.
std::string FakeTimePreload()
{
    std::string runtime;
#if defined(__SANITIZE_ADDRESS__)
    dl_iterate_phdr(
        [](dl_phdr_info* Info, size_t, void* Found) {
            const std::string name = Info->dlpi_name != nullptr ? Info->dlpi_name : "";
            if (name.find("/libasan.so") == std::string::npos) {
                return 0;
            }
            *static_cast<std::string*>(Found) = name;
            return 1;
        },
        &runtime);
#endif
    return runtime.empty() ? std::string(kFakeTimeLibrary) : runtime + ":" + kFakeTimeLibrary;
}

// A libfaketime offset: "+N" or "-N" seconds.
std::string FakeOffset(int64_t Seconds)
{
    return (Seconds < 0 ? "" : "+") + std::to_string(Seconds);
}

int64_t RealNow()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// The instant summer time ends in Europe/Paris in October of the machine's year, or the year
// before when it has not come yet: 01:00 UTC on the last Sunday of October.
int64_t LastAutumnChange()
{
    const auto changeOf = [](int Year) {
        std::tm day{};
        day.tm_year = Year - 1900;
        day.tm_mon = 9;
        day.tm_mday = 31;
        day.tm_hour = 1;
        const time_t last = ::timegm(&day);
        std::tm parts{};
        ::gmtime_r(&last, &parts);
        return static_cast<int64_t>(last) - static_cast<int64_t>(parts.tm_wday) * 24 * kHour;
    };
    std::tm now{};
    const time_t real = std::time(nullptr);
    ::gmtime_r(&real, &now);
    const int64_t change = changeOf(now.tm_year + 1900);
    return change < RealNow() ? change : changeOf(now.tm_year + 1900 - 1);
}

// One clock case: how far each side's clock reads from the machine's during each run (the
// client's during the restores too), in seconds. The server runs in Europe/Paris, the client
// in UTC.
struct TClockCase {
    const char* Name;
    int64_t ServerFirst;
    int64_t ServerSecond;
    int64_t ClientFirst;
    int64_t ClientSecond;
    // The server's clock passes the end of summer time between the runs: its offsets are then
    // taken from ten minutes before and after it.
    bool AutumnChange = false;
    // The server's clock went back between the runs, further than the runs are apart: it dated
    // the second run before the first, so no moment of its clock lies between them.
    bool RunsOutOfOrder = false;
};

class HostClockChange : public KernelTest, public ::testing::WithParamInterface<TClockCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kFakeTimeLibrary)) << kFakeTimeLibrary << " is missing: scripts/setup installs it";
        FServerClock = FFolder.File("server-clock");
        SetServerOffset(0);
        const TKsScopedEnvironment zone("TZ", std::string("Europe/Paris"));
        const TKsScopedEnvironment preload("LD_PRELOAD", FakeTimePreload());
        const TKsScopedEnvironment file("FAKETIME_TIMESTAMP_FILE", FServerClock);
        const TKsScopedEnvironment fresh("FAKETIME_NO_CACHE", std::string("1"));
        const TKsScopedEnvironment monotonic("FAKETIME_DONT_FAKE_MONOTONIC", std::string("1"));
        FSite = std::make_unique<TKsVaultrunSite>();
        ASSERT_TRUE(FSite->Ready());
    }

    void TearDown() override { FSite.reset(); }

    // The server's clock reads Offset seconds from the machine's from its next reading on.
    void SetServerOffset(int64_t Offset)
    {
        const std::string temporary = FServerClock + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << FakeOffset(Offset) << "\n";
        }
        fs::rename(temporary, FServerClock);
    }

    // kshost on a clock Offset seconds from the machine's, in UTC.
    THostRun Run(int64_t Backup, int64_t Offset, std::vector<std::string> Options)
    {
        const TKsScopedEnvironment zone("TZ", std::string("UTC"));
        const TKsScopedEnvironment preload("LD_PRELOAD", FakeTimePreload());
        const TKsScopedEnvironment fake("FAKETIME", FakeOffset(Offset));
        const TKsScopedEnvironment monotonic("FAKETIME_DONT_FAKE_MONOTONIC", std::string("1"));
        std::vector<std::string> all = KshostLogin(FSite->Port(), Backup);
        all.insert(all.end(), Options.begin(), Options.end());
        return RunKshost(all, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    // The machine's clock once it has passed Moment.
    static void WaitPast(int64_t Moment)
    {
        ASSERT_TRUE(WaitUntil([&] { return RealNow() > Moment; }, std::chrono::minutes(1)));
    }

    std::unique_ptr<TKsVaultrunSite> FSite;
    std::string FServerClock;
};

void WriteFile(const std::string& Path, const std::string& Bytes)
{
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Bytes;
}

std::string ReadFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A case's name as a test's: its letters and digits, each other run of characters one "_".
std::string CaseName(const char* Name)
{
    std::string name;
    for (const char* c = Name; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
            name += *c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

// Sets the file's modification time to Seconds and Nanoseconds.
void SetModified(const std::string& Path, time_t Seconds, long Nanoseconds)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {Seconds, Nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0) << Path;
}

} // namespace

const TClockCase kClockCases[] = {
    {"the server's summer time ends, the client in UTC", 0, 0, 0, 0, true},
    {"the server's clock an hour ahead, then set right", kHour, 0, 0, 0, false, true},
    {"the client's clock set forward an hour", 0, 0, 0, kHour},
    {"the client's clock set back an hour", 0, 0, 0, -kHour},
    {"the client's clock an hour ahead, then set right", 0, 0, kHour, 0},
    {"the client's clock 3 s ahead", 0, 0, 3, 3},
    {"the client's clock 3 s behind", 0, 0, -3, -3},
    {"the client's clock 30 min ahead", 0, 0, 1800, 1800},
    {"the client's clock 30 min behind", 0, 0, -1800, -1800},
    {"the client's clock 25 h ahead", 0, 0, 25 * kHour, 25 * kHour},
    {"the client's clock 25 h behind", 0, 0, -25 * kHour, -25 * kHour},
};

TEST_P(HostClockChange, AChangeKeepingSizeAndSecondIsStoredAndAsOfRestoresGiveWhatWasCurrent)
{
    const TClockCase& test = GetParam();
    const int64_t autumn = LastAutumnChange();
    int number = 0;
    const std::string name = "clocks";
    const std::string tree = FFolder.File(name) + "/";
    fs::create_directories(tree);
    const int64_t backup = FSite->CreateBackup(name);
    const int64_t root = FSite->AddRoot(backup, tree);
    // What a restore of the root gives, as of that moment of the machine's clock when given:
    // the two files' contents ("" for one not restored), its exit code and what it said.
    struct TRestored {
        std::string Old;
        std::string Recent;
        int ExitCode = -1;
        std::string Said;
    };
    const auto restore = [&](std::optional<int64_t> AsOf) {
        const std::string target = FFolder.File(name + "-restore-" + std::to_string(++number));
        std::vector<std::string> options = {"--op", "restore", "--target", std::to_string(root) + ":" + target,
                                            "--overwrite"};
        if (AsOf) {
            // The client's own clock reading of that moment.
            options.insert(options.end(), {"--as-of", std::to_string(*AsOf + test.ClientSecond)});
        }
        const THostRun run = Run(backup, test.ClientSecond, options);
        TRestored restored;
        restored.ExitCode = run.ExitCode;
        restored.Said = run.Output + run.ErrorOutput;
        for (const std::string& line : run.LinesOf("OnFileError")) {
            restored.Said += "\n" + line;
        }
        const auto read = [&](const char* File) {
            const std::string path = target + "/" + File;
            return fs::exists(path) ? ReadFile(path) : std::string();
        };
        restored.Old = read("old-date.bin");
        restored.Recent = read("same-second.bin");
        return restored;
    };

    // An old date, put back after the change; and a date of this second, kept by a write in
    // the same second.
    const std::string old = tree + "old-date.bin";
    const std::string recent = tree + "same-second.bin";
    WriteFile(old, "AAAA");
    SetModified(old, 1650000000, 0);
    WriteFile(recent, "aaaa");
    struct stat written{};
    ASSERT_EQ(::stat(recent.c_str(), &written), 0);

    SetServerOffset(test.AutumnChange ? autumn - 600 - RealNow() : test.ServerFirst);
    const int64_t firstBegan = RealNow();
    {
        const THostRun run = Run(backup, test.ClientFirst, {"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    const int64_t between = RealNow() + 1;
    WaitPast(between);

    WriteFile(old, "CCCC");
    SetModified(old, 1650000000, 0);
    WriteFile(recent, "cccc");
    SetModified(recent, written.st_mtim.tv_sec, 999999999);
    SetServerOffset(test.AutumnChange ? autumn + 600 - RealNow() : test.ServerSecond);
    WaitPast(between + 1);
    {
        const THostRun run = Run(backup, test.ClientSecond, {"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(HostEventField(run.LineOf("OnRootDone"), "Unchanged"), "0") << run.Output;
    }

    const TRestored newest = restore(std::nullopt);
    EXPECT_EQ(newest.ExitCode, 0) << newest.Said;
    EXPECT_EQ(newest.Old, "CCCC");
    EXPECT_EQ(newest.Recent, "cccc");
    if (!test.RunsOutOfOrder) {
        const TRestored first = restore(between);
        EXPECT_EQ(first.ExitCode, 0) << first.Said;
        EXPECT_EQ(first.Old, "AAAA");
        EXPECT_EQ(first.Recent, "aaaa");
    }
    // Before the first run: nothing, said so, and the run is no success.
    const TRestored none = restore(firstBegan - 2 * kHour);
    EXPECT_NE(none.ExitCode, 0) << none.Said;
    EXPECT_EQ(none.Old + none.Recent, "");
    EXPECT_NE(none.Said.find("nothing was stored as of"), std::string::npos) << none.Said;
}

INSTANTIATE_TEST_SUITE_P(Clocks, HostClockChange, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<TClockCase>& Info) { return CaseName(Info.param.Name); });

// As-of restores of a client whose zone changed its offset between the runs and the restore,
// or between the runs: the server in UTC, the client (kshost) in the case's zone, both on
// clocks set to the case's moments; the server started again before the restores, as on
// another day. A moment between the runs gives the first run's content, a moment half an hour
// before the first gives nothing, said so, whatever the zone's offset did since.

namespace {

// One zone case: instants (UTC seconds) of the two runs, of the moment asked between them and
// of the restores.
struct TZoneCase {
    const char* Name;
    const char* Zone;
    int64_t FirstRun;
    int64_t SecondRun;
    int64_t Between;
    int64_t Restores;
};

// The instant of a UTC date.
int64_t Utc(int Year, int Month, int Day, int Hour, int Minute)
{
    std::tm parts{};
    parts.tm_year = Year - 1900;
    parts.tm_mon = Month - 1;
    parts.tm_mday = Day;
    parts.tm_hour = Hour;
    parts.tm_min = Minute;
    return static_cast<int64_t>(::timegm(&parts));
}

// What the clock of Zone read at Instant, counted in seconds as if that reading were UTC (the
// form of --as-of).
int64_t ReadingIn(const char* Zone, int64_t Instant)
{
    const TKsScopedZone zone(Zone);
    const auto seconds = static_cast<time_t>(Instant);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return Instant + local.tm_gmtoff;
}

class HostZoneSeasons : public KernelTest, public ::testing::WithParamInterface<TZoneCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kFakeTimeLibrary)) << kFakeTimeLibrary << " is missing: scripts/setup installs it";
        FServerClock = FFolder.File("server-clock");
        SetServerClock(RealNow());
        const auto environment = ServerEnvironment();
        FSite = std::make_unique<TKsVaultrunSite>();
        ASSERT_TRUE(FSite->Ready());
    }

    void TearDown() override { FSite.reset(); }

    // What vaultrun starts with: UTC, its clock read from the server-clock file.
    std::vector<std::unique_ptr<TKsScopedEnvironment>> ServerEnvironment() const
    {
        std::vector<std::unique_ptr<TKsScopedEnvironment>> set;
        set.push_back(std::make_unique<TKsScopedEnvironment>("TZ", std::string("UTC")));
        set.push_back(std::make_unique<TKsScopedEnvironment>("LD_PRELOAD", FakeTimePreload()));
        set.push_back(std::make_unique<TKsScopedEnvironment>("FAKETIME_TIMESTAMP_FILE", FServerClock));
        set.push_back(std::make_unique<TKsScopedEnvironment>("FAKETIME_NO_CACHE", std::string("1")));
        set.push_back(std::make_unique<TKsScopedEnvironment>("FAKETIME_DONT_FAKE_MONOTONIC", std::string("1")));
        return set;
    }

    // The server's clock reads Instant now, and goes on from there.
    void SetServerClock(int64_t Instant)
    {
        const std::string temporary = FServerClock + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << FakeOffset(Instant - RealNow()) << "\n";
        }
        fs::rename(temporary, FServerClock);
    }

    // vaultrun stopped, and started again on a clock that reads Instant.
    void RestartServerAt(int64_t Instant)
    {
        ASSERT_EQ(FSite->Server().Stop(), 0);
        SetServerClock(Instant);
        const auto environment = ServerEnvironment();
        ASSERT_TRUE(FSite->Server().Start());
    }

    // kshost in the case's zone on a clock that reads Instant as it starts; the server's clock
    // is set to the same instant.
    THostRun RunAt(int64_t Instant, int64_t Backup, std::vector<std::string> Options)
    {
        SetServerClock(Instant);
        const TKsScopedEnvironment zone("TZ", std::string(GetParam().Zone));
        const TKsScopedEnvironment preload("LD_PRELOAD", FakeTimePreload());
        const TKsScopedEnvironment fake("FAKETIME", FakeOffset(Instant - RealNow()));
        const TKsScopedEnvironment monotonic("FAKETIME_DONT_FAKE_MONOTONIC", std::string("1"));
        std::vector<std::string> all = KshostLogin(FSite->Port(), Backup);
        all.insert(all.end(), Options.begin(), Options.end());
        return RunKshost(all, FFolder.Path(), ConfigHome(), RuntimeDir());
    }

    std::unique_ptr<TKsVaultrunSite> FSite;
    std::string FServerClock;
};

} // namespace

const TZoneCase kZoneCases[] = {
    // 12:00 summer time on 24 October; restored at 12:00 winter time on 27 October.
    {"Paris summer runs restored in winter", "Europe/Paris", Utc(2024, 10, 24, 10, 0), Utc(2024, 10, 24, 10, 10),
     Utc(2024, 10, 24, 10, 5), Utc(2024, 10, 27, 11, 0)},
    // 12:00 winter time on 28 March; restored at 12:00 summer time on 2 April.
    {"Paris winter runs restored in summer", "Europe/Paris", Utc(2024, 3, 28, 11, 0), Utc(2024, 3, 28, 11, 10),
     Utc(2024, 3, 28, 11, 5), Utc(2024, 4, 2, 10, 0)},
    {"Tokyo without summer time", "Asia/Tokyo", Utc(2024, 10, 24, 3, 0), Utc(2024, 10, 24, 3, 10),
     Utc(2024, 10, 24, 3, 5), Utc(2024, 10, 27, 3, 0)},
    // Summer time begins at 16:00 UTC on 5 October (02:00 standard time becomes 03:00): the
    // first run at 01:50, the moment asked at 01:59, the second run at 03:10.
    {"Sydney summer time begins between the runs", "Australia/Sydney", Utc(2024, 10, 5, 15, 50),
     Utc(2024, 10, 5, 16, 10), Utc(2024, 10, 5, 15, 59), Utc(2024, 10, 8, 1, 0)},
};

TEST_P(HostZoneSeasons, AnAsOfMomentNamesTheSameInstantInEverySeason)
{
    const TZoneCase& test = GetParam();
    const std::string tree = FFolder.File("seasons") + "/";
    fs::create_directories(tree);
    const int64_t backup = FSite->CreateBackup("seasons");
    const int64_t root = FSite->AddRoot(backup, tree);
    const std::string file = tree + "held.txt";

    WriteFile(file, "as the first run found it");
    {
        const THostRun run = RunAt(test.FirstRun, backup, {"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    WriteFile(file, "as the second run found it, longer");
    {
        const THostRun run = RunAt(test.SecondRun, backup, {"--op", "backup"});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    ASSERT_NO_FATAL_FAILURE(RestartServerAt(test.Restores));

    struct TAsked {
        const char* Name;
        int64_t Moment;
        const char* Content; // nullptr: nothing restored, and said so
    };
    const TAsked asked[] = {
        {"between the runs", test.Between, "as the first run found it"},
        {"half an hour before the first run", test.FirstRun - 1800, nullptr},
    };
    int number = 0;
    for (const TAsked& ask : asked) {
        SCOPED_TRACE(ask.Name);
        const std::string target = FFolder.File("restored-" + std::to_string(++number));
        const THostRun run =
            RunAt(test.Restores, backup,
                  {"--op", "restore", "--target", std::to_string(root) + ":" + target, "--overwrite", "--as-of",
                   std::to_string(ReadingIn(test.Zone, ask.Moment))});
        std::string said = run.Output + run.ErrorOutput;
        for (const std::string& line : run.LinesOf("OnFileError")) {
            said += "\n" + line;
        }
        const std::string restored = target + "/held.txt";
        if (ask.Content != nullptr) {
            EXPECT_EQ(run.ExitCode, 0) << said;
            EXPECT_EQ(fs::exists(restored) ? ReadFile(restored) : std::string("(none)"), ask.Content) << said;
        } else {
            EXPECT_NE(run.ExitCode, 0) << said;
            EXPECT_FALSE(fs::exists(restored)) << said;
            EXPECT_NE(said.find("nothing was stored as of"), std::string::npos) << said;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, HostZoneSeasons, ::testing::ValuesIn(kZoneCases),
                         [](const ::testing::TestParamInfo<TZoneCase>& Info) { return CaseName(Info.param.Name); });
