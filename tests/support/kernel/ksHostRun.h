#pragma once
// kshost (tests/support/kshost) run as a child, and what it left: its exit code, its output
// and the lines of its events file. RunKshost runs it to its end; TKsHostProcess leaves it
// running while the test acts (kills the server, changes files), then waits for its end.
//
// A test area links ks_test_kshost, which builds kshost and the kernel's shared library first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TKsProgramRun;
class TKsRecordingRelay;

struct THostRun {
    int ExitCode = -1;
    int Pid = -1; // kshost's process id, which names files it leaves such as its trace
    std::string Output;
    std::string ErrorOutput;        // what kshost wrote to its standard error
    std::vector<std::string> Lines; // of the events file
    bool EventsFileExists = false;

    // The slot names, without the watchdog's echoes and the host's polls, which come when
    // the machine's timing says.
    std::vector<std::string> Slots() const;
    // The first line of Slot ("" when none).
    std::string LineOf(const std::string& Slot) const;
    // Every line of Slot, in order.
    std::vector<std::string> LinesOf(const std::string& Slot) const;
};

// kshost started with Options in Folder, its events file "events.txt" there (removed first), the
// profile folder ConfigHome and the runtime folder RuntimeDir. The child is killed when the
// object goes before Finish.
class TKsHostProcess {
public:
    TKsHostProcess(const std::vector<std::string>& Options, const std::string& Folder, const std::string& ConfigHome,
                   const std::string& RuntimeDir);
    ~TKsHostProcess();
    TKsHostProcess(const TKsHostProcess&) = delete;
    TKsHostProcess& operator=(const TKsHostProcess&) = delete;

    // The whole lines of the events file so far.
    std::vector<std::string> Lines() const;
    // How many of them are of Slot.
    size_t Count(const std::string& Slot) const;
    // Sends signal Number to the child (SIGKILL: a host that dies in the middle of a run).
    void Signal(int Number);
    // Waits up to Limit for the end (a test failure when it does not end) and reads what the
    // run left. The default is far above a run's time on an idle machine (seconds): at load 48
    // a whole restore of a fault test's tree took more than three minutes.
    THostRun Finish(std::chrono::milliseconds Limit = std::chrono::minutes(10));

private:
    std::string FEvents;
    std::unique_ptr<TKsProgramRun> FProgram;
};

// Runs kshost as TKsHostProcess does and waits up to Limit for it to end (a test failure when
// it does not).
THostRun RunKshost(const std::vector<std::string>& Options, const std::string& Folder, const std::string& ConfigHome,
                   const std::string& RuntimeDir, std::chrono::milliseconds Limit = std::chrono::minutes(10));

// The options that make kshost log in to the server at 127.0.0.1:Port as the vaultrun site's
// user (tests/support/vaultrun) and run BackupID.
std::vector<std::string> KshostLogin(uint16_t Port, int64_t BackupID);

// The value of Name=... in an events line ("" when absent).
std::string HostEventField(const std::string& Line, const std::string& Name);
// The texts in double quotes of an events line, in order, unescaped.
std::vector<std::string> HostEventTexts(const std::string& Line);
// The first of them, the path of an item event ("" when none).
std::string EventPath(const std::string& Line);

// The contents of the client events of Class that went through Relay, in order.
std::vector<std::string> RelayClientEvents(TKsRecordingRelay& Relay, int32_t Class);
