/*
 * Keeps one text file of "Key=value" lines for each open run and reads the remaining files back.
 * Note writes the file and returns its name, which the caller hands to Forget once the run has
 * ended. Left parses whatever files are still in the folder, so a key renamed in Note must be
 * renamed in Left as well.
 */
#include "ksRunsInFlight.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>

#include "ksServerPaths.h"
#include "ksFileReplace.h"
#include "ksText.h"

namespace fs = std::filesystem;

namespace {

const char* const kRunSuffix = ".run";

std::string OneLine(std::string Text)
{
    // A line break inside a name would start a line of its own, which Left would read as another
    // value.
    std::replace_if(Text.begin(), Text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return Text;
}

bool ToInt64(const std::string& Text, int64_t& Value)
{
    try {
        size_t used = 0;
        Value = std::stoll(Text, &used);
        // The whole text must be the number: "12x" uses 2 of its 3 characters and is refused.
        // Empty and out-of-range texts make stoll throw.
        return used == Text.size();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

TKsRunsInFlight::TKsRunsInFlight(std::string Folder) : FFolder(std::move(Folder)) {}

std::string TKsRunsInFlight::Note(const TKsRunInFlight& Run, std::string& Error) const
{
    std::error_code failure;
    fs::create_directories(FFolder, failure);
    ::chmod(FFolder.c_str(), 0700);
    // Session 12 and backup 34 give "12-34.run"; noting the same pair again replaces that file.
    const std::string file = Format("%s/%d-%d%s", FFolder, Run.SessionId, Run.BackupId, kRunSuffix);
    std::ostringstream text;
    text << "BackupID=" << Run.BackupId << "\n"
         << "UserID=" << Run.UserId << "\n"
         << "SessionID=" << Run.SessionId << "\n"
         << "Kind=" << static_cast<int>(Run.Kind) << "\n"
         << "ReportOptions=" << Run.ReportOptions << "\n"
         << "Start=" << Format("%.9f", Run.Start) << "\n"
         << "Login=" << OneLine(Run.LoginName) << "\n"
         << "Name=" << OneLine(Run.BackupName) << "\n";
    // Synced: the file must outlive a power cut, which is when it is needed.
    std::string error;
    if (!KsReplaceFileDurably(file, text.str(), 0640, error)) {
        Error = Format("Cannot write \"%s\": %s", file, error);
        return "";
    }
    return file;
}

void TKsRunsInFlight::Forget(const std::string& File)
{
    if (!File.empty()) {
        std::remove(File.c_str());
    }
}

std::vector<TKsRunInFlight> TKsRunsInFlight::Left(std::vector<std::string>& Unreadable) const
{
    std::vector<TKsRunInFlight> runs;
    std::error_code failure;
    if (!fs::is_directory(FFolder, failure)) {
        return runs;
    }
    for (const auto& entry : fs::directory_iterator(FFolder, failure)) {
        const std::string file = entry.path().string();
        if (!entry.is_regular_file() || !file.ends_with(kRunSuffix)) {
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        std::map<std::string, std::string> values;
        std::string line;
        while (std::getline(in, line)) {
            const size_t equal = line.find('=');
            if (equal != std::string::npos) {
                // Split at the first '=', so a name such as "a=b" stays whole.
                values[line.substr(0, equal)] = line.substr(equal + 1);
            }
        }
        TKsRunInFlight run;
        int64_t kind = 0;
        int64_t options = 0;
        // A missing number reads as "", which ToInt64 refuses, so the file counts as unreadable.
        // Kind is held to 0..255 because it is narrowed to a uint8_t below. Login may be missing
        // and is then empty.
        bool read = values.contains("Name") && ToInt64(values["BackupID"], run.BackupId) &&
                    ToInt64(values["UserID"], run.UserId) && ToInt64(values["SessionID"], run.SessionId) &&
                    ToInt64(values["Kind"], kind) && kind >= 0 && kind <= 255 &&
                    ToInt64(values["ReportOptions"], options);
        try {
            // A missing Start makes stod throw, which also marks the file as unreadable.
            run.Start = read ? std::stod(values["Start"]) : 0;
        } catch (const std::exception&) {
            read = false;
        }
        if (!read) {
            Unreadable.push_back(file);
            continue;
        }
        run.Kind = static_cast<uint8_t>(kind);
        run.ReportOptions = static_cast<uint32_t>(options);
        run.BackupName = values["Name"];
        run.LoginName = values["Login"];
        run.File = file;
        runs.push_back(run);
    }
    std::sort(runs.begin(), runs.end(),
              [](const TKsRunInFlight& A, const TKsRunInFlight& B) { return A.Start < B.Start; });
    return runs;
}

std::string TKsRunsInFlight::ServerFolder()
{
    return IncludeTrailingPathDelimiter(QueryServerEtcDir()) + "runs";
}
