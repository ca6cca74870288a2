#pragma once
// Downloads over HTTP(S), in place of the desktop's URL download service: the updater's offer
// feed and its installers.
//
// Only https addresses are fetched, and plain http only from 127.0.0.1 (a local mirror, the
// tests): an installer is code that will run, and an address that anybody on the way could
// answer must not choose it. Redirections are followed to https addresses only. Every
// download is fetched anew from the server (nothing is cached), and a server's error status
// (404, 500...) is a failure. A file download is bounded (TKsDownloadLimits): in size, so
// that an endless answer cannot fill the disk, and in speed, so that a server that trickles
// or stalls cannot hold it open for ever: neither a minute far below the floor nor an average
// since the start below its own, which ends a steady trickle in a time that follows the
// installer's size; and as a whole, in a time sized from the size the offer announced (else a
// fixed one), so that an answer just above the average floor cannot run for days. Its
// progress object may cancel it.
//
// The calls block the calling thread until the transfer has ended; progress is reported on
// that thread during the call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Told how a download goes.
class TKsDownloadProgress {
public:
    virtual ~TKsDownloadProgress() = default;
    // Bytes received so far of ProgressMax, which is 0 while the total is unknown (a server
    // that does not announce the size). Called as bytes arrive and about once a second while
    // none do, so the same values may come again.
    virtual void OnProgress(uint64_t Progress, uint64_t ProgressMax) = 0;
    // Asked after each report: true ends the download, as a failure whose Error says it was
    // cancelled (about a second at most after the answer turned true, even while nothing
    // arrives).
    virtual bool Cancelled() { return false; }
};

// The bounds of a file download. The defaults suit an installer: larger than any, and slow
// only on a link that could not bring one in any useful time.
struct TKsDownloadLimits {
    // More bytes than this (announced or received) fail the download.
    uint64_t MaxBytes = uint64_t{2} << 30;
    // Fewer than LowSpeedBytes a second on average for LowSpeedSeconds fail the download
    // (nothing at all for that long included).
    long LowSpeedBytes = 512;
    long LowSpeedSeconds = 60;
    // Once AverageAfterSeconds have passed since the start, fewer than MinAverageBytes a
    // second on average since the start fail the download: 4 KiB a second brings a 100 MB
    // installer in under 7 hours, and a trickle just above the floor above never takes
    // longer than the size divided by this rate.
    long MinAverageBytes = 4096;
    long AverageAfterSeconds = 300;
    // The whole download's bound: AverageAfterSeconds plus the time AnnouncedBytes take at
    // MinAverageBytes a second when the size is announced (not 0), else UnannouncedSeconds
    // (8 hours: a 100 MB installer at 4 KiB a second).
    uint64_t AnnouncedBytes = 0;
    long UnannouncedSeconds = 8 * 3600;
    // The clock the average is measured on, in milliseconds; empty: the steady clock. The
    // tests drive a clock of their own.
    std::function<int64_t()> Clock;
};

// True for an address that may be downloaded (see above).
bool IsDownloadAddressAllowed(const std::string& Url);

// Downloads Url into FileName. A file of that name is removed first and the new one is made
// with mode 0600 (never through a link left in its place); after a failure nothing is left
// under FileName. Progress may be null. False when the address is not allowed, the server
// cannot be reached or answers with an error, the file cannot be written, or a bound of
// Limits is passed; Error then says what failed.
bool DownloadUrlToFile(const std::string& Url, const std::string& FileName, TKsDownloadProgress* Progress,
                       std::string& Error, const TKsDownloadLimits& Limits = TKsDownloadLimits{});

// Downloads Url into Body: false as above, and when the body is longer than MaxBytes.
bool DownloadUrlToText(const std::string& Url, size_t MaxBytes, std::string& Body, std::string& Error);
