/*
 * Fetches one server log into a temporary file on the loader's thread and turns each of its lines
 * into a TServerLogNode. The results are left in Succeeded, Lines and Outcome for whoever ran the
 * loader.
 */
#include "ksServerLogsLoader.h"

#include <fstream>
#include <sstream>

#include "ksConsoleFiles.h"
#include "liblinkgateintf.h"

namespace {

constexpr uint32_t kLogNotAvailableCode = 580;

} // namespace

TServerLogsLoader::TServerLogsLoader(const TKsConnectionSettings& Settings, uint8_t LogID, int64_t Session)
    : TThreadLoader(Settings, Session), LogID(LogID)
{
}

TServerLogsLoader::~TServerLogsLoader()
{
    // Joined here because Execute writes to this class's members, which are gone by the time the
    // base destructor runs.
    StopAndJoin();
}

void TServerLogsLoader::Execute()
{
    // Declared first and so destroyed last, after the stream and the temporary file object, on
    // each way out.
    TDoneOnExit done(*this);
    TKsConsoleTempFile log("~");
    const uint32_t result = ksbReadServerLog(Settings, log.Path().c_str(), LogID, Session);
    if (!IsSuccess(result)) {
        // Only the low 16 bits are compared: 0x00010244 masks to 0x0244, which is 580.
        Succeeded = (result & 0xFFFFu) == kLogNotAvailableCode;
        if (!Succeeded) {
            Outcome.Take(result, Settings, Session);
        }
        return;
    }
    std::ifstream in(log.Path(), std::ios::binary);
    if (!in) {
        return;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::vector<std::string> lines = SplitTextLines(bytes.str());
    Lines.reserve(lines.size());
    for (const std::string& line : lines) {
        Lines.push_back(ServerLogNodeOfLine(LogID, line));
    }
    Succeeded = true;
}
