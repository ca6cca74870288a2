/*
 * Derives the home folder from the environment or a fixed default, normalising it as text only, so
 * symbolic links stay unresolved.
 */
#include "ksVaultHome.h"

#include <cstdlib>
#include <filesystem>

namespace {

constexpr const char* kDefaultHome = "/var/lib/vault";

} // namespace

std::string VaultHomeFolder()
{
    const char* env = std::getenv("VAULT_HOME");
    const std::string home = (env != nullptr && *env != '\0') ? env : kDefaultHome;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(home, error);
    if (error) {
        return "";
    }
    std::string text = absolute.lexically_normal().string();
    // Normalising keeps a trailing slash; the length test spares the root "/".
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}
