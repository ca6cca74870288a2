#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. Tests that need a home folder point VAULT_HOME at one of these.

#include <string>

class TKsTempFolder {
public:
    TKsTempFolder();
    ~TKsTempFolder();
    TKsTempFolder(const TKsTempFolder&) = delete;
    TKsTempFolder& operator=(const TKsTempFolder&) = delete;

    const std::string& Path() const { return FPath; }
    // Path joined with a relative name.
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

// Writes Bytes to Path, replacing it; ADD_FAILURE on error.
void WriteTextFile(const std::string& Path, const std::string& Bytes);
// The whole file, or "" when it cannot be read.
std::string ReadTextFile(const std::string& Path);
