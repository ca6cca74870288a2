#pragma once
// The events collector: what the server logs goes to the registered observers (every log
// line and every alert, as it happens) and to the daily log file "daylog.log" in the log
// folder, which is mailed with a report of the users past their quotas once it is a day old.
//
// Observers: AddEvent only appends the line to a queue under FQueueLock; the collector's own
// observer thread connects to each observer (bounded connect time-out), writes the line and
// disconnects, so a dead or slow observer never stalls a thread that logs. An observer that
// fails once is dropped.
//
// Daily log: the timer thread (every minute) appends the collected lines to the file and,
// when the file is a day old, a recipient is set and SendDailyLogs is on, hands the mail to
// the mail procedure and deletes the file. A pass that cannot write keeps its lines for the
// next pass, at most kKsDailyLogMaxLines of them (the oldest dropped, one marker line says
// how many).
//
// Locks: FLinesLock guards FLines and the file work; FQueueLock guards FQueue and
// FObservers' list; FProcsLock guards the three procedures. None is held while another is
// taken, except FProcsLock briefly for a copy. The quota snapshot takes the users manager's
// lock before, never while, FLinesLock is held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ksMutex.h"
#include "ksThreads.h"

class TKsMailSender;
class TKsUsersManager;

// Name of the daily log file in the log folder, and of its attachment in the mail.
inline constexpr const char* kKsDailyLogFileName = "daylog.log";
inline constexpr const char* kKsDailyLogAttachmentName = "daylog.txt";
// Size of the file's header: the creation time as decimal text, NUL-padded.
inline constexpr size_t kKsDailyLogHeaderSize = 33;
// Most lines kept in memory while the file cannot be written.
inline constexpr size_t kKsDailyLogMaxLines = 100000;
// Most lines waiting for the observer thread; the oldest go first beyond it.
inline constexpr size_t kKsObserverQueueMaxLines = 10000;

// One user past a soft quota limit, as the quota report shows it. Dates in local-clock
// seconds.
struct TKsQuotaReportEntry {
    int64_t UserId = -1;
    std::string LoginName;
    int64_t UsedVersions = 0;
    int64_t VersionsSoftLimit = 0;
    int64_t UsedSize = 0;
    int64_t SizeSoftLimit = 0;
    int64_t ExceedDate = 0;
    int64_t GraceExpirationDate = 0;
    bool GraceExpired = false;
};

// The users past a soft limit, in id order, read under the users manager's lock.
std::vector<TKsQuotaReportEntry> SnapshotQuotaReport(TKsUsersManager& Users);
// The report: the within-grace section, then the grace-over section, every line ended by
// CR LF; "" when no user is listed.
std::string BuildQuotaReport(const std::vector<TKsQuotaReportEntry>& Entries);

// The daily-log mail as the collector hands it over.
struct TKsDailyLogMail {
    std::string From;
    std::string To;
    std::string Subject;
    std::string Body;
    std::string AttachmentName;
    std::vector<std::string> Lines;
};

// The file's header for a creation time; and the creation time a header holds (false when
// its text up to the first NUL is not a decimal number).
std::string FormatDailyLogHeader(int64_t CreationSeconds);
bool ParseDailyLogHeader(const std::string& Header, int64_t& CreationSeconds);

class TKsEventsCollector {
public:
    using TMailProc = std::function<void(TKsDailyLogMail Mail)>;
    using TQuotaSnapshotProc = std::function<std::vector<TKsQuotaReportEntry>()>;
    // Where the mail goes and whether it goes: the RSASettings section by default.
    struct TRecipient {
        std::string From;
        std::string To;
        bool SendDailyLogs = false;
    };
    using TRecipientProc = std::function<TRecipient()>;

    struct TOptions {
        uint32_t CollectPeriodMs = 60000;
        int ObserverConnectTimeoutMs = 5000;
        // "" means "daylog.log" in the log folder, looked up at each pass.
        std::string DailyLogFile;
        // Starts the timer thread; tests that drive CollectDailyLog themselves turn it off.
        bool StartTimer = true;
    };

    explicit TKsEventsCollector(const TOptions& Options);
    TKsEventsCollector() : TKsEventsCollector(TOptions{}) {}
    // Stops the timer and the observer thread, then collects one last time.
    ~TKsEventsCollector();
    TKsEventsCollector(const TKsEventsCollector&) = delete;
    TKsEventsCollector& operator=(const TKsEventsCollector&) = delete;

    // Without a mail procedure a due daily log stays on disk and keeps growing.
    void SetMailProc(TMailProc Proc);
    void SetQuotaSnapshotProc(TQuotaSnapshotProc Proc);
    void SetRecipientProc(TRecipientProc Proc);

    // Level 0 (a log line): kept for the daily log and sent to the observers; level 1 (an
    // alert): sent to the observers only. Never blocks on the network.
    void AddEvent(const std::string& Line, int Level);
    // Appended to the observers; it is connected at its first line.
    void RegisterObserver(const std::string& Host, uint16_t Port);
    size_t ObserverCount();
    // Waits (bounded) until every queued line was handed to the observers; for tests.
    bool WaitObserversIdle(int TimeoutMs);

    // One pass of the timer; NowSeconds is the local-clock time (LocalNowSeconds()). Raises
    // when the file cannot be written; the lines are then kept.
    void CollectDailyLog();
    void CollectDailyLogAt(int64_t NowSeconds);
    // Lines waiting for the next pass.
    size_t PendingLineCount();

private:
    struct TObserver {
        std::string Host;
        uint16_t Port;
    };

    void ObserverLoop();
    // Sends one line to each observer (newest first); returns the ones that failed.
    std::vector<size_t> NotifyObservers(const std::vector<TObserver>& Observers, const std::string& Line);
    std::string DailyLogFileName() const;

    const TOptions FOptions;

    TKsMutex FProcsLock; // guards the three procedures
    TMailProc FMailProc KS_GUARDED_BY(FProcsLock);
    TQuotaSnapshotProc FQuotaProc KS_GUARDED_BY(FProcsLock);
    TRecipientProc FRecipientProc KS_GUARDED_BY(FProcsLock);

    TKsMutex FLinesLock; // guards FLines, FDroppedLines and the file
    std::vector<std::string> FLines KS_GUARDED_BY(FLinesLock);
    size_t FDroppedLines KS_GUARDED_BY(FLinesLock) = 0;

    TKsMutex FQueueLock; // guards FQueue, FObservers, FRoundRunning, FStopObservers
    std::condition_variable FQueueChanged;
    std::deque<std::string> FQueue KS_GUARDED_BY(FQueueLock);
    // Registration order. Only the observer thread removes entries, so the indices of a
    // round's copy stay valid while registrations append.
    std::vector<TObserver> FObservers KS_GUARDED_BY(FQueueLock);
    bool FRoundRunning KS_GUARDED_BY(FQueueLock) = false;
    bool FStopObservers KS_GUARDED_BY(FQueueLock) = false;
    std::thread FObserverThread;

    std::unique_ptr<TKsTimerThread> FTimer;
};

// The mail procedure of a server: the daily log is queued on Sender as a mail with its lines
// as the text attachment, and sent by the sender's own timer.
TKsEventsCollector::TMailProc DailyLogMailQueue(TKsMailSender& Sender);
