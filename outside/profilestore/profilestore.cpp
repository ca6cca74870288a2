#include "profilestore.h"

#include "ksDesktopFolders.h"
#include "ksProgramStart.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// The salt of every password hash. A constant on purpose: the hash must come out the same
// in every program and on every computer, since the server only compares the texts; the
// salt and the rounds make a leaked catalog costly to turn back into passwords.
constexpr char kHashSalt[] = "Kestrum.ProfileStore.PasswordHash.v1";
constexpr int kHashRounds = 100000;
constexpr size_t kHashBytes = 32;

// An ini file of this store is a few lines; a bigger one is read only this far.
constexpr size_t kMaxIniBytes = 1 << 20;
constexpr mode_t kFolderMode = 0700;

// Where the connection settings record of the gateway library (linkgate.h) keeps what a
// server profile fills; the rest of its 2445 bytes are the caller's.
constexpr size_t kConnectionSettingsSize = 2445;
constexpr size_t kHostOffset = 834;
constexpr size_t kHostSize = 128;
constexpr size_t kPortOffset = 962;
constexpr size_t kChannelKeyOffset = 1098;
constexpr size_t kChannelKeySize = 1024;
constexpr size_t kFlagsOffset = 2186;
constexpr uint32_t kFlagAllowRedirect = 0x00000002u;

