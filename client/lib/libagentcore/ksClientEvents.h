#pragma once
// Client events: short notices the kernel files with the backup's events on the server (who
// runs the backup and where, programs run around it, skipped and unreadable files...), sent as
// NotifyClientEvent on a connection of the run.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ksLimitWait.h"

class TKsBaseClientSocket;

// The classes the kernel sends.
enum TKsClientEventClass : int32_t {
    ceUserName = 1,
    ceComputerName = 2,
    ceSystem = 3,
    ceKernelVersion = 4,
    ceRootMissing = 5,
    ceFileError = 6,
    ceProgramsBeforeSucceeded = 7,
    ceProgramsBeforeFailed = 8,
    ceProgramsAfterSucceeded = 9,
    ceProgramsAfterFailed = 10,
    ceProgramBefore = 11,
    ceProgramAfter = 12,
    ceExcluded = 14,
    ceRestored = 16,
    ceAttributesRestored = 18,
    ceSnapshotsUnavailable = 19,
    ceSnapshotsFailed = 20,
    ceSnapshotsReleaseFailed = 21,
    ceVolumeWithoutSnapshot = 22,
    ceCancelled = 23,
    // A file not restored because its stored copy failed its hash check. Always followed by
    // the file error (class 6) of the same path: a server that knows this class lists the file
    // as damaged in the store and takes the file error that follows as the same failure; an
    // older one keeps this class out of its report and files the file error as it always did.
    ceStoredCopyDamaged = 24,
    // A file not restored because its stored copy, whole as stored, could not be decoded (most
    // often decrypted with another pass phrase than it was stored with). Followed by the file
    // error of the same path, as class 24 is.
    ceUndecodable = 25,
    // A file a restore as of a date leaves out: it existed then, but its version of that date is
    // no longer kept (its path within the root). Not an error.
    ceNotKeptAtDate = 26,
    // The kernel gave the run up, and why (a text): the list of a root's stored versions was
    // refused or lost. Sent whatever the event option says, before the run is rolled back: the
    // server counts it among the run's errors and gives the reason in its report; an older server
    // keeps this class out of its report.
    ceRunGivenUp = 27,
    // The folder a restore writes a root's files to, when it is not the one they were backed
    // up from (a restore of chosen versions: each folder it writes to): the report lists every
    // file by its path within the root, and names this folder once. Sent whatever the event
    // option says; an older server keeps it out of its report.
    ceRestoredTo = 28,
    // An empty file a backup left out because its options do not include empty files (its
    // path, as class 14 names one). Not an error, and no filter of the user's: the server lists
    // it apart from class 14's entries, so that a report says which files a restore will not
    // give back and why. Sent whatever the event option says; an older server keeps it out of
    // its report.
    ceEmptyFileLeftOut = 29,
    // A file of a backup not stored because its name (or a folder's above it) holds a TAB, a CR
    // or a LF, which no property value carries: its path within the root as reports show names
    // (NameForReport), the one form in which it travels. Followed by the file error of the same
    // text, as class 24 is: a server that knows this class lists the file under a heading of its
    // own and takes the file error as the same failure; an older one files the file error.
    ceNameNotStorable = 30,
};

// Connects Socket when it is not, sends the event dated now in session SessionID and reads
// the acknowledgement; raises what failed (EKsNetworkError, EKsProtocolError). A connection
// the server refused for a connection limit is closed and the event sent again on a fresh one
// after the pauses of Wait's Run, each waited through Pause.
void NotifyClientEvent(TKsBaseClientSocket& Socket, int64_t SessionID, int32_t Class, const std::string& Content,
                       TKsLimitWait& Wait, const std::function<bool(uint32_t)>& Pause);
// The same with the gateway's wait for a place (kKsLimitWaitMs), each pause slept.
void NotifyClientEvent(TKsBaseClientSocket& Socket, int64_t SessionID, int32_t Class, const std::string& Content);
// The same, never raising: false when any of it failed.
bool SendClientEvent(TKsBaseClientSocket& Socket, int64_t SessionID, int32_t Class, const std::string& Content);

// Whether a file's name (its whole path below the root) reaches the server as it is: CR, LF
// and TAB travel as blanks in a property value, so a name holding one is told in the form
// reports show names, as class 30 says.
bool NameTravels(const std::string& Name);

// The texts of classes 1 to 4, in that order: the effective user's name and the host's name
// (each at most 255 characters), "Linux " with the kernel's release and machine, and the
// kernel's version as major.minor.release.build. A text the system does not give is empty.
std::vector<std::string> ClientInformationTexts();
