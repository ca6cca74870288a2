/*
 * Loads one Firebird client library into the process and hands out its master interface, after
 * pointing the library's environment at a private root folder. LoadFbClient does the whole load
 * under one mutex, so that threads arriving together share a single library, and it runs
 * PrepareFirebirdEnvironment before opening it. The file also carries the database layer's log
 * outlet and turns engine status text into single lines for messages.
 */
#include "ksFbClient.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <limits.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "ksMutex.h"
#include "ksText.h"
#include "ksUtils.h"

#ifndef KS_FIREBIRD_ROOT
#define KS_FIREBIRD_ROOT ""
#endif
#ifndef KS_FIREBIRD_CLIENT
#define KS_FIREBIRD_CLIENT "libfbclient.so.2"
#endif

namespace {

TKsMutex gLogMutex; // guards gLogProc
TKsDbLogProc gLogProc KS_GUARDED_BY(gLogMutex);

TKsMutex gClientMutex; // guards the loaded library below
void* gClientHandle KS_GUARDED_BY(gClientMutex) = nullptr;
std::string gClientPath KS_GUARDED_BY(gClientMutex); // as asked by the first caller
Firebird::IMaster* gMaster KS_GUARDED_BY(gClientMutex) = nullptr;

// Separate from gClientMutex because PrepareFirebirdEnvironment can also be called directly,
// without that mutex.
std::once_flag gEnvironmentOnce;

std::string ProgramFolder()
{
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the returned length alone decides where the path ends.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return "";
    }
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(length))).parent_path().string();
}

} // namespace

void SetDbLogProc(TKsDbLogProc Proc)
{
    TKsMutexLock guard(gLogMutex);
    gLogProc = std::move(Proc);
}

void DbLog(int Level, const std::string& Line)
{
    // Held while the proc runs: lines reach it one at a time, and SetDbLogProc cannot replace it
    // in the middle of a call. A proc must therefore not log through DbLog itself, as its thread
    // already holds this mutex.
    TKsMutexLock guard(gLogMutex);
    if (gLogProc) {
        gLogProc(Level, Line);
    } else {
        std::fprintf(stderr, "%s\n", Line.c_str());
    }
}

std::string FirebirdRoot()
{
    // A variable that is set but empty counts as unset.
    if (const char* root = std::getenv("VAULT_FIREBIRD_ROOT"); root != nullptr && *root != 0) {
        return root;
    }
    std::string beside = ProgramFolder() + "/firebird";
    if (IsExistingFile(beside + "/firebird.conf")) {
        return beside;
    }
    return KS_FIREBIRD_ROOT;
}

std::string EmbeddedClientLibrary()
{
    return KS_FIREBIRD_CLIENT;
}

void PrepareFirebirdEnvironment()
{
    std::call_once(gEnvironmentOnce, [] {
        const std::string root = FirebirdRoot();
        // With no root the process environment stays as it was. This still uses up the once flag,
        // so a root configured later in the process has no effect.
        if (root.empty()) {
            return;
        }
        // A root of "/srv/fb" gives FIREBIRD=/srv/fb and FIREBIRD_LOCK=/srv/fb/lock, replacing
        // values inherited from the shell. On later runs the folder usually exists and mkdir
        // simply fails.
        const std::string lock = root + "/lock";
        ::mkdir(lock.c_str(), 0770);
        ::setenv("FIREBIRD", root.c_str(), 1);
        ::setenv("FIREBIRD_LOCK", lock.c_str(), 1);
    });
}

Firebird::IMaster* LoadFbClient(const std::string& LibraryPath)
{
    const std::string path = LibraryPath.empty() ? std::string(kKsDefaultClientLibrary) : LibraryPath;
    TKsMutexLock guard(gClientMutex);
    if (gMaster != nullptr) {
        if (path == gClientPath) {
            return gMaster;
        }
        // Another name of the loaded file (a link, the bare name the system finds) is the
        // same library: the loader hands back the handle it already has.
        if (void* same = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD); same != nullptr) {
            ::dlclose(same);
            // The dlclose above gives back only the reference that RTLD_NOLOAD took; the one from
            // the first load keeps the library in place, so the handles can still be compared.
            if (same == gClientHandle) {
                return gMaster;
            }
        }
        const std::string text = Format(
            "Firebird client library \"%s\" refused: \"%s\" is already loaded in this process.", path, gClientPath);
        DbLog(3, text);
        EKsDatabaseError::RaiseMessage(text);
    }
    PrepareFirebirdEnvironment();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The globals are set only after the library has proved usable, so a failed load leaves
    // gMaster null and a later call may try again, even with another path.
    if (handle == nullptr) {
        // Read at once, because another dl call could replace the message; it may also be null.
        const char* reason = ::dlerror();
        EKsDatabaseError::RaiseMessage(
            Format("Cannot load the Firebird client library \"%s\": %s", path, FlattenText(reason ? reason : "")));
    }
    using TGetMaster = Firebird::IMaster* (*)();
    auto getMaster = reinterpret_cast<TGetMaster>(::dlsym(handle, "fb_get_master_interface"));
    if (getMaster == nullptr) {
        ::dlclose(handle);
        EKsDatabaseError::RaiseMessage(
            Format("The Firebird client library \"%s\" has no fb_get_master_interface.", path));
    }
    // The library stays loaded until the process ends: the engine keeps threads of its own.
    gClientHandle = handle;
    gClientPath = path;
    // A non-null gMaster is what tells later calls that the library is loaded.
    gMaster = getMaster();
    return gMaster;
}

std::string FbStatusText(Firebird::IMaster* Master, Firebird::IStatus* Status)
{
    char buffer[2048];
    // Keeps the result an empty text when Master or Status is null.
    buffer[0] = 0;
    if (Master != nullptr && Status != nullptr) {
        Master->getUtilInterface()->formatStatus(buffer, sizeof(buffer) - 1, Status);
        buffer[sizeof(buffer) - 1] = 0;
    }
    std::string text;
    // The engine separates its lines with line feeds, each one a fact: keep them apart.
    // Every line but the first begins with "-".
    for (const char* p = buffer; *p != 0; ++p) {
        if (*p == '\n') {
            text += ' ';
            // "a\n-b" becomes "a - b": the line feed gives a blank, then the dash is written with
            // a blank after it and skipped in the source. "a\nb" becomes "a b". Looking at p[1]
            // stays inside the buffer because the text ends with a zero.
            if (p[1] == '-') {
                text += "- ";
                ++p;
            }
        } else {
            text += *p;
        }
    }
    return FlattenText(text);
}

std::string FlattenText(const std::string& Text)
{
    std::string flat;
    flat.reserve(Text.size());
    bool blank = false;
    for (char c : Text) {
        const bool isBlank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (isBlank) {
            blank = true;
            continue;
        }
        // A blank is only remembered until the next visible character arrives, so leading and
        // trailing ones are never written: " a \t b\n" gives "a b".
        if (blank && !flat.empty()) {
            flat += ' ';
        }
        blank = false;
        flat += c;
    }
    return flat;
}
