#include "ksFbServices.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <firebird/Interface.h>

#include "ksFbClient.h"
#include "ksFbLockFolderClaim.h"
#include "ksMutex.h"
#include "ksText.h"

using namespace Firebird;

namespace {

// A backup or restore of a large catalog works for minutes between two lines of output (one
// large table); an engine silent for this long will not end.
constexpr std::chrono::seconds kMaxServiceSilence{2 * 60 * 60};
// How long the engine may hold one output query when it has nothing new (isc_info_svc_timeout).
constexpr unsigned char kQueryWaitSeconds = 2;
// The pause before asking again an engine that answered "not ready" at once.
constexpr std::chrono::milliseconds kNotReadyPause{50};

// The embedded engine runs a service inside this process, and the backup utility behind it
// asks the process's standard input for the next volume when a backup file ends too early;
// it would wait there for ever. While a service runs, standard input is /dev/null, so that
// the question fails at once. One service at a time (guarded by gServiceMutex).
TKsMutex gServiceMutex; // guards standard input while a service runs

class TKsNoStandardInput {
public:
    TKsNoStandardInput()
    {
        FSaved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        }
    }
    ~TKsNoStandardInput()
    {
        if (FSaved >= 0) {
            ::dup2(FSaved, STDIN_FILENO);
            ::close(FSaved);
        } else {
            ::close(STDIN_FILENO);
        }
        std::clearerr(stdin); // the utility may have read to the end of /dev/null
    }
    TKsNoStandardInput(const TKsNoStandardInput&) = delete;
    TKsNoStandardInput& operator=(const TKsNoStandardInput&) = delete;

private:
    int FSaved = -1;
};

// The engine sometimes cuts the path out of its own message ("cannot open backup file /tmp/va"):
// the backup files the caller named are added to a message that names none of them.
std::string NamingTheBackupFiles(std::string Text, const std::vector<std::string>& BackupFiles)
{
    for (const std::string& file : BackupFiles) {
        if (Text.find(file) != std::string::npos) {
            return Text;
        }
    }
    std::string named;
    for (const std::string& file : BackupFiles) {
        named += (named.empty() ? "" : ", ") + Format("\"%s\"", file);
    }
    return named.empty() ? Text : Text + " (backup file " + named + ")";
}

} // namespace

std::string TKsFbServiceEngine::EngineDatabase() const
{
    return Host.empty() ? EngineDatabaseName(Database) : Database;
}

void TKsFbBackupEngine::AddAction(void* Builder, void* Status)
{
    auto* builder = static_cast<IXpbBuilder*>(Builder);
    auto* status = static_cast<ThrowStatusWrapper*>(Status);
    builder->insertTag(status, isc_action_svc_backup);
    builder->insertString(status, isc_spb_dbname, EngineDatabase().c_str());
    for (const std::string& file : BackupFiles) {
        builder->insertString(status, isc_spb_bkp_file, file.c_str());
    }
    builder->insertTag(status, isc_spb_verbose);
}

void TKsFbRestoreEngine::AddAction(void* Builder, void* Status)
{
    auto* builder = static_cast<IXpbBuilder*>(Builder);
    auto* status = static_cast<ThrowStatusWrapper*>(Status);
    builder->insertTag(status, isc_action_svc_restore);
    for (const std::string& file : BackupFiles) {
        builder->insertString(status, isc_spb_bkp_file, file.c_str());
    }
    builder->insertString(status, isc_spb_dbname, EngineDatabase().c_str());
    builder->insertInt(status, isc_spb_options, CreateOnly ? isc_spb_res_create : isc_spb_res_replace);
    builder->insertTag(status, isc_spb_verbose);
}

TKsFbServiceOutput::TKsFbServiceOutput(std::chrono::seconds MaxSilence) : FMaxSilence(MaxSilence) {}

bool TKsFbServiceOutput::Take(const unsigned char* Reply, size_t Size, std::chrono::steady_clock::time_point Now)
{
    if (!FStarted) {
        FStarted = true;
        FLastOutput = Now;
    }
    const unsigned char* p = Reply;
    const unsigned char* end = Reply + Size;
    bool lineSeen = false;
    bool notReady = false;
    bool partial = false;
    std::string text;
    while (p < end && *p != isc_info_end) {
        const unsigned char item = *p++;
        if (item == isc_info_svc_line) {
            EKsDatabaseError::RaiseIf(end - p < 2 || lineSeen,
                                      Format("The engine's reply to an output query is malformed at byte %d.",
                                             static_cast<int64_t>(p - 1 - Reply)));
            const size_t length = p[0] | (p[1] << 8);
            p += 2;
            EKsDatabaseError::RaiseIf(length > static_cast<size_t>(end - p),
                                      Format("The engine's reply to an output query holds a line of %d bytes in %d.",
                                             static_cast<int64_t>(length), static_cast<int64_t>(end - p)));
            lineSeen = true;
            text.assign(reinterpret_cast<const char*>(p), length);
            p += length;
        } else if (item == isc_info_data_not_ready) {
            notReady = true;
        } else if (item == isc_info_svc_timeout || item == isc_info_truncated) {
            // The engine stopped waiting, or filled the reply, before the end of a line.
            partial = true;
        } else {
            EKsDatabaseError::RaiseMessage(
                Format("The engine's reply to an output query holds the unexpected item %d.", static_cast<int>(item)));
        }
    }
    EKsDatabaseError::RaiseIfNot(lineSeen, "The engine's reply to an output query holds no line.");
    FIdle = text.empty();
    if (!text.empty()) {
        FLastOutput = Now;
        FPending += text;
        if (!partial) {
            FLines.push_back(std::move(FPending));
            FPending.clear();
        }
        return false;
    }
    if (notReady || partial) {
        EKsDatabaseError::RaiseIf(Now - FLastOutput >= FMaxSilence,
                                  Format("The engine gave no output for %d seconds and has not said that the service "
                                         "finished; it is left.",
                                         static_cast<int64_t>(FMaxSilence.count())));
        return false;
    }
    if (!FPending.empty()) {
        FLines.push_back(std::move(FPending));
        FPending.clear();
    }
    return true;
}

