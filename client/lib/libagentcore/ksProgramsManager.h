#pragma once
// The programs a backup names to run before and after a backup, restore or clear (the server's
// backup programs, loaded by the engine): which ones run in a phase, in which order, and
// whether their exit codes let the operation go on.
//
// A program is started through the process proxy when one serves the socket
// "<runtime folder>/ksProcessProxyPipe" under root or the kernel's own user, else directly
// (platform/ksProgramStart.h): from its path, never through a shell, its parameters split into
// arguments, so no text in a parameter can start another command. Programs run with the
// kernel's rights: running them is the job.
//
// Not thread-safe: the engine runs the programs on its own thread, one after the other.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#pragma pack(push, 1)

// What the process proxy reads: the program to start, how, and whether to wait for its end.
// Its answer is the program's exit code, 4 bytes little-endian.
struct TKsProcessProxyRequest {
    char Path[261];       // at most 260 characters, NUL-terminated
    char Parameters[261]; // the same
    uint8_t Hide;         // 1: nothing of the program shows (standard streams on /dev/null)
    uint8_t Wait;         // 1: answer when the program has ended, with its exit code
};
static_assert(sizeof(TKsProcessProxyRequest) == 524);
static_assert(offsetof(TKsProcessProxyRequest, Parameters) == 261);
static_assert(offsetof(TKsProcessProxyRequest, Hide) == 522);
static_assert(offsetof(TKsProcessProxyRequest, Wait) == 523);

#pragma pack(pop)

// TKsProgramToLaunch::RunWhen.
inline constexpr uint8_t kKsRunBefore = 0;
inline constexpr uint8_t kKsRunBeforeChecked = 1; // before, with the exit-code rules
inline constexpr uint8_t kKsRunAfter = 2;
inline constexpr uint8_t kKsRunAfterChecked = 3; // after, with the exit-code rules

// Bits of TKsProgramToLaunch::Options.
inline constexpr uint16_t kKsProgramMustExist = 1 << 0;  // a missing file fails the operation
inline constexpr uint16_t kKsFailWhenDifferent = 1 << 1; // exit code != ExpectedExitCode fails
inline constexpr uint16_t kKsFailWhenEqual = 1 << 2;     // exit code == ExpectedExitCode fails
inline constexpr uint16_t kKsFailWhenGreater = 1 << 3;   // exit code > ExpectedExitCode fails
inline constexpr uint16_t kKsFailWhenSmaller = 1 << 4;   // exit code < ExpectedExitCode fails
inline constexpr uint16_t kKsRunOnSuccessOnly = 1 << 5;  // after phase: only when it succeeded
inline constexpr uint16_t kKsRunOnFailureOnly = 1 << 6;  // after phase: only when it failed (wins)
inline constexpr uint16_t kKsDoNotWait = 1 << 7;         // started, not waited for: exit code 0
inline constexpr uint16_t kKsHideProgram = 1 << 8;       // standard streams on /dev/null
inline constexpr uint16_t kKsRunForBackups = 1 << 9;     // engine modes 1 and 2
inline constexpr uint16_t kKsRunForRestores = 1 << 10;   // engine modes 3 and 4
inline constexpr uint16_t kKsRunForClears = 1 << 11;     // engine mode 5

// Phases of SelectPrograms.
inline constexpr int kKsPhaseBefore = 0;
inline constexpr int kKsPhaseAfter = 1;

// One program of a backup.
struct TKsProgramToLaunch {
    std::string Path;
    std::string Parameters;
    int32_t Order = 0; // programs of a phase run from the highest Order to the lowest
    int32_t ExpectedExitCode = 0;
    uint8_t RunWhen = kKsRunBefore;
    uint16_t Options = 0;
};

// Programs the list does not own.
class TKsProgramsList {
public:
    void Add(TKsProgramToLaunch* Program) { FItems.push_back(Program); }
    size_t Count() const { return FItems.size(); }
    TKsProgramToLaunch* operator[](size_t Index) const { return FItems[Index]; }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

protected:
    std::vector<TKsProgramToLaunch*> FItems;
};

// The run's programs; the manager owns the programs added to it.
class TKsProgramsManager : public TKsProgramsList {
public:
    // Called with each program just before it is started.
    using TStartCallback = std::function<void(const TKsProgramToLaunch& Program)>;

    TKsProgramToLaunch& AddProgram(TKsProgramToLaunch Program);

    // The programs of engine mode Mode (a TKsEngineMode's byte: backups, restores, clears;
    // none for a session-only run) and of Phase (kKsPhaseBefore: RunWhen 0 or 1;
    // kKsPhaseAfter: 2 or 3; any other: none); after the operation a program with
    // kKsRunOnFailureOnly is kept only when Success is false, else one with
    // kKsRunOnSuccessOnly only when it is true. Highest Order first.
    TKsProgramsList SelectPrograms(int Mode, bool Success, int Phase) const;
    size_t CountPrograms(int Mode, int Phase, bool Success) const;

    // Run the programs before the operation, or after it with its outcome. False when a
    // missing program must exist or an exit-code rule fails (the programs after it do not
    // run); true otherwise, also when nothing was selected.
    bool RunBefore(int Mode, const TStartCallback& OnStart);
    bool RunAfter(int Mode, bool Success, const TStartCallback& OnStart);

    // Starts Path with Parameters (each cut to 260 characters when they go to the proxy) and,
    // when Wait, waits without limit for its end. The exit code: the proxy's answer (0 when it
    // cannot be read in full); the program's exit code, or 128 plus the signal that ended it;
    // 0 for a program not waited for or that could not be started. Raises nothing.
    static int32_t LaunchProgram(const std::string& Path, const std::string& Parameters, bool Hide, bool Wait);

private:
    bool RunSelected(const TKsProgramsList& Programs, const TStartCallback& OnStart);

    std::deque<TKsProgramToLaunch> FOwned; // stable addresses for FItems
};

// The proxy's socket in the runtime folder.
std::string ProcessProxySocketPath();
