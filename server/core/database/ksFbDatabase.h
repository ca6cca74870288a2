#pragma once
// One connection to a Firebird database (the "database component" that drivers own or
// share): its name, connection parameters, client library and attachment.
//
// Not thread-safe by itself: the drivers that use it serialise their calls (operation lock).

#include <cstdint>
#include <memory>
#include <string>

#include <firebird/Interface.h>

#include "ksFbClient.h"
#include "ksFbLockFolderClaim.h"

class TKsFbDatabase {
public:
    TKsFbDatabase() = default;
    // Detaches when connected; failures there are ignored.
    ~TKsFbDatabase();
    TKsFbDatabase(const TKsFbDatabase&) = delete;
    TKsFbDatabase& operator=(const TKsFbDatabase&) = delete;

    // "host:path" for a database server, the path alone for the embedded engine.
    std::string DatabaseName;
    std::string UserName;
    std::string Password; // a secret: never logged
    std::string CharacterSet = "ISO8859_1";
    int SQLDialect = 3;

    // The client library file; an empty name is ignored. Takes effect at the next connection.
    void SetClientLibrary(const std::string& Name);
    const std::string& ClientLibrary() const { return FClientLibrary; }

    // Attaches (EKsDatabaseError on failure); nothing when already connected. A catalog whose
    // engine files a killed process left locked while others still hold them is refused at
    // once instead of waited on for ever, and the first attachment starts the process's watch
    // for such files (ksFbLockCheck.h). A local file open in another program through another
    // lock folder of the engine is refused before attaching (ksFbLockFolderClaim.h); the
    // claim taken here is held until Disconnect.
    void Connect();
    // Creates the database file named by DatabaseName (page size 8192, default character set
    // ISO8859_1, dialect 3) and stays connected to it, under the claim of its lock folder as
    // Connect. EKsDatabaseError on failure.
    void Create();
    // Detaches; EKsDatabaseError when the engine refuses (the attachment is dropped anyway).
    void Disconnect();
    bool Connected() const { return FAttachment != nullptr; }
    // Whether the attachment still answers; costs the engine no transaction and no write.
    bool Ping() const;

    Firebird::IMaster* Master() const { return FMaster; }
    Firebird::IAttachment* Attachment() const { return FAttachment; }
    // Changes at every attach and detach: what was prepared on one connection is known to be
    // dead once the serial moved, even when a new attachment reuses the old one's address.
    uint64_t ConnectionSerial() const { return FConnectionSerial; }

    // Raises the status text prefixed by What: EKsDatabaseValueError when the engine refused
    // a value (IsValueError), else EKsDatabaseError.
    [[noreturn]] void RaiseStatus(const std::string& What, Firebird::IStatus* Status) const;
    static bool IsValueError(Firebird::IStatus* Status);

private:
    std::string FClientLibrary = kKsDefaultClientLibrary;
    Firebird::IMaster* FMaster = nullptr;
    Firebird::IAttachment* FAttachment = nullptr;
    uint64_t FConnectionSerial = 0;
    // The claim of the lock folder serving a local database file, while connected.
    std::shared_ptr<TKsLockFolderClaim> FLockFolderClaim;

    Firebird::IMaster* LoadMaster();
    // The connection parameter block (user, password, character set, dialect).
    std::string ConnectionParams(Firebird::IMaster* Master, bool ForCreate);
};
