#include "ksFbServices.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <firebird/Interface.h>

#include "ksFbClient.h"
#include "ksMutex.h"
#include "ksText.h"

using namespace Firebird;

namespace {

// The services never ask for more output than this: a bound for a broken engine.
constexpr int kMaxServiceQueries = 10000000;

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

void TKsFbBackupEngine::AddAction(void* Builder, void* Status)
{
    auto* builder = static_cast<IXpbBuilder*>(Builder);
    auto* status = static_cast<ThrowStatusWrapper*>(Status);
    builder->insertTag(status, isc_action_svc_backup);
    builder->insertString(status, isc_spb_dbname, Database.c_str());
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
    builder->insertString(status, isc_spb_dbname, Database.c_str());
    builder->insertInt(status, isc_spb_options, CreateOnly ? isc_spb_res_create : isc_spb_res_replace);
    builder->insertTag(status, isc_spb_verbose);
}

bool TKsFbServiceEngine::ReportedCompletion() const
{
    for (const std::string& line : FOutput) {
        if (line.find("finishing, closing, and going home") != std::string::npos) {
            return true;
        }
    }
    return false;
}

void TKsFbServiceEngine::Run()
{
    FOutput.clear();
    IMaster* master = LoadFbClient(ClientLibrary);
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
        const unsigned char items[] = {isc_info_svc_line};
        std::string pending;
        for (int query = 0; query < kMaxServiceQueries; ++query) {
            unsigned char buffer[16384];
            service->query(&status, 0, nullptr, sizeof(items), items, sizeof(buffer), buffer);
            const unsigned char* p = buffer;
            const unsigned char* end = buffer + sizeof(buffer);
            bool lineSeen = false;
            bool emptyLine = false;
            while (p < end && *p != isc_info_end) {
                const unsigned char item = *p++;
                if (item == isc_info_svc_line) {
                    if (end - p < 2) {
                        break;
                    }
                    const unsigned length = p[0] | (p[1] << 8);
                    p += 2;
                    if (length > static_cast<unsigned>(end - p)) {
                        break;
                    }
                    lineSeen = true;
                    emptyLine = length == 0;
                    if (length > 0) {
                        FOutput.emplace_back(reinterpret_cast<const char*>(p), length);
                    }
                    p += length;
                } else if (item == isc_info_truncated || item == isc_info_svc_timeout ||
                           item == isc_info_data_not_ready) {
                    continue;
                } else {
                    break;
                }
            }
            if (!lineSeen || emptyLine) {
                break;
            }
        }
        cleanUp();
        rawStatus->dispose();
    } catch (const FbException& e) {
        const std::string text = NamingTheBackupFiles(FbStatusText(master, e.getStatus()), BackupFiles);
        cleanUp();
        rawStatus->dispose();
        EKsDatabaseError::RaiseMessage(text);
    }
}
