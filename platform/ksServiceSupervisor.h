#pragma once
// The service manager of a computer without systemd: services are records in
// <Home>/service, and their programs are started and stopped by whoever asks.
//
//   <Name>.ini   [Service] DisplayName, Description, BinaryPath, StartType (2 automatic,
//                4 disabled), Home (VAULT_HOME of the program), User (the account it runs
//                as when root starts it: the home's owner)
//   <Name>.pid   "<pid> <start time>" of the program started last (/proc's clock ticks)
//   <Name>.log   the program's standard output and error, appended
//   <Name>.lock  serialises the calls of every process
//
// A program is signalled only while /proc shows the process of the pid file (same pid and
// start time), never a later process that took the number. It runs in a session of its own
// and outlives the caller; it counts as running once it holds a listening TCP socket in two
// polls in a row, and as start pending (rising checkpoint, hint 500 ms) until then.
//
// Not thread-safe: one object per thread; objects of several processes may work at once.

#include <sys/types.h>

#include <string>

#include "ksProcessLock.h"
#include "ksWinSvcUtils.h"

class TKsSupervisorService final : public TKsServiceControl {
public:
    explicit TKsSupervisorService(std::string Home);

    bool IsRegistered(const std::string& Name, bool& Registered, std::string& Error) override;
    bool Register(const TKsServiceDefinition& Definition, std::string& Error) override;
    bool Remove(const std::string& Name, std::string& Error) override;
    bool SetStartType(const std::string& Name, bool Enabled, std::string& Error) override;
    bool RequestStart(const std::string& Name, TKsServiceStatus& Status, std::string& Error) override;
    bool RequestStop(const std::string& Name, TKsServiceStatus& Status, std::string& Error) override;
    bool QueryStatus(const std::string& Name, TKsServiceStatus& Status, std::string& Error) override;

    // <Home>/service
    const std::string& Folder() const { return FFolder; }

private:
    struct TRecord {
        std::string DisplayName;
        std::string Description;
        std::string BinaryPath;
        int StartType = 2;
        std::string Home;
        std::string User;
    };

    std::string File(const std::string& Name, const char* Extension) const;
    // False with Error when the record cannot be read; Exists false when there is none.
    bool ReadRecord(const std::string& Name, TRecord& Record, bool& Exists, std::string& Error) const;
    bool WriteRecord(const std::string& Name, const TRecord& Record, std::string& Error) const;
    // The record of a registered service, read again once Lock holds the service's lock file
    // (taken only when the service exists, so an unknown name leaves no lock file behind).
    // False with kServiceMissingText or the failure in Error.
    bool LockAndReadRecord(const std::string& Name, TKsProcessLock& Lock, TRecord& Record, std::string& Error) const;
    // The pid of the pid file when /proc shows that very process alive; else 0 (and the exit
    // code in FExitCode when it was our child and has ended).
    pid_t LivePid(const std::string& Name);
    bool Launch(const std::string& Name, const TRecord& Record, std::string& Error);
    void ReadStatus(const std::string& Name, TKsServiceStatus& Status);

    std::string FHome;
    std::string FFolder;
    pid_t FChild = -1;  // the program this object started, until it is reaped
    int FExitCode = -1; // its exit code once reaped, -1 before
    bool FStopRequested = false;
    int FListeningPolls = 0; // polls in a row that saw the program listening
    uint32_t FCheckPoint = 0;
};
