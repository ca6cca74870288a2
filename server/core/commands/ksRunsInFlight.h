#pragma once
// The runs in flight: each open transaction is a small file of a folder of the server's home
// from its start to its end, so that a server that died under its runs (killed, a power cut)
// finds them at its next start and records each in the history as interrupted. Each file is
// written whole and synced (KsReplaceFileDurably) before the run goes on.
//
// Thread-safe: each run has a file of its own, named after its session and backup.

#include <cstdint>
#include <string>
#include <vector>

#include "ksClock.h"

struct TKsRunInFlight {
    int64_t BackupId = -1;
    int64_t UserId = -1;
    int64_t SessionId = -1;
    uint8_t Kind = 0;
    uint32_t ReportOptions = 0;
    std::string BackupName; // line breaks are kept as blanks
    std::string LoginName;
    TDateTime Start = 0; // the run's start, as its record dates it
    std::string File;    // where it is kept; set by Note and Left
};

class TKsRunsInFlight {
public:
    // Folder is made at the first Note when missing.
    explicit TKsRunsInFlight(std::string Folder);

    // Keeps Run; its file's name, "" when it could not be written (Error says why).
    std::string Note(const TKsRunInFlight& Run, std::string& Error) const;
    // The run ended, whichever way: its file goes. Nothing for "".
    static void Forget(const std::string& File);
    // The runs kept and never forgotten, oldest first. A file that cannot be read is named in
    // Unreadable and left as it is.
    std::vector<TKsRunInFlight> Left(std::vector<std::string>& Unreadable) const;

    const std::string& Folder() const { return FFolder; }
    // The server's own: "runs" in the etc folder.
    static std::string ServerFolder();

private:
    std::string FFolder;
};
