/*
 * Starts kshost as a child that writes its events to a file, and turns that file into lines a test
 * can query. Lines and Count read the file afresh while the child runs; Finish waits for the exit,
 * takes the child's output and then reads the file a last time into a THostRun. A line starts with
 * its slot name and a blank, and may hold Name=value fields and quoted texts, which the helpers
 * further down pick apart.
 */
#include "ksHostRun.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ksProgramRun.h"
#include "ksRecordingRelay.h"
#include "ksVaultrunSite.h"

std::vector<std::string> THostRun::Slots() const
{
    std::vector<std::string> names;
    for (const std::string& line : Lines) {
        // In a line without a blank, find gives npos, and the whole line is taken as the name.
        const std::string name = line.substr(0, line.find(' '));
        if (name != "OnEcho" && name != "OnQueryContinue") {
            names.push_back(name);
        }
    }
    return names;
}

std::string THostRun::LineOf(const std::string& Slot) const
{
    for (const std::string& line : Lines) {
        // The blank is part of the prefix: without it a slot "OnItem" would also match a line of
        // "OnItemDone".
        if (line.rfind(Slot + " ", 0) == 0) {
            return line;
        }
    }
    return "";
}

std::vector<std::string> THostRun::LinesOf(const std::string& Slot) const
{
    std::vector<std::string> found;
    for (const std::string& line : Lines) {
        if (line.rfind(Slot + " ", 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

TKsHostProcess::TKsHostProcess(const std::vector<std::string>& Options, const std::string& Folder,
                               const std::string& ConfigHome, const std::string& RuntimeDir)
    : FEvents(Folder + "/events.txt")
{
    // Done before the child starts, so that the events of an earlier run in the same folder are
    // not counted as this one's.
    std::filesystem::remove(FEvents);
    std::vector<std::string> arguments = {KS_KSHOST_PATH, "--events", FEvents};
    arguments.insert(arguments.end(), Options.begin(), Options.end());
    FProgram = std::make_unique<TKsProgramRun>(
        arguments, Folder,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + ConfigHome, "AGENTCORE_RUNTIME_DIR=" + RuntimeDir});
}

// Defined here because the header only declares TKsProgramRun, and unique_ptr needs the complete
// type to delete it.
TKsHostProcess::~TKsHostProcess() = default;

std::vector<std::string> TKsHostProcess::Lines() const
{
    std::vector<std::string> lines;
    std::ifstream in(FEvents, std::ios::binary);
    std::string line;
    // Of "A 1\nB 2" this gives "A 1" alone, because getline meets the end of the file while
    // reading "B 2"; a later call returns that line once its newline is there.
    while (std::getline(in, line)) {
        // The last line counts only once its end is written.
        if (!in.eof()) {
            lines.push_back(line);
        }
    }
    return lines;
}

size_t TKsHostProcess::Count(const std::string& Slot) const
{
    size_t count = 0;
    for (const std::string& line : Lines()) {
        if (line.rfind(Slot + " ", 0) == 0) {
            ++count;
        }
    }
    return count;
}

void TKsHostProcess::Signal(int Number)
{
    if (FProgram) {
        FProgram->Signal(Number);
    }
}

THostRun TKsHostProcess::Finish(std::chrono::milliseconds Limit)
{
    THostRun run;
    // A second call finds no program: it still reads the events file, but leaves the exit code,
    // the pid and the outputs at their defaults.
    if (FProgram) {
        run.Pid = static_cast<int>(FProgram->Pid());
        // An expectation rather than an exception, so that after a timeout the output and the
        // events are still collected for the report.
        EXPECT_TRUE(FProgram->WaitExit(run.ExitCode, Limit)) << "kshost did not end";
        run.Output = FProgram->Output();
        run.ErrorOutput = FProgram->ErrorOutput();
        FProgram.reset();
    }
    run.EventsFileExists = std::filesystem::exists(FEvents);
    std::ifstream in(FEvents, std::ios::binary);
    // Unlike Lines, this keeps a last line without its newline, such as one cut short when the
    // child was killed.
    for (std::string line; std::getline(in, line);) {
        run.Lines.push_back(line);
    }
    return run;
}

THostRun RunKshost(const std::vector<std::string>& Options, const std::string& Folder, const std::string& ConfigHome,
                   const std::string& RuntimeDir, std::chrono::milliseconds Limit)
{
    TKsHostProcess process(Options, Folder, ConfigHome, RuntimeDir);
    return process.Finish(Limit);
}

std::vector<std::string> KshostLogin(uint16_t Port, int64_t BackupID)
{
    return {"--server",   "127.0.0.1:" + std::to_string(Port), "--user",      TKsVaultrunSite::kUserLogin,
            "--password", TKsVaultrunSite::kUserPassword,      "--backup-id", std::to_string(BackupID)};
}

std::string HostEventField(const std::string& Line, const std::string& Name)
{
    // The blank before the name and the "=" after it keep Name from matching inside a longer one:
    // "Size" is not found in "FileSize=5".
    const size_t at = Line.find(" " + Name + "=");
    if (at == std::string::npos) {
        return "";
    }
    // The 2 stands for the blank and the "=": with "Code" found at 10, the value starts at 16. For
    // the last field of a line find gives npos, and npos - start is still long enough to take the
    // rest.
    const size_t start = at + Name.size() + 2;
    return Line.substr(start, Line.find(' ', start) - start);
}

std::vector<std::string> HostEventTexts(const std::string& Line)
{
    std::vector<std::string> texts;
    for (size_t open = Line.find('"'); open != std::string::npos; open = Line.find('"', open + 1)) {
        std::string text;
        size_t at = open + 1;
        for (; at < Line.size() && Line[at] != '"'; ++at) {
            if (Line[at] == '\\' && at + 1 < Line.size()) {
                // A \x escape gives one byte from two hex digits, so \x41 becomes "A"; after any
                // other backslash the next character is taken as it is, so \" does not close the
                // text. The step of 3 ends on the second digit, and the loop's own step passes it.
                if (Line[at + 1] == 'x' && at + 3 < Line.size()) {
                    text += static_cast<char>(std::stoi(Line.substr(at + 2, 2), nullptr, 16));
                    at += 3;
                } else {
                    text += Line[++at];
                }
            } else {
                text += Line[at];
            }
        }
        texts.push_back(text);
        // Resumes after the closing quote, so that it is not taken for the opening of the next
        // text. A text that is never closed runs to the end of the line and ends the search.
        open = at;
    }
    return texts;
}

std::string EventPath(const std::string& Line)
{
    const std::vector<std::string> texts = HostEventTexts(Line);
    return texts.empty() ? std::string() : texts.front();
}

std::vector<std::string> RelayClientEvents(TKsRecordingRelay& Relay, int32_t Class)
{
    std::vector<std::string> contents;
    for (const TKsRelayQuery& query : Relay.QueriesOf("NotifyClientEvent")) {
        if (query.Properties.count("Class") != 0 && query.Properties.at("Class") == std::to_string(Class)) {
            // An event without Content still gives an entry, an empty one, so the result has one
            // entry per event of Class.
            std::string content = query.Properties.count("Content") != 0 ? query.Properties.at("Content") : "";
            // A value holding a blank travels in double quotes.
            if (content.size() >= 2 && content.front() == '"' && content.back() == '"') {
                content = content.substr(1, content.size() - 2);
            }
            contents.push_back(content);
        }
    }
    return contents;
}
