/*
 * Picks the programs that fit an engine mode, phase and outcome, then runs them one at a time
 * until one of them stops the operation. RunBefore and RunAfter both go through SelectPrograms,
 * which filters and sorts pointers into the manager's own storage, and then through RunSelected,
 * which checks the file, calls back, launches and judges the exit code. LaunchProgram tries the
 * process proxy first and starts the program itself when that attempt reports false.
 */
#include "ksProgramsManager.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/stat.h>

#include "ksDebugTrace.h"
#include "ksEngineModes.h"
#include "ksLocalSocket.h"
#include "ksProgramStart.h"
#include "ksRuntimeFolder.h"

namespace {

// Text longer than Width - 1 bytes is cut, so a 261-byte field keeps 260 and its NUL. Width must
// be at least 1, since 0 would wrap around.
void CopyText(char* Field, size_t Width, const std::string& Text)
{
    const size_t length = std::min(Text.size(), Width - 1);
    std::memcpy(Field, Text.data(), length);
    Field[length] = '\0';
}

bool ModeMatches(uint16_t Options, int Mode)
{
    // The range is checked before the cast, which would otherwise turn 257 into mode 1.
    const std::optional<TKsEngineMode> mode =
        Mode >= 0 && Mode <= UINT8_MAX ? KsEngineModeOf(static_cast<uint8_t>(Mode)) : std::nullopt;
    if (!mode) {
        return false;
    }
    if (IsBackupMode(*mode)) {
        return (Options & kKsRunForBackups) != 0;
    }
    if (IsRestoreMode(*mode)) {
        return (Options & kKsRunForRestores) != 0;
    }
    // A session-only run has no programs.
    return *mode == TKsEngineMode::Clear && (Options & kKsRunForClears) != 0;
}

bool PhaseMatches(const TKsProgramToLaunch& Program, int Phase, bool Success)
{
    // Success and the two outcome bits play no part before the operation.
    if (Phase == kKsPhaseBefore) {
        return Program.RunWhen == kKsRunBefore || Program.RunWhen == kKsRunBeforeChecked;
    }
    if (Phase != kKsPhaseAfter || (Program.RunWhen != kKsRunAfter && Program.RunWhen != kKsRunAfterChecked)) {
        return false;
    }
    // Tested first, so a program with both outcome bits runs after a failure and not after a
    // success.
    if ((Program.Options & kKsRunOnFailureOnly) != 0) {
        return !Success;
    }
    if ((Program.Options & kKsRunOnSuccessOnly) != 0) {
        return Success;
    }
    return true;
}

// Whether an exit-code rule of the program fails it, the rules taken in bit order.
bool RulesFail(const TKsProgramToLaunch& Program, int32_t ExitCode)
{
    // One matching rule is enough. With kKsFailWhenGreater and 1 expected, exit code 2 fails and 1
    // passes; with no rule bit set, no code fails.
    const int32_t expected = Program.ExpectedExitCode;
    return ((Program.Options & kKsFailWhenDifferent) != 0 && ExitCode != expected) ||
           ((Program.Options & kKsFailWhenEqual) != 0 && ExitCode == expected) ||
           ((Program.Options & kKsFailWhenGreater) != 0 && ExitCode > expected) ||
           ((Program.Options & kKsFailWhenSmaller) != 0 && ExitCode < expected);
}

bool FileExists(const std::string& Path)
{
    // stat follows links, so a link whose target is gone counts as missing.
    struct stat status {};
    return !Path.empty() && ::stat(Path.c_str(), &status) == 0;
}

// The proxy's answer, or nothing when no proxy we trust serves its socket.
bool LaunchThroughProxy(const std::string& Path, const std::string& Parameters, bool Hide, bool Wait, int32_t& ExitCode)
{
    std::string socketPath;
    try {
        // The folder is checked as the kernel's own: nobody else plants a socket in it.
        EnsureKernelRuntimeDir();
        socketPath = ProcessProxySocketPath();
    } catch (const std::exception& error) {
        TraceLine(error.what());
        return false;
    }
    // Zeroed first, so the bytes behind each text's NUL go out as zeros and not as leftover stack
    // content.
    TKsProcessProxyRequest request{};
    CopyText(request.Path, sizeof request.Path, Path);
    CopyText(request.Parameters, sizeof request.Parameters, Parameters);
    request.Hide = Hide ? 1 : 0;
    request.Wait = Wait ? 1 : 0;

    TKsLocalConnection proxy;
    std::string error;
    const TKsLocalConnect connected = proxy.Connect(socketPath, error);
    if (connected != TKsLocalConnect::Connected) {
        if (connected == TKsLocalConnect::Refused) {
            TraceLine(error);
        }
        return false;
    }
    if (!proxy.WriteAll(&request, sizeof request)) {
        return false;
    }
    // From here the result is true even if the reply is cut short: the proxy already has the
    // request, and a direct start could run the program twice.
    unsigned char reply[4] = {};
    ExitCode = 0;
    if (proxy.ReadUpTo(reply, sizeof reply) == sizeof reply) {
        // Each byte is widened to unsigned before its shift, so a high byte of 0x80 or more is
        // well defined; four 0xFF bytes give -1.
        ExitCode = static_cast<int32_t>(static_cast<uint32_t>(reply[0]) | static_cast<uint32_t>(reply[1]) << 8 |
                                        static_cast<uint32_t>(reply[2]) << 16 | static_cast<uint32_t>(reply[3]) << 24);
    }
    return true;
}

} // namespace

