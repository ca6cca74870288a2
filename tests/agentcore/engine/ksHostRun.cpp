/*
 * Runs kshost as a child process and turns what it leaves behind into a THostRun. RunKshost
 * gathers the output and exit code, then reads the events file into Lines, which the query methods
 * scan by leading slot name.
 */
#include "ksHostRun.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ksProgramRun.h"

std::vector<std::string> THostRun::Slots() const
{
    std::vector<std::string> names;
    for (const std::string& line : Lines) {
        // With no space in the line, find gives npos and the whole line is the name.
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
        // The added space keeps "OnFile" from matching "OnFileDone ..."; a line holding the bare
        // name alone does not match either.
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

THostRun RunKshost(const std::vector<std::string>& Options, const std::string& Folder, const std::string& ConfigHome,
                   const std::string& RuntimeDir)
{
    const std::string events = Folder + "/events.txt";
    // Otherwise an earlier run's events in the same Folder could pass for this one's.
    std::filesystem::remove(events);
    std::vector<std::string> arguments = {KS_KSHOST_PATH, "--events", events};
    arguments.insert(arguments.end(), Options.begin(), Options.end());
    THostRun run;
    {
        TKsProgramRun program(arguments, Folder,
                              {"XDG_CONFIG_HOME=" + ConfigHome, "AGENTCORE_RUNTIME_DIR=" + RuntimeDir});
        EXPECT_TRUE(program.WaitExit(run.ExitCode, std::chrono::minutes(3))) << "kshost did not end";
        run.Output = program.Output();
    }
    run.EventsFileExists = std::filesystem::exists(events);
    // A missing file leaves Lines empty, as an empty one does; EventsFileExists tells them apart.
    std::ifstream in(events, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        run.Lines.push_back(line);
    }
    return run;
}
