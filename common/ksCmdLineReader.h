#pragma once
// The one command-line syntax of the console programs: switches separated by blanks, each
// beginning with "-" or "/", a value after ":", double quotes grouping blanks and colons
// (and dropped), names compared without regard to case. Every colon outside quotes is
// dropped, so a value holding a colon must be quoted.
//
// Not thread-safe to build; the const getters may be called from any thread afterwards.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TKsCmdLineReader {
public:
    // Keeps the text and parses it.
    explicit TKsCmdLineReader(const std::string& CommandLine);

    const std::string& CommandLine() const { return FCommandLine; }
    // The switches in their order, as name and value.
    const std::vector<std::pair<std::string, std::string>>& Switches() const { return FSwitches; }

    bool HasSwitch(const std::string& Name) const;
    // The first switch of that name's value; "" when absent or given without a value.
    std::string GetValue(const std::string& Name) const;
    // GetValue when the switch is present (even without a value), else Default.
    std::string GetValueDef(const std::string& Name, const std::string& Default) const;
    // The value as an integer when the switch is present and its value converts, else Default
    // (an empty value does not convert).
    int32_t GetIntValue(const std::string& Name, int32_t Default) const;

    // Rebuilds the switches from the kept text.
    void Parse();

private:
    std::string FCommandLine;
    std::vector<std::pair<std::string, std::string>> FSwitches;
};

// The process's command line as one text, for a reader: the arguments joined by blanks; in an
// argument that holds a blank, the part after its first colon (or the whole argument when the
// blank comes before any colon) is put in double quotes.
std::string JoinCommandLine(int Argc, const char* const* Argv);

// One reader over the process's whole command line (program path included), for any unit
// that asks for a switch. InitAutoCmdLineReader is called once by main before any use;
// AutoCmdLineReader raises EKsLocalException before that.
void InitAutoCmdLineReader(int Argc, const char* const* Argv);
const TKsCmdLineReader& AutoCmdLineReader();
