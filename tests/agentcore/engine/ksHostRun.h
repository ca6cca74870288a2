#pragma once
// kshost (tests/support/kshost) run as a child, and what it left: its exit code, its output
// and the lines of its events file.

#include <cstdint>
#include <string>
#include <vector>

class TKsRecordingRelay;

struct THostRun {
    int ExitCode = -1;
    std::string Output;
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

// Runs kshost with Options in Folder, its events file "events.txt" there (removed first), the
// profile folder ConfigHome and the runtime folder RuntimeDir; waits up to three minutes for
// it to end (a test failure when it does not).
THostRun RunKshost(const std::vector<std::string>& Options, const std::string& Folder, const std::string& ConfigHome,
                   const std::string& RuntimeDir);

// The options that make kshost log in to the server at 127.0.0.1:Port as the vaultrun site's
// user (tests/support/vaultrun) and run BackupID.
std::vector<std::string> KshostLogin(uint16_t Port, int64_t BackupID);

// The value of Name=... in an events line ("" when absent).
std::string HostEventField(const std::string& Line, const std::string& Name);

// The contents of the client events of Class that went through Relay, in order.
std::vector<std::string> RelayClientEvents(TKsRecordingRelay& Relay, int32_t Class);
