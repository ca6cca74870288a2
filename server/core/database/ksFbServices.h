#pragma once
// Backup and restore of a Firebird database through the services API (what gbak does, run
// by the engine). Verbose output is read line by line until the service reports no more, so
// Run returns only when the work is complete.

#include <string>
#include <vector>

class TKsFbServiceEngine {
public:
    virtual ~TKsFbServiceEngine() = default;

    std::string ClientLibrary; // empty: the default client library
    std::string Host;          // empty: the embedded engine
    std::string UserName;
    std::string Password; // a secret: never logged
    std::string Database; // path of the database (on Host)
    std::vector<std::string> BackupFiles;

    // Runs the service to its end. EKsDatabaseError (one line) when the engine refuses or
    // reports an error, with the backup files added when its message names none of them;
    // the output read so far stays in Output.
    void Run();
    // The service's verbose output, one entry per line.
    const std::vector<std::string>& Output() const { return FOutput; }
    // True when the output holds the engine's closing line of a finished run.
    bool ReportedCompletion() const;

protected:
    virtual void AddAction(void* Builder, void* Status) = 0;

private:
    std::vector<std::string> FOutput;
};

class TKsFbBackupEngine : public TKsFbServiceEngine {
protected:
    void AddAction(void* Builder, void* Status) override;
};

// Restores BackupFiles[0] into Database; CreateOnly refuses to overwrite an existing file
// (the default), otherwise an existing database is replaced.
class TKsFbRestoreEngine : public TKsFbServiceEngine {
public:
    bool CreateOnly = true;

protected:
    void AddAction(void* Builder, void* Status) override;
};
