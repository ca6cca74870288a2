/*
 * Creates and removes a unique folder for a test, and reads and writes whole files in binary mode,
 * so that line ends stay as given.
 */
#include "ksTempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

TKsTempFolder::TKsTempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vault-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder from " + pattern);
    }
    FPath = pattern;
}

TKsTempFolder::~TKsTempFolder()
{
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(FPath, ignored);
}

void WriteTextFile(const std::string& Path, const std::string& Bytes)
{
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!out) {
        ADD_FAILURE() << "cannot write " << Path;
    }
}

std::string ReadTextFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
