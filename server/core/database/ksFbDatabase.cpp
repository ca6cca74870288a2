#include "ksFbDatabase.h"

#include <sys/stat.h>

#include "ksFbLockCheck.h"
#include "ksText.h"

using namespace Firebird;

namespace {

// Frees a status object of the master at scope end.
struct TStatusHolder {
    IStatus* Status;
    explicit TStatusHolder(IMaster* Master) : Status(Master->getStatus()) {}
    ~TStatusHolder() { Status->dispose(); }
};

} // namespace

TKsFbDatabase::~TKsFbDatabase()
{
    try {
        Disconnect();
    } catch (const std::exception&) {
    }
}

void TKsFbDatabase::SetClientLibrary(const std::string& Name)
{
    if (!Name.empty()) {
        FClientLibrary = Name;
    }
}

IMaster* TKsFbDatabase::LoadMaster()
{
    FMaster = LoadFbClient(FClientLibrary);
    return FMaster;
}

std::string TKsFbDatabase::ConnectionParams(IMaster* Master, bool ForCreate)
{
    std::string dpb;
    TStatusHolder holder(Master);
    ThrowStatusWrapper status(holder.Status);
    IXpbBuilder* builder = nullptr;
    try {
        builder = Master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
        builder->insertString(&status, isc_dpb_user_name, UserName.c_str());
        builder->insertString(&status, isc_dpb_password, Password.c_str());
        builder->insertString(&status, isc_dpb_lc_ctype, CharacterSet.c_str());
        builder->insertInt(&status, isc_dpb_sql_dialect, SQLDialect);
        if (ForCreate) {
            builder->insertInt(&status, isc_dpb_page_size, 8192);
            builder->insertString(&status, isc_dpb_set_db_charset, "ISO8859_1");
        }
        dpb.assign(reinterpret_cast<const char*>(builder->getBuffer(&status)), builder->getBufferLength(&status));
        builder->dispose();
    } catch (const FbException& e) {
        if (builder != nullptr) {
            builder->dispose();
        }
        RaiseStatus("Cannot build the connection parameters", e.getStatus());
    }
    return dpb;
}

void TKsFbDatabase::Connect()
{
    if (FAttachment != nullptr) {
        return;
    }
    IMaster* master = LoadMaster();
    const std::string database = EngineDatabaseName(DatabaseName);
    // Two engines with separate lock tables would damage the file between them.
    std::shared_ptr<TKsLockFolderClaim> claim = ClaimLockFolder(database);
    // An engine left locked by a killed process would make the attachment wait for ever.
    CheckEngineLocksBeforeAttach(database);
    const std::string dpb = ConnectionParams(master, false);
    TStatusHolder holder(master);
    ThrowStatusWrapper status(holder.Status);
    IProvider* provider = master->getDispatcher();
    try {
        FAttachment = provider->attachDatabase(&status, database.c_str(), static_cast<unsigned>(dpb.size()),
                                               reinterpret_cast<const unsigned char*>(dpb.data()));
        provider->release();
    } catch (const FbException& e) {
        provider->release();
        RaiseStatus(Format("Cannot connect to the database \"%s\"", DatabaseName), e.getStatus());
    }
    FLockFolderClaim = std::move(claim);
    StartEngineLockWatch();
}

void TKsFbDatabase::Create()
{
    EKsDatabaseError::RaiseIf(FAttachment != nullptr, Format("Cannot create \"%s\": already connected.", DatabaseName));
    IMaster* master = LoadMaster();
    const std::string database = EngineDatabaseName(DatabaseName);
    std::shared_ptr<TKsLockFolderClaim> claim = ClaimLockFolder(database);
    const std::string dpb = ConnectionParams(master, true);
    TStatusHolder holder(master);
    ThrowStatusWrapper status(holder.Status);
    IProvider* provider = master->getDispatcher();
    try {
        FAttachment = provider->createDatabase(&status, database.c_str(), static_cast<unsigned>(dpb.size()),
                                               reinterpret_cast<const unsigned char*>(dpb.data()));
        provider->release();
        // The catalog holds every password hash. A name on a database server is no local
        // file and the call fails harmlessly.
        ::chmod(database.c_str(), 0600);
    } catch (const FbException& e) {
        provider->release();
        RaiseStatus(Format("Cannot create the database \"%s\"", DatabaseName), e.getStatus());
    }
    // Only the file made now can carry the claim for every name it may be given.
    try {
        FLockFolderClaim = ClaimLockFolder(database);
    } catch (const EKsDatabaseError&) {
        try {
            Disconnect();
        } catch (const EKsDatabaseError&) {
            // The refusal says what matters.
        }
        throw;
    }
    StartEngineLockWatch();
}

void TKsFbDatabase::Disconnect()
{
    if (FAttachment == nullptr) {
        return;
    }
    TStatusHolder holder(FMaster);
    ThrowStatusWrapper status(holder.Status);
    IAttachment* attachment = FAttachment;
    FAttachment = nullptr;
    ++FConnectionSerial;
    // Dropped once detached (the engine has written its pages), whatever the detach says.
    const std::shared_ptr<TKsLockFolderClaim> claim = std::move(FLockFolderClaim);
    try {
        attachment->detach(&status);
    } catch (const FbException& e) {
        // The engine keeps the attachment when detaching fails (open transactions): drop
        // our reference so that the object does not linger, and report.
        attachment->release();
        RaiseStatus(Format("Cannot disconnect from the database \"%s\"", DatabaseName), e.getStatus());
    }
}

bool TKsFbDatabase::Ping() const
{
    if (FAttachment == nullptr) {
        return false;
    }
    TStatusHolder holder(FMaster);
    ThrowStatusWrapper status(holder.Status);
    try {
        FAttachment->ping(&status);
    } catch (const FbException&) {
        return false;
    }
    return true;
}

void TKsFbDatabase::RaiseStatus(const std::string& What, IStatus* Status) const
{
    const std::string text = What + ": " + FbStatusText(FMaster, Status);
    if (IsValueError(Status)) {
        EKsDatabaseValueError::RaiseMessage(text);
    }
    EKsDatabaseError::RaiseMessage(text);
}

bool TKsFbDatabase::IsValueError(IStatus* Status)
{
    // The vector is pairs of an argument kind and its value, ended by isc_arg_end; the
    // codes of the engine are the isc_arg_gds ones.
    const intptr_t* vector = Status->getErrors();
    for (int i = 0; vector != nullptr && vector[i] != isc_arg_end && i < 64; i += 2) {
        if (vector[i] != isc_arg_gds) {
            continue;
        }
        switch (vector[i + 1]) {
        case isc_arith_except:
        case isc_string_truncation:
        case isc_numeric_out_of_range:
        case isc_not_valid:
        case isc_check_constraint:
            return true;
        default:
            break;
        }
    }
    return false;
}
