#pragma once
// Backup and restore of a Firebird database through the services API (what gbak does, run
// by the engine). Verbose output is read line by line until the engine says the service has
// finished, so Run returns only when the work is over (whether it succeeded is the caller's
// check: ReportedCompletion).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The engine's replies to the output queries of one service run (isc_info_svc_line), taken
// one after the other as they come. While the service works without new output the engine
// answers an empty line marked "not ready" (isc_info_data_not_ready) or "timeout"
// (isc_info_svc_timeout, which may also carry the first part of a line): neither is the end.
// Only an empty line without those marks says that the service has finished.
// One reader per run; not shared between threads.
class TKsFbServiceOutput {
public:
    // MaxSilence: how long the engine may give no new output before the read fails; a bound
    // against an engine that never ends, far above what slow work needs.
    explicit TKsFbServiceOutput(std::chrono::seconds MaxSilence);

    // Takes one reply (Size bytes of Reply), received at Now. True once the engine has said
    // that the service finished. EKsDatabaseError, with the reason, for a reply that is not
    // one to a line query, and when Now is MaxSilence after the last output (or the start).
    bool Take(const unsigned char* Reply, size_t Size, std::chrono::steady_clock::time_point Now);
    // True when the last reply carried no text (the engine had nothing new yet).
    bool Idle() const { return FIdle; }
    // The lines read so far, one entry per line; a line that came in parts is one entry.
    const std::vector<std::string>& Lines() const { return FLines; }

private:
    std::chrono::seconds FMaxSilence;
    std::chrono::steady_clock::time_point FLastOutput{};
    bool FStarted = false;
    bool FIdle = false;
    std::string FPending; // the first parts of a line whose end has not come yet
    std::vector<std::string> FLines;
};

class TKsFbServiceEngine {
public:
    virtual ~TKsFbServiceEngine() = default;

    std::string ClientLibrary; // empty: the default client library
    std::string Host;          // empty: the embedded engine
    std::string UserName;
    std::string Password; // a secret: never logged
    std::string Database; // path of the database (on Host)
    std::vector<std::string> BackupFiles;

    // Runs the service until the engine says it has finished (see TKsFbServiceOutput); the
    // work itself may have stopped part-way: callers check ReportedCompletion. EKsDatabaseError
    // (one line) when the engine refuses or reports an error, with the backup files added when
    // its message names none of them, or when the engine gives no output for hours; the
    // output read so far stays in Output. A local Database is first claimed for this process's
    // lock folder of the engine (ksFbLockFolderClaim.h), which may refuse it.
    void Run();
    // The service's verbose output, one entry per line.
    const std::vector<std::string>& Output() const { return FOutput; }
    // True when the output holds the engine's closing line of a finished run of this action.
    bool ReportedCompletion() const;

protected:
    // What the engine is given for Database: for the embedded engine its absolute path (see
    // EngineDatabaseName), the file the claim is made for.
    std::string EngineDatabase() const;
    virtual void AddAction(void* Builder, void* Status) = 0;
    // The text of the line the engine writes last when the action has finished its work.
    virtual const char* CompletionText() const = 0;

private:
    std::vector<std::string> FOutput;
};

class TKsFbBackupEngine : public TKsFbServiceEngine {
public:
    // The size of the backup file that the engine reported when it closed it ("... N bytes
    // written"); -1 when the output holds no such line.
    int64_t ReportedFileSize() const;

protected:
    void AddAction(void* Builder, void* Status) override;
    const char* CompletionText() const override;
};

// Restores BackupFiles[0] into Database; CreateOnly refuses to overwrite an existing file
// (the default), otherwise an existing database is replaced.
class TKsFbRestoreEngine : public TKsFbServiceEngine {
public:
    bool CreateOnly = true;

protected:
    void AddAction(void* Builder, void* Status) override;
    const char* CompletionText() const override;
};
