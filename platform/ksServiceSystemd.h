#pragma once
// The service manager of a computer run by systemd: the server is the unit vaultd.service,
// made from the unit shipped with the server (compiled in) with ExecStart naming the program
// registered, VAULT_HOME the home, User and Group the home's owner, and written to
// <Home>/service/vaultd.service. A program path, home or account name holding a control
// character (a line break would start a line of its own in the unit) is refused with EINVAL,
// nothing written. systemctl (found on PATH, run without a shell) does the rest; its exit
// code other than 0 is the failure kSystemctlFailedText.
//
// The unit counts as running once it is active and its main process holds a listening TCP
// socket in two polls in a row; inactive or failed is stopped; anything else is pending.
//
// Not thread-safe: one object per thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ksWinSvcUtils.h"

inline constexpr const char* kSystemdUnitName = "vaultd.service";

class TKsSystemdService final : public TKsServiceControl {
public:
    explicit TKsSystemdService(std::string Home);

    bool IsRegistered(const std::string& Name, bool& Registered, std::string& Error) override;
    bool Register(const TKsServiceDefinition& Definition, std::string& Error) override;
    bool Remove(const std::string& Name, std::string& Error) override;
    bool SetStartType(const std::string& Name, bool Enabled, std::string& Error) override;
    bool RequestStart(const std::string& Name, TKsServiceStatus& Status, std::string& Error) override;
    bool RequestStop(const std::string& Name, TKsServiceStatus& Status, std::string& Error) override;
    bool QueryStatus(const std::string& Name, TKsServiceStatus& Status, std::string& Error) override;

    // <Home>/service/vaultd.service
    std::string UnitFile() const;
    // The shipped unit with the program, the home and the account filled in.
    static std::string UnitText(const std::string& BinaryPath, const std::string& Home, const std::string& User,
                                const std::string& Group);

private:
    // Runs systemctl with Arguments; false with Error when it cannot be run or exits other
    // than 0; Output receives its standard output.
    bool Systemctl(const std::vector<std::string>& Arguments, std::string& Output, std::string& Error);
    // LoadState, ActiveState, UnitFileState and MainPID of the unit.
    bool Show(std::map<std::string, std::string>& Properties, std::string& Error);
    bool ReadStatus(TKsServiceStatus& Status, std::string& Error);

    std::string FHome;
    bool FStopRequested = false;
    int FListeningPolls = 0;
    uint32_t FCheckPoint = 0;
};

// The unit shipped with the server (server/service/systemd/vaultd.service).
extern const char* const kVaultdUnitTemplate;