bool TKsFbServiceEngine::ReportedCompletion() const
{
    for (const std::string& line : FOutput) {
        if (line.find(CompletionText()) != std::string::npos) {
            return true;
        }
    }
    return false;
}

const char* TKsFbBackupEngine::CompletionText() const
{
    return "closing file, committing, and finishing.";
}

const char* TKsFbRestoreEngine::CompletionText() const
{
    return "finishing, closing, and going home";
}

int64_t TKsFbBackupEngine::ReportedFileSize() const
{
    const std::string mark = " bytes written";
    for (const std::string& line : Output()) {
        const size_t at = line.find(mark);
        if (at == std::string::npos || line.find(CompletionText()) == std::string::npos) {
            continue;
        }
        size_t first = at;
        while (first > 0 && line[first - 1] >= '0' && line[first - 1] <= '9') {
            --first;
        }
        if (first < at && at - first <= 18) {
            return std::stoll(line.substr(first, at - first));
        }
    }
    return -1;
}

void TKsFbServiceEngine::Run()
{
    FOutput.clear();
    IMaster* master = LoadFbClient(ClientLibrary);
    // The engine of this process opens a local database for the service: under the same
    // claim of its lock folder as a connection (ksFbLockFolderClaim.h).
    const std::shared_ptr<TKsLockFolderClaim> claim = Host.empty() ? ClaimLockFolder(EngineDatabase()) : nullptr;
    TKsMutexLock serviceGuard(gServiceMutex);
    TKsNoStandardInput noInput;
    IStatus* rawStatus = master->getStatus();
    ThrowStatusWrapper status(rawStatus);
    IXpbBuilder* attachSpb = nullptr;
    IXpbBuilder* startSpb = nullptr;
    IService* service = nullptr;
    IProvider* provider = master->getDispatcher();
    auto cleanUp = [&]() {
        if (attachSpb != nullptr) {
            attachSpb->dispose();
        }
        if (startSpb != nullptr) {
            startSpb->dispose();
        }
        if (service != nullptr) {
            try {
                service->detach(&status);
            } catch (const FbException&) {
                service->release();
            }
        }
        provider->release();
    };
    TKsFbServiceOutput output(kMaxServiceSilence);
    try {
        IUtil* util = master->getUtilInterface();
        attachSpb = util->getXpbBuilder(&status, IXpbBuilder::SPB_ATTACH, nullptr, 0);
        attachSpb->insertString(&status, isc_spb_user_name, UserName.c_str());
        attachSpb->insertString(&status, isc_spb_password, Password.c_str());
        const std::string name = Host.empty() ? std::string("service_mgr") : Host + ":service_mgr";
        service = provider->attachServiceManager(&status, name.c_str(), attachSpb->getBufferLength(&status),
                                                 attachSpb->getBuffer(&status));

        startSpb = util->getXpbBuilder(&status, IXpbBuilder::SPB_START, nullptr, 0);
        AddAction(startSpb, &status);
        service->start(&status, startSpb->getBufferLength(&status), startSpb->getBuffer(&status));

        // The service gets no standard input: only output lines are asked for.
        // The wait: a length of 4 bytes, then the seconds, least significant byte first.
        const unsigned char send[] = {isc_info_svc_timeout, 4, 0, kQueryWaitSeconds, 0, 0, 0};
        const unsigned char items[] = {isc_info_svc_line};
        for (;;) {
            unsigned char buffer[16384];
            service->query(&status, sizeof(send), send, sizeof(items), items, sizeof(buffer), buffer);
            if (output.Take(buffer, sizeof(buffer), std::chrono::steady_clock::now())) {
                break;
            }
            if (output.Idle()) {
                std::this_thread::sleep_for(kNotReadyPause);
            }
        }
        FOutput = output.Lines();
        cleanUp();
        rawStatus->dispose();
    } catch (const FbException& e) {
        FOutput = output.Lines();
        const std::string text = NamingTheBackupFiles(FbStatusText(master, e.getStatus()), BackupFiles);
        cleanUp();
        rawStatus->dispose();
        EKsDatabaseError::RaiseMessage(text);
    } catch (const EKsDatabaseError&) {
        // The reader's own failure: the engine is left (the service detached) and the reason
        // goes to the caller.
        FOutput = output.Lines();
        cleanUp();
        rawStatus->dispose();
        throw;
    }
}
