#pragma once
// A fresh temporary home folder: VAULT_HOME points at it while the object lives, and its
// previous value (or absence) comes back afterwards. One per test; not for tests that run
// threads reading the environment while it is created or destroyed.

#include <optional>
#include <string>

#include "ksTempFolder.h"

class TKsTempHome {
public:
    TKsTempHome();
    ~TKsTempHome();
    TKsTempHome(const TKsTempHome&) = delete;
    TKsTempHome& operator=(const TKsTempHome&) = delete;

    const std::string& Path() const { return FFolder.Path(); }
    // Path joined with a relative name ("etc/vaultd.ini").
    std::string File(const std::string& Name) const { return FFolder.File(Name); }

private:
    TKsTempFolder FFolder;
    std::optional<std::string> FPrevious;
};
