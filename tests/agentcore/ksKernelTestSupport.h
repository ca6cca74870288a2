#pragma once
// What the kernel's tests share: each test runs with the profile folder (XDG_CONFIG_HOME) and
// the runtime folder (AGENTCORE_RUNTIME_DIR) in a temporary folder of its own, so neither the
// developer's profile nor a shared runtime folder is touched.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ksScopedEnvironment.h"
#include "ksTempFolder.h"

class KernelTest : public ::testing::Test {
protected:
    // The profile folder is <temp>/config/vault, the runtime folder <temp>/run.
    std::string ConfigHome() const { return FFolder.File("config"); }
    std::string RuntimeDir() const { return FFolder.File("run"); }
    std::string ProfileFile(const std::string& Name) const { return ConfigHome() + "/vault/" + Name; }

    TKsTempFolder FFolder;
    TKsScopedEnvironment FConfigHome{"XDG_CONFIG_HOME", ConfigHome()};
    TKsScopedEnvironment FRuntimeDir{"AGENTCORE_RUNTIME_DIR", RuntimeDir()};
};