std::string ProcessProxySocketPath()
{
    return KernelRuntimeDir() + "/ksProcessProxyPipe";
}

TKsProgramToLaunch& TKsProgramsManager::AddProgram(TKsProgramToLaunch Program)
{
    // FItems points into FOwned, and push_back on a deque leaves earlier elements where they are,
    // so pointers and returned references stay valid.
    FOwned.push_back(std::move(Program));
    Add(&FOwned.back());
    return FOwned.back();
}

TKsProgramsList TKsProgramsManager::SelectPrograms(int Mode, bool Success, int Phase) const
{
    std::vector<TKsProgramToLaunch*> chosen;
    for (TKsProgramToLaunch* program : FItems) {
        if (ModeMatches(program->Options, Mode) && PhaseMatches(*program, Phase, Success)) {
            chosen.push_back(program);
        }
    }
    // Stable, so equal orders keep the sequence they were added in: orders 1, 5, 5 run as first 5,
    // second 5, then 1.
    std::stable_sort(chosen.begin(), chosen.end(), [](const TKsProgramToLaunch* Left, const TKsProgramToLaunch* Right) {
        return Left->Order > Right->Order;
    });
    TKsProgramsList list;
    for (TKsProgramToLaunch* program : chosen) {
        list.Add(program);
    }
    return list;
}

// Phase and Success stand in the opposite order to SelectPrograms; swapped arguments would still
// compile through implicit conversions.
size_t TKsProgramsManager::CountPrograms(int Mode, int Phase, bool Success) const
{
    return SelectPrograms(Mode, Success, Phase).Count();
}

bool TKsProgramsManager::RunBefore(int Mode, const TStartCallback& OnStart)
{
    return RunSelected(SelectPrograms(Mode, true, kKsPhaseBefore), OnStart);
}

bool TKsProgramsManager::RunAfter(int Mode, bool Success, const TStartCallback& OnStart)
{
    return RunSelected(SelectPrograms(Mode, Success, kKsPhaseAfter), OnStart);
}

bool TKsProgramsManager::RunSelected(const TKsProgramsList& Programs, const TStartCallback& OnStart)
{
    for (const TKsProgramToLaunch* program : Programs) {
        // Looked up right before each start, so a file that an earlier program created is found.
        if (!FileExists(program->Path)) {
            if ((program->Options & kKsProgramMustExist) != 0) {
                return false;
            }
            continue;
        }
        if (OnStart) {
            OnStart(*program);
        }
        const bool wait = (program->Options & kKsDoNotWait) == 0;
        const int32_t exitCode =
            LaunchProgram(program->Path, program->Parameters, (program->Options & kKsHideProgram) != 0, wait);
        const bool checked = program->RunWhen == kKsRunBeforeChecked || program->RunWhen == kKsRunAfterChecked;
        // A program not waited for is judged as if it had returned 0, so kKsFailWhenDifferent with
        // 3 expected fails it at once.
        if (checked && RulesFail(*program, wait ? exitCode : 0)) {
            return false;
        }
    }
    return true;
}

int32_t TKsProgramsManager::LaunchProgram(const std::string& Path, const std::string& Parameters, bool Hide, bool Wait)
{
    int32_t exitCode = 0;
    if (LaunchThroughProxy(Path, Parameters, Hide, Wait, exitCode)) {
        return exitCode;
    }
    // Only the direct start splits the parameters; the proxy receives them as one text.
    const std::vector<std::string> arguments = SplitArguments(Parameters);
    const TKsStandardStreams streams = Hide ? TKsStandardStreams::Null : TKsStandardStreams::Inherited;
    std::string error;
    if (Wait) {
        int code = 0;
        if (RunProgramWaited(Path, arguments, streams, code, error)) {
            return code;
        }
    } else if (StartProgramDetached(Path, arguments, streams, error)) {
        return 0;
    }
    TraceLine(error);
    return 0;
}
