#pragma once
// The Firebird client library, loaded once per process at run time, and the private Firebird
// root that every program of the system points the library at.
//
// The root (firebird.conf with ServerMode = SuperClassic, a real copy of the intl folder, the
// engine's plugins, the message file and a lock folder) lets the server, the maintenance tools
// and a person's isql-fb open the same catalog file at the same time through the embedded
// engine. FIREBIRD and FIREBIRD_LOCK must name it before the library is loaded, because the
// library reads them once, when it starts.

#include <functional>
#include <string>

#include <firebird/Interface.h>

#include "ksExceptions.h"

// A failure of the catalog database or of the client library; the message is one line.
class EKsDatabaseError : public TKsRaising<EKsDatabaseError, EKsException> {
public:
    using TKsRaising::TKsRaising;
};

// The engine refused a value of a statement: a text longer than its column, a number out of
// its column's range, a value its column's check refuses. What the client sent was wrong, not
// the catalog.
class EKsDatabaseValueError : public TKsRaising<EKsDatabaseValueError, EKsDatabaseError> {
public:
    using TKsRaising::TKsRaising;
};

// The client library found by the system's library search; used when a database server is
// configured or no path is given.
inline constexpr const char* kKsDefaultClientLibrary = "libfbclient.so.2";

// Log lines of the database layer (level 0 detail to 3 critical). The server installs its
// logger here; without one the lines go to standard error.
using TKsDbLogProc = std::function<void(int Level, const std::string& Line)>;
void SetDbLogProc(TKsDbLogProc Proc);
void DbLog(int Level, const std::string& Line);

// The private Firebird root: VAULT_FIREBIRD_ROOT when set, else the folder "firebird" beside
// the running program when it holds a firebird.conf, else the one the build laid out.
std::string FirebirdRoot();
// The client library of the embedded engine (the system's libfbclient.so.2, by full path).
std::string EmbeddedClientLibrary();

// Points FIREBIRD and FIREBIRD_LOCK at the private root (lock folder "lock" inside it, created
// when missing). Done once per process; later calls do nothing.
void PrepareFirebirdEnvironment();

// The master interface of the client library at LibraryPath (empty: the default library).
// The first call loads the library (after PrepareFirebirdEnvironment) and resolves
// fb_get_master_interface only; later calls with the same library (same file once links are
// resolved) return the same master. Another library in the same process is refused with a
// log line and EKsDatabaseError, because two client libraries cannot share one engine.
Firebird::IMaster* LoadFbClient(const std::string& LibraryPath);

// The text of a Firebird status as one line: the engine's lines joined by " - ".
std::string FbStatusText(Firebird::IMaster* Master, Firebird::IStatus* Status);
// Line breaks and tabs replaced, runs of blanks cut to one, ends trimmed.
std::string FlattenText(const std::string& Text);
