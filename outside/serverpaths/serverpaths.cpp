/*
 * Finds the server's folders and files under the vault home, keeps the writer identity, and starts
 * programs of the installation. The etc, log and db paths come from HomeSubFolder, which creates
 * missing folders, so even a query can change the disk. The program folder comes from
 * VAULT_BIN_DIR or the running executable instead and is not created. The identity is read and
 * replaced under gWriterUIDLock, and a rename makes a new one visible in one step. Each getter
 * hands its text out through CopyOut, which fails rather than cut it.
 */
#include "serverpaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ksProgramStart.h"
#include "ksVaultHome.h"

namespace {

constexpr const char* kConfigFileName = "vaultd.ini";
constexpr const char* kWriterUIDFileName = "writer.uid";
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kWriterUIDFileMode = 0640;
// Longest identity the callers' buffers take (127 bytes with the NUL).
constexpr size_t kMaxWriterUIDLength = 126;

// Guards the identity file against a reader seeing it half replaced by another thread of
// this process; other processes see either the old or the new file thanks to the rename.
std::mutex gWriterUIDLock; // guards the identity file against this process's other threads

// Creates every missing folder of Path with mode 0750 (set explicitly, whatever the umask);
// true when Path is a folder afterwards.
bool MakeFolders(const std::string& Path)
{
    if (Path.empty()) {
        return false;
    }
    // The search starts after the first character, so the leading "/" does not give an empty
    // prefix. For "/a/b" the prefixes are "/a" and then "/a/b", where slash is npos and substr
    // takes the whole text.
    size_t next = 1;
    while (true) {
        const size_t slash = Path.find('/', next);
        const std::string prefix = Path.substr(0, slash);
        struct stat info {};
        if (::stat(prefix.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            if (::mkdir(prefix.c_str(), kFolderMode) != 0) {
                // EEXIST means that someone else made the folder after the stat above. That is no
                // failure, and its mode is left alone; the second stat then shows whether it
                // really is a folder.
                if (errno != EEXIST) {
                    return false;
                }
            } else if (::chmod(prefix.c_str(), kFolderMode) != 0) {
                return false;
            }
            if (::stat(prefix.c_str(), &info) != 0) {
                return false;
            }
        }
        if (!S_ISDIR(info.st_mode)) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        next = slash + 1;
    }
}

// The folder Name under the home, created when missing; "" on failure.
std::string HomeSubFolder(const char* Name)
{
    const std::string home = VaultHomeFolder();
    if (home.empty()) {
        return "";
    }
    // A home of "/" is dropped here, so that the result is "/etc" and not "//etc".
    const std::string folder = (home == "/" ? "" : home) + "/" + Name;
    return MakeFolders(folder) ? folder : "";
}

// Size is the whole buffer with its NUL, unlike in the profile store's getters, whose buffers hold
// Size + 1 bytes. A text of 6 characters needs a Size of at least 7. On failure the buffer is not
// touched.
bool CopyOut(const std::string& Text, char* Buffer, int Size)
{
    if (Buffer == nullptr || Size <= 0 || Text.size() >= static_cast<size_t>(Size)) {
        return false;
    }
    std::memcpy(Buffer, Text.data(), Text.size());
    Buffer[Text.size()] = '\0';
    return true;
}

bool CopyFolder(const char* Name, char* Buffer, int Size)
{
    const std::string folder = HomeSubFolder(Name);
    return !folder.empty() && CopyOut(folder, Buffer, Size);
}

// Control characters are refused because the identity is stored as one line: ReadWriterUID stops
// at the first line end, so "ab", a line feed and "cd" would come back as "ab". The empty text is
// valid and reads back as empty, just like a missing file. Bytes from 0x80 up pass.
bool IsValidWriterUID(const char* UID)
{
    if (UID == nullptr) {
        return false;
    }
    const size_t length = std::strlen(UID);
    if (length > kMaxWriterUIDLength) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(UID[i]);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// A write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// what is done until nothing is left.
bool WriteAll(int Handle, const std::string& Bytes)
{
    size_t done = 0;
    while (done < Bytes.size()) {
        const ssize_t written = ::write(Handle, Bytes.data() + done, Bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// Reads the identity file: true with the text (blanks and line ends around it dropped), or
// true with "" when there is no file.
bool ReadWriterUID(const std::string& Path, std::string& UID)
{
    UID.clear();
    const int handle = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
        return errno == ENOENT;
    }
    std::string content;
    char chunk[256];
    bool ok = true;
    // The 2 leaves room for a CR LF after the longest identity. Reading ends once more than 128
    // bytes are held, so a huge file is not loaded whole.
    while (content.size() <= kMaxWriterUIDLength + 2) {
        const ssize_t count = ::read(handle, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (count == 0) {
            break;
        }
        content.append(chunk, static_cast<size_t>(count));
    }
    ::close(handle);
    if (!ok) {
        return false;
    }
    // Only the first line counts, and blanks are trimmed after the cut: "  ab " has first 2 and
    // last 3, which gives the 2 characters "ab". A line of blanks alone gives "".
    const size_t lineEnd = content.find_first_of("\r\n");
    if (lineEnd != std::string::npos) {
        content.resize(lineEnd);
    }
    const size_t first = content.find_first_not_of(" \t");
    const size_t last = content.find_last_not_of(" \t");
    UID = first == std::string::npos ? "" : content.substr(first, last - first + 1);
    return true;
}

} // namespace

extern "C" {

// Gives the path whether or not the file exists; only its folder is created.
bool ksbGetServerConfigFile(char* Buffer, int Size)
{
    const std::string folder = HomeSubFolder("etc");
    return !folder.empty() && CopyOut(folder + "/" + kConfigFileName, Buffer, Size);
}

bool ksbGetServerLogDir(char* Buffer, int Size)
{
    return CopyFolder("log", Buffer, Size);
}

bool ksbGetServerEtcDir(char* Buffer, int Size)
{
    return CopyFolder("etc", Buffer, Size);
}

bool ksbGetServerDatabaseDir(char* Buffer, int Size)
{
    return CopyFolder("db", Buffer, Size);
}

bool ksbGetServerBinDir(char* Buffer, int Size)
{
    if (const char* folder = std::getenv("VAULT_BIN_DIR"); folder != nullptr && *folder != '\0') {
        std::error_code error;
        // A relative folder is resolved against the current directory, and "." and ".." are
        // removed from the text without following links. Normalizing keeps a trailing slash, so
        // "/opt/x/../bin/" becomes "/opt/bin/" and the loop makes it "/opt/bin"; the size test
        // preserves a plain "/".
        std::string text = std::filesystem::absolute(folder, error).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        }
        return !error && CopyOut(text, Buffer, Size);
    }
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return false;
    }
    return CopyOut(program.parent_path().string(), Buffer, Size);
}

bool ksbGetLocalWriterUID(char* Buffer, int Size)
{
    const std::string folder = HomeSubFolder("etc");
    if (folder.empty()) {
        return false;
    }
    std::string uid;
    {
        std::lock_guard<std::mutex> guard(gWriterUIDLock);
        if (!ReadWriterUID(folder + "/" + kWriterUIDFileName, uid)) {
            return false;
        }
    }
    // No identity file gives true with an empty text, so callers must tell "none set" by the text
    // and not by the result.
    return CopyOut(uid, Buffer, Size);
}

bool ksbSetLocalWriterUID(const char* UID)
{
    if (!IsValidWriterUID(UID)) {
        return false;
    }
    const std::string folder = HomeSubFolder("etc");
    if (folder.empty()) {
        return false;
    }
    const std::string target = folder + "/" + kWriterUIDFileName;
    std::string temporary = target + ".XXXXXX";

    std::lock_guard<std::mutex> guard(gWriterUIDLock);
    // mkstemp creates the file with mode 0600 beside the target; fchmod below then opens it to the
    // group before the rename puts it in place.
    const int handle = ::mkstemp(temporary.data());
    if (handle < 0) {
        return false;
    }
    const bool written =
        ::fchmod(handle, kWriterUIDFileMode) == 0 && WriteAll(handle, std::string(UID) + "\n") && ::fsync(handle) == 0;
    // Closed on its own line so that it happens even when writing failed; a failed close also
    // prevents the rename.
    const bool closed = ::close(handle) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The path is built on ksbGetServerBinDir, so VAULT_BIN_DIR also decides which programs are
// started here. Null Arguments count as an empty text.
bool ksbServerRunBin(void* /*Owner*/, const char* FileName, const char* Arguments, int /*Mode*/)
{
    // Only programs of the installation: a name that leaves the program folder is refused.
    if (FileName == nullptr) {
        return false;
    }
    const std::string name = FileName;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return false;
    }
    char folder[4096];
    if (!ksbGetServerBinDir(folder, sizeof folder)) {
        return false;
    }
    std::string error;
    return StartProgramDetached(std::string(folder) + "/" + name, SplitArguments(Arguments != nullptr ? Arguments : ""),
                                TKsStandardStreams::Inherited, error);
}

} // extern "C"
