#include "profilestore.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The salt of every password hash. A constant on purpose: the hash must come out the same
// in every program and on every computer, since the server only compares the texts; the
// salt and the rounds make a leaked catalog costly to turn back into passwords.
constexpr char kHashSalt[] = "Kestrum.ProfileStore.PasswordHash.v1";
constexpr int kHashRounds = 100000;
constexpr size_t kHashBytes = 32;

std::string ConfigFolder()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] != '\0') {
        return std::string(xdg) + "/vault";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/vault";
}

std::string TrimBlanks(const std::string& Text)
{
    size_t first = 0;
    size_t last = Text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(Text[first])) != 0) {
        ++first;
    }
    while (last > first && std::isspace(static_cast<unsigned char>(Text[last - 1])) != 0) {
        --last;
    }
    return Text.substr(first, last - first);
}

std::string Lower(std::string Text)
{
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) { return std::tolower(c); });
    return Text;
}

// A number, or Default when the text is not one.
long long NumberOr(const std::string& Text, long long Default)
{
    if (Text.empty()) {
        return Default;
    }
    char* end = nullptr;
    const long long value = std::strtoll(Text.c_str(), &end, 10);
    return end != nullptr && *end == '\0' ? value : Default;
}

} // namespace

extern "C" int32_t ksbHashObject(const char* Text, int32_t Length, char* Buffer, int32_t Capacity)
{
    if (Buffer == nullptr || Capacity < 0) {
        return 0;
    }
    const char* password = (Text != nullptr && Length > 0) ? Text : "";
    const int passwordLength = (Text != nullptr && Length > 0) ? Length : 0;
    unsigned char digest[kHashBytes] = {};
    if (PKCS5_PBKDF2_HMAC(password, passwordLength, reinterpret_cast<const unsigned char*>(kHashSalt),
                          static_cast<int>(sizeof kHashSalt - 1), kHashRounds, EVP_sha256(), sizeof digest,
                          digest) != 1) {
        Buffer[0] = '\0';
        return 0;
    }
    static const char kHex[] = "0123456789ABCDEF";
    char text[kHashBytes * 2 + 1] = {};
    for (size_t i = 0; i < kHashBytes; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    std::memset(digest, 0, sizeof digest);
    const size_t written = std::min(kHashBytes * 2, static_cast<size_t>(Capacity));
    std::memcpy(Buffer, text, written);
    Buffer[written] = '\0';
    return written == kHashBytes * 2 ? 1 : 0;
}

extern "C" bool ksbLoadBackupSettings(TKsLocalBackupSettings* Settings)
{
    if (Settings == nullptr) {
        return false;
    }
    std::memset(Settings, 0, sizeof *Settings);
    std::ifstream file(ConfigFolder() + "/backup.ini", std::ios::binary);
    if (!file) {
        return false;
    }
    Settings->BlockSize = 10485760;
    Settings->ThreadPriority = 3;
    Settings->BlockHashCheck = 1;
    bool inBackup = false;
    std::string line;
    // Bounded: an ini file of this store is a few lines; a huge one is read only this far.
    for (int count = 0; count < 10000 && std::getline(file, line); ++count) {
        line = TrimBlanks(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            inBackup = Lower(TrimBlanks(line.substr(1, line.size() - 2))) == "backup";
            continue;
        }
        const size_t equal = line.find('=');
        if (!inBackup || equal == std::string::npos) {
            continue;
        }
        const std::string key = Lower(TrimBlanks(line.substr(0, equal)));
        const std::string value = TrimBlanks(line.substr(equal + 1));
        if (key == "blocksize") {
            Settings->BlockSize = static_cast<int32_t>(NumberOr(value, Settings->BlockSize));
        } else if (key == "threadpriority") {
            Settings->ThreadPriority = static_cast<uint8_t>(NumberOr(value, Settings->ThreadPriority));
        } else if (key == "blockhashcheck") {
            Settings->BlockHashCheck = NumberOr(value, 1) != 0 ? 1 : 0;
        } else if (key == "reportrecipients") {
            const size_t length = std::min(value.size(), sizeof Settings->ReportRecipients - 1);
            std::memcpy(Settings->ReportRecipients, value.data(), length);
            Settings->ReportRecipients[length] = '\0';
        }
    }
    return true;
}