// The profile folder, or "" when neither XDG_CONFIG_HOME nor HOME names a place.
std::string ConfigFolder()
{
    const std::string config = UserConfigFolder();
    return config.empty() ? "" : config + "/vault";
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

// Text cut to Size - 1 characters, NUL-terminated, into Target.
void CopyText(char* Target, size_t Size, const std::string& Text)
{
    const size_t length = std::min(Text.size(), Size - 1);
    std::memcpy(Target, Text.data(), length);
    Target[length] = '\0';
}

// The keys of one section of an ini file (lower-case key -> value; the first of a name wins).
using TIniKeys = std::map<std::string, std::string>;

// Reads the keys of Section (any case) from the regular file FileName. False when the file is
// missing, unreadable or not a regular file.
bool ReadIniSection(const std::string& FileName, const std::string& Section, TIniKeys& Keys)
{
    Keys.clear();
    const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    std::string text;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char chunk[4096];
    while (ok && text.size() < kMaxIniBytes) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ok = false;
        } else if (got == 0) {
            break;
        } else {
            text.append(chunk, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    if (!ok) {
        return false;
    }
    const std::string wanted = Lower(Section);
    bool inSection = false;
    size_t position = 0;
    while (position < text.size()) {
        size_t lineEnd = text.find_first_of("\r\n", position);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        const std::string line = TrimBlanks(text.substr(position, lineEnd - position));
        position = lineEnd + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            inSection = Lower(TrimBlanks(line.substr(1, line.size() - 2))) == wanted;
            continue;
        }
        const size_t equal = line.find('=');
        if (!inSection || equal == std::string::npos) {
            continue;
        }
        std::string value = TrimBlanks(line.substr(equal + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        Keys.emplace(Lower(TrimBlanks(line.substr(0, equal))), std::move(value));
    }
    return true;
}

std::string KeyOr(const TIniKeys& Keys, const char* Key, const std::string& Default = "")
{
    const auto found = Keys.find(Key);
    return found != Keys.end() ? found->second : Default;
}

// An identifier safe to use as a file name inside the profile folder.
bool ValidProfileID(const char* ID)
{
    if (ID == nullptr || ID[0] == '\0' || ID[0] == '.') {
        return false;
    }
    size_t length = 0;
    for (; ID[length] != '\0'; ++length) {
        const unsigned char c = static_cast<unsigned char>(ID[length]);
        if (length >= 63 || (std::isalnum(c) == 0 && c != '.' && c != '_' && c != '-' && c != '@')) {
            return false;
        }
    }
    return true;
}

// Reads the profile <Folder>/<ID>.ini; an identifier that could name a file outside Folder
// reads nothing.
bool ReadProfile(const char* Folder, const char* ID, const char* Section, TIniKeys& Keys)
{
    const std::string config = ConfigFolder();
    return !config.empty() && ValidProfileID(ID) &&
           ReadIniSection(config + "/" + Folder + "/" + ID + ".ini", Section, Keys);
}

// Makes Path and every missing folder above it with mode 0700; true when Path is a folder.
bool MakeFolder(const std::string& Path)
{
    for (size_t slash = Path.find('/', 1); slash != std::string::npos; slash = Path.find('/', slash + 1)) {
        ::mkdir(Path.substr(0, slash).c_str(), kFolderMode);
    }
    ::mkdir(Path.c_str(), kFolderMode);
    struct stat info {};
    return ::stat(Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Copies Text and a NUL into Buffer (Size + 1 bytes) when it fits.
bool GiveText(const std::string& Text, char* Buffer, int32_t Size)
{
    if (Buffer == nullptr || Size < 0 || Text.empty() || Text.size() > static_cast<size_t>(Size)) {
        return false;
    }
    std::memcpy(Buffer, Text.c_str(), Text.size() + 1);
    return true;
}

// The folder Name of the profile folder, made when missing.
bool GiveProfileSubFolder(const char* Name, char* Buffer, int32_t Size)
{
    const std::string config = ConfigFolder();
    if (config.empty() || Buffer == nullptr || Size < 0) {
        return false;
    }
    const std::string folder = config + "/" + Name;
    return MakeFolder(folder) && GiveText(folder, Buffer, Size);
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
    const std::string config = ConfigFolder();
    TIniKeys keys;
    if (config.empty() || !ReadIniSection(config + "/backup.ini", "Backup", keys)) {
        return false;
    }
    Settings->BlockSize = static_cast<int32_t>(NumberOr(KeyOr(keys, "blocksize"), 10485760));
    Settings->ThreadPriority = static_cast<uint8_t>(NumberOr(KeyOr(keys, "threadpriority"), 3));
    Settings->BlockHashCheck = NumberOr(KeyOr(keys, "blockhashcheck"), 1) != 0 ? 1 : 0;
    Settings->RefuseServerPrograms = NumberOr(KeyOr(keys, "refuseserverprograms"), 0) != 0 ? 1 : 0;
    CopyText(Settings->ReportRecipients, sizeof Settings->ReportRecipients, KeyOr(keys, "reportrecipients"));
    // A count beyond the byte is no count anyone meant: the kernel's own choice stands.
    const auto senders = NumberOr(KeyOr(keys, "senderthreads"), 0);
    Settings->SenderThreads = senders > 0 && senders <= 255 ? static_cast<uint8_t>(senders) : 0;
    // A wait below a second or beyond a day is no bound anyone meant: the kernel's own stands.
    const auto limitWait = NumberOr(KeyOr(keys, "limitwaitseconds"), 0);
    Settings->LimitWaitSeconds = limitWait > 0 && limitWait <= 86400 ? static_cast<uint32_t>(limitWait) : 0;
    // The byte holds up to 255 s; a longer wait is no bound it can keep: the kernel's own stands.
    const auto replyWait = NumberOr(KeyOr(keys, "replywaitseconds"), 0);
    Settings->ReplyWaitSeconds = replyWait > 0 && replyWait <= 255 ? static_cast<uint8_t>(replyWait) : 0;
    return true;
}

extern "C" bool ksbLoadUserByID(const char* ID, TKsUserSettings* Settings)
{
    TIniKeys keys;
    if (Settings == nullptr || !ReadProfile("users", ID, "User", keys)) {
        return false;
    }
    std::memset(Settings, 0, sizeof *Settings);
    CopyText(Settings->UserName, sizeof Settings->UserName, KeyOr(keys, "username"));
    CopyText(Settings->Password, sizeof Settings->Password, KeyOr(keys, "password"));
    CopyText(Settings->ServerID, sizeof Settings->ServerID, KeyOr(keys, "serverid"));
    CopyText(Settings->PassPhrase, sizeof Settings->PassPhrase, KeyOr(keys, "passphrase"));
    CopyText(Settings->WorkFolder, sizeof Settings->WorkFolder, KeyOr(keys, "workfolder"));
    CopyText(Settings->AlertName, sizeof Settings->AlertName, KeyOr(keys, "alertname"));
    return true;
}

extern "C" bool ksbLoadServerByID(const char* ID, TKsConnectionSettings* Settings)
{
    TIniKeys keys;
    if (Settings == nullptr || !ReadProfile("servers", ID, "Server", keys)) {
        return false;
    }
    auto* bytes = reinterpret_cast<char*>(Settings);
    std::memset(bytes, 0, kConnectionSettingsSize);
    CopyText(bytes + kHostOffset, kHostSize, KeyOr(keys, "host"));
    const long long port = NumberOr(KeyOr(keys, "port"), 0);
    const int32_t portValue = port > 0 && port <= 65535 ? static_cast<int32_t>(port) : 0;
    std::memcpy(bytes + kPortOffset, &portValue, sizeof portValue);
    CopyText(bytes + kChannelKeyOffset, kChannelKeySize, KeyOr(keys, "channelkey"));
    const uint32_t flags = NumberOr(KeyOr(keys, "allowredirect"), 0) != 0 ? kFlagAllowRedirect : 0;
    std::memcpy(bytes + kFlagsOffset, &flags, sizeof flags);
    return true;
}

extern "C" bool ksbGetBinDir(char* Buffer, int32_t Size)
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return !error && GiveText(program.parent_path().string(), Buffer, Size);
}

extern "C" bool ksbGetEtcDir(char* Buffer, int32_t Size)
{
    return GiveProfileSubFolder("etc", Buffer, Size);
}

extern "C" bool ksbGetCBADir(char* Buffer, int32_t Size)
{
    return GiveProfileSubFolder("alerts", Buffer, Size);
}

extern "C" bool ksbExpandStr(const char* Text, char* Buffer, int32_t Size)
{
    if (Buffer == nullptr || Size < 0) {
        return false;
    }
    const std::string text = Text != nullptr ? Text : "";
    std::string result;
    size_t position = 0;
    while (position < text.size()) {
        const size_t open = text.find('%', position);
        const size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        if (close == std::string::npos) {
            result.append(text, position, std::string::npos);
            break;
        }
        result.append(text, position, open - position);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        result += value != nullptr ? std::string(value) : text.substr(open, close - open + 1);
        position = close + 1;
    }
    if (result.size() > static_cast<size_t>(Size)) {
        Buffer[0] = '\0';
        return false;
    }
    std::memcpy(Buffer, result.c_str(), result.size() + 1);
    return true;
}

extern "C" bool ksbLoadDesktopSettings(TKsDesktopSettings* Settings)
{
    const std::string config = ConfigFolder();
    TIniKeys keys;
    if (Settings == nullptr || config.empty() || !ReadIniSection(config + "/desktop.ini", "Desktop", keys)) {
        return false;
    }
    const long long port = NumberOr(KeyOr(keys, "port"), 0);
    if (port < 1 || port > 65535) {
        return false;
    }
    std::memset(Settings, 0, sizeof *Settings);
    Settings->Port = static_cast<int32_t>(port);
    return true;
}

extern "C" bool ksbGetPackageVersion(TKsPackageVersion* Version)
{
    const std::string config = ConfigFolder();
    TIniKeys keys;
    if (Version == nullptr || config.empty() || !ReadIniSection(config + "/package.ini", "Package", keys)) {
        return false;
    }
    std::memset(Version, 0, sizeof *Version);
    Version->Beta = NumberOr(KeyOr(keys, "beta"), 0) != 0 ? 1 : 0;
    return true;
}

extern "C" bool ksbRunModule(void* /*Owner*/, const char* Program, const char* Arguments, int32_t /*Mode*/)
{
    if (Program == nullptr) {
        return false;
    }
    std::string error;
    return StartProgramDetached(Program, SplitArguments(Arguments != nullptr ? Arguments : ""),
                                TKsStandardStreams::Inherited, error);
}
