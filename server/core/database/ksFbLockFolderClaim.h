#pragma once
// Which lock folder of the embedded engine serves a local database file.
//
// Two embedded engines that keep their lock tables in different folders write one database
// file without seeing each other's locks or page caches, and the file is damaged (a commit
// fails, the engine finds records it cannot follow). Nothing in the file itself says which
// lock folder its users go through, so the first of our programs to open it records that in
// a file beside it (the database file's name with kKsLockFolderClaimSuffix added), under a
// lock the kernel drops when the process ends; a program that comes through another lock
// folder while such a holder lives is refused before it attaches, both folders named.
// Programs through the same folder share the claim (server, tools, and a person's isql
// started with the same root, which takes no claim but does no harm).
//
// The claim file holds the canonical path of the lock folder and two open-file locks of the
// kernel (fcntl, F_OFD_*), each on one byte: byte 0 is a gate taken by a newcomer while
// it reads and, when no one holds the claim, writes the folder; byte 1 is held shared by
// every process that holds the claim. The locks belong to the open file, not to a thread:
// one open file per database file per process, shared by every connection of the process.
//
// A claim file is one name's: a hard link to the file in another folder, or the file mounted
// on another name, has its own. So every holder also holds a shared lock of the same kind on
// one byte of the database file itself, which all its names share: a byte far past any page,
// picked by the device and file numbers of its lock folder. A newcomer takes its own folder's
// byte, then is refused while another folder's byte is held, naming the folder in which the
// holders' engines map the file's lock table. The engine locks the database file with
// flock(2), which these locks never meet, and never locks bytes of it. Like the claim file's,
// these locks die with the process: a program killed leaves nothing that refuses the next one,
// by any name. Two newcomers through two folders by two names at the same moment may both be
// refused, never both admitted.
//
// A database named for a database server ("host:path", "inet://...") is none of this: that
// server keeps one lock table for all its clients.
//
// A local name is a file, never an alias of the engine's databases.conf: the claim and the
// engine must mean the same file, and the engine would look a bare name ("catalog") up as an
// alias first, whose file the claim cannot know for sure. So the engine is handed the absolute
// path that EngineDatabaseName gives (a relative name taken in the working folder, as our tools
// and the engine read one), which it never takes for an alias, and the claim is made for that
// same path. An alias is not supported for the embedded engine: it is opened as a file of the
// working folder, so that no two programs can reach one file under two names with separate
// claims.

#include <memory>
#include <string>

inline constexpr const char* kKsLockFolderClaimSuffix = ".lockfolder";

// How long a newcomer waits for the gate, which a holder keeps for a few file operations.
inline constexpr int kKsLockFolderGateSeconds = 30;

class TKsLockFolderClaim;

// True when DatabaseName names a file of this host for the embedded engine: it starts with
// "/" or holds no ":".
bool IsLocalDatabaseName(const std::string& DatabaseName);

// The name the embedded engine is given for DatabaseName: a local name as an absolute path (a
// relative one taken in the working folder); any other name as it is.
std::string EngineDatabaseName(const std::string& DatabaseName);

// The claim file of a local database file.
std::string LockFolderClaimFile(const std::string& DatabaseName);

// The lock folder of the processes that hold the claim of DatabaseName's file: the one recorded
// beside this name, else, when they came by another name of the file, the one in which their
// engines map its lock table ("(a folder that this program cannot see)" when none is seen);
// empty when no process holds it. Reads without taking the claim.
std::string LockFolderInUse(const std::string& DatabaseName);

// Takes (or shares, when this process holds it already for this name of the same file) the
// claim of DatabaseName for the lock folder of this process (EngineLockFolder), held while the
// returned handle or another one of the same name and file lives. Call it once the client
// library is loaded (the environment names the lock folder then) and before attaching; for a
// file not made yet, again once it is (only then can its byte be held). Nothing (a null
// handle) for a database that is not local. EKsDatabaseError ("Cannot connect to the database
// \"<name>\": ...") when a live process holds the claim through another lock folder, by this
// name or another, naming both; when the lock folder or the database file cannot be read, the
// claim file cannot be opened or its gate stays taken for kKsLockFolderGateSeconds.
std::shared_ptr<TKsLockFolderClaim> ClaimLockFolder(const std::string& DatabaseName);

// What ClaimLockFolder does, for LockFolder, through an open file of its own: two of these in
// one process are two programs to each other. The same refusals.
std::shared_ptr<TKsLockFolderClaim> TakeLockFolderClaim(const std::string& DatabaseName,
                                                        const std::string& LockFolder);
