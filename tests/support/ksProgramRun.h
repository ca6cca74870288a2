#pragma once
// A program of the system run as a child process for a test: its own environment with
// VAULT_HOME set, standard input from a pipe, standard output and standard error into pipes
// that reader threads collect. The child is killed and reaped when the object goes, whatever happened.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ksLoopbackPort.h"

class TKsProgramRun {
public:
    // EXPECT-fails and leaves Running() false when the program cannot be started. Environment
    // holds "NAME=value" entries that replace or add to what the child inherits.
    TKsProgramRun(const std::vector<std::string>& Arguments, const std::string& Home,
                  const std::vector<std::string>& Environment = {});
    ~TKsProgramRun();
    TKsProgramRun(const TKsProgramRun&) = delete;
    TKsProgramRun& operator=(const TKsProgramRun&) = delete;

    bool Running() const { return FPid > 0 && !FReaped; }
    // The child's process id; -1 when it could not be started.
    pid_t Pid() const { return FPid; }
    void Signal(int Number);
    void WriteInput(const std::string& Text);
    void CloseInput();
    // Waits for the end of the program, up to Limit; true with its exit code when it ended,
    // and then a test failure when a sanitizer reported a fault on its standard error.
    bool WaitExit(int& ExitCode, std::chrono::milliseconds Limit = std::chrono::seconds(60));
    // What it wrote to standard output so far.
    std::string Output();
    // What it wrote to standard error so far.
    std::string ErrorOutput();

private:
    // Once the program ended: a test failure when a sanitizer reported on its standard error.
    void ExpectNoSanitizerReport();
    // Appends what Handle gives to Text until its end.
    void Collect(int Handle, std::string& Text);

    pid_t FPid = -1;
    bool FReaped = false;
    int FInput = -1;
    int FOutput = -1;
    int FError = -1;
    std::thread FReader;
    std::thread FErrorReader;
    std::mutex FLock; // guards FText and FErrorText
    std::string FText;
    std::string FErrorText;
};

// True when the texts appear in Text in this order.
bool ContainsInOrder(const std::string& Text, const std::vector<std::string>& Parts, std::string& Missing);
// One Echo over a fresh connection (with the channel cipher when NetKey is not empty): true
// when it was acknowledged.
bool EchoAnswered(uint16_t Port, const std::string& NetKey = "");
