/*
 * Splits a command line into name and value pairs and answers lookups on them. The constructor
 * parses the text once, and the getters scan the resulting list in order, so the first of two
 * equal names wins. For the process itself, main's arguments are joined into one text, quoted
 * where needed so that parsing finds the same values, and kept in a single shared reader.
 */
#include "ksCmdLineReader.h"

#include <memory>
#include <mutex>

#include "ksExceptions.h"
#include "ksText.h"

TKsCmdLineReader::TKsCmdLineReader(const std::string& CommandLine) : FCommandLine(CommandLine)
{
    Parse();
}

void TKsCmdLineReader::Parse()
{
    FSwitches.clear();
    std::string name;
    std::string value;
    bool valueMode = false;
    bool quoted = false;
    auto flush = [&] {
        // Repeated blanks arrive here with an empty name and add nothing; a value without a name
        // is dropped as well.
        if (!name.empty()) {
            FSwitches.emplace_back(name, value);
        }
        name.clear();
        value.clear();
    };
    for (const char c : FCommandLine) {
        if (c == ' ' && !quoted) {
            valueMode = false;
            flush();
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ':' && !quoted) {
            // Later colons only set the mode again: -d:a:b gives the value "ab".
            valueMode = true;
        } else if (valueMode) {
            value += c;
        } else if (!(name.empty() && (c == '-' || c == '/'))) {
            // Only leading dashes and slashes are dropped, so --dry-run is stored as "dry-run".
            name += c;
        }
    }
    // The last switch has no blank after it to end it.
    flush();
}

bool TKsCmdLineReader::HasSwitch(const std::string& Name) const
{
    for (const auto& entry : FSwitches) {
        if (SameText(entry.first, Name)) {
            return true;
        }
    }
    return false;
}

std::string TKsCmdLineReader::GetValue(const std::string& Name) const
{
    for (const auto& entry : FSwitches) {
        if (SameText(entry.first, Name)) {
            return entry.second;
        }
    }
    return "";
}

std::string TKsCmdLineReader::GetValueDef(const std::string& Name, const std::string& Default) const
{
    // GetValue alone cannot tell an absent switch from an empty value.
    return HasSwitch(Name) ? GetValue(Name) : Default;
}

int32_t TKsCmdLineReader::GetIntValue(const std::string& Name, int32_t Default) const
{
    if (!HasSwitch(Name)) {
        return Default;
    }
    return StrToIntDef(GetValue(Name), Default);
}

std::string JoinCommandLine(int Argc, const char* const* Argv)
{
    std::string text;
    for (int i = 0; i < Argc; ++i) {
        if (Argv[i] == nullptr) {
            break;
        }
        const std::string argument = Argv[i];
        if (i > 0) {
            text += ' ';
        }
        const size_t colon = argument.find(':');
        if (argument.find(' ') == std::string::npos) {
            // The argument -path:/my dir becomes -path:"/my dir", which parses back to the name
            // path and the value /my dir.
            text += argument;
        } else if (colon != std::string::npos && argument.find(' ') > colon) {
            // Only the value is quoted: a colon inside quotes would join the name.
            text += argument.substr(0, colon + 1) + '"' + argument.substr(colon + 1) + '"';
        } else {
            text += '"' + argument + '"';
        }
    }
    return text;
}

namespace {

std::once_flag gAutoOnce;
std::unique_ptr<TKsCmdLineReader> gAutoReader; // written once under gAutoOnce, read-only after

} // namespace

void InitAutoCmdLineReader(int Argc, const char* const* Argv)
{
    // Later calls leave the first reader in place, so references handed out stay valid.
    std::call_once(gAutoOnce, [&] { gAutoReader = std::make_unique<TKsCmdLineReader>(JoinCommandLine(Argc, Argv)); });
}

const TKsCmdLineReader& AutoCmdLineReader()
{
    EKsLocalException::RaiseIfNil(gAutoReader.get(), "The command line has not been read yet.");
    return *gAutoReader;
}
