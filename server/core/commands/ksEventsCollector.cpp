/*
 * Gathers the server's log lines in memory and passes them on along two separate paths. Level 0
 * lines wait in FLines until a timer pass appends them to the daily log file, which is mailed with
 * a quota report and removed once it is a day old. Lines of every level also go through FQueue to
 * a thread that sends them to the registered observers over short connections. FLinesLock guards
 * the lines and the file work, FQueueLock the queue and the observer list, FProcsLock the
 * replaceable callbacks. The destructor ends the timer and the thread before it makes a last pass
 * over the file.
 */
#include "ksEventsCollector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ksClock.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksMailSender.h"
#include "ksScopeExit.h"
#include "ksServerBase.h"
#include "ksText.h"
#include "ksUsersManager.h"
#include "ksUtils.h"

namespace {

std::string DateTimeText(int64_t LocalSeconds)
{
    return FormatDateTimeDefault(LocalSecondsToDateTime(LocalSeconds));
}

// The date part of the system's date-time text.
std::string ShortDateText(int64_t LocalSeconds)
{
    const TKsDateTimeParts p = DecodeDateTime(LocalSecondsToDateTime(LocalSeconds));
    // Day first, with leading zeros: the fifth of March 2024 gives 05/03/2024.
    return Format("%02d/%02d/%04d", p.Day, p.Month, p.Year);
}

// Reads errno, so it must be called straight after the system call that failed, before another
// call can change it.
std::string SystemError(const std::string& What, const std::string& FileName)
{
    return Format("%s \"%s\": %s", What, FileName, std::strerror(errno));
}

// A write may take only part of the data, so the loop goes on from where it stopped: of 10 bytes
// with 4 taken, the next call gets the 6 from offset 4. A call interrupted by a signal is
// repeated; other errors throw.
void WriteAll(int Handle, const std::string& Data, const std::string& FileName)
{
    size_t done = 0;
    while (done < Data.size()) {
        const ssize_t count = ::write(Handle, Data.data() + done, Data.size() - done);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw EKsException(SystemError("Cannot write the daily log", FileName));
        }
        done += static_cast<size_t>(count);
    }
}

// Appends to Data until the end of the file. On false, Data keeps what was read so far and errno
// still tells the cause, which the caller puts in its message.
bool ReadAll(int Handle, std::string& Data)
{
    char chunk[65536];
    while (true) {
        const ssize_t count = ::read(Handle, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (count == 0) {
            return true;
        }
        Data.append(chunk, static_cast<size_t>(count));
    }
}

// The lines of the file's body, split on CR LF (a bare LF ends a line too).
std::vector<std::string> SplitLines(const std::string& Body)
{
    // A line end at the very end of the body adds no empty last line: "a\r\nb\r\n" gives "a" and
    // "b". An empty line in the middle is kept.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < Body.size()) {
        size_t end = Body.find('\n', start);
        if (end == std::string::npos) {
            end = Body.size();
        }
        size_t stop = end;
        if (stop > start && Body[stop - 1] == '\r') {
            --stop;
        }
        lines.push_back(Body.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

// Owns an open file handle. Close may be called early and again by the destructor: the handle is
// set to -1, so a number the system has since given to another file is not closed by mistake.
class TFileCloser {
public:
    explicit TFileCloser(int Handle) : FHandle(Handle) {}
    ~TFileCloser() { Close(); }
    void Close()
    {
        if (FHandle >= 0) {
            ::close(FHandle);
            FHandle = -1;
        }
    }

private:
    int FHandle;
};

} // namespace

// Copies what the report needs while the users manager's lock is held for the whole walk, so the
// report can be built later without that lock. Users within their soft limits are left out, and
// the sort by user id makes the order independent of the manager's own.
std::vector<TKsQuotaReportEntry> SnapshotQuotaReport(TKsUsersManager& Users)
{
    std::vector<TKsQuotaReportEntry> entries;
    TKsLockGuard guard(Users);
    const int32_t count = Users.GetCount();
    for (int32_t i = 0; i < count; ++i) {
        const TKsUserPtr user = Users.GetUser(i);
        if (!user) {
            continue;
        }
        TKsUserQuotas& quotas = user->Quotas();
        if (!quotas.IsSoftExceeded()) {
            continue;
        }
        TKsUserQuotasStruct record{};
        quotas.FillRecord(record);
        TKsQuotaReportEntry entry;
        entry.UserId = user->UserId();
        entry.LoginName = user->GetLoginName();
        entry.UsedVersions = record.CountVersions;
        entry.VersionsSoftLimit = record.VersionCountSoftLimit;
        entry.UsedSize = record.CountSize;
        entry.SizeSoftLimit = record.SizeSoftLimit;
        entry.ExceedDate = record.GraceStartDate;
        entry.GraceExpirationDate = quotas.GraceExpirationDate();
        entry.GraceExpired = quotas.IsGraceExpired();
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const TKsQuotaReportEntry& A, const TKsQuotaReportEntry& B) { return A.UserId < B.UserId; });
    return entries;
}

// Sorts the users into two groups, those whose grace period still runs and those whose period is
// over; only the first group shows an expiration date. A group without users gets no heading, so
// no entries give an empty text.
std::string BuildQuotaReport(const std::vector<TKsQuotaReportEntry>& Entries)
{
    std::string withinGrace;
    std::string graceOver;
    for (const TKsQuotaReportEntry& e : Entries) {
        if (e.GraceExpired) {
            graceOver +=
                Format("  %s - (%dv./%dv. - %s/%s, since %s)\r\n", e.LoginName, e.UsedVersions, e.VersionsSoftLimit,
                       FormatByteSize(e.UsedSize), FormatByteSize(e.SizeSoftLimit), DateTimeText(e.ExceedDate));
        } else {
            withinGrace +=
                Format("  %s - (%dv./%dv. - %s/%s, since %s, grace expiration date: %s)\r\n", e.LoginName,
                       e.UsedVersions, e.VersionsSoftLimit, FormatByteSize(e.UsedSize), FormatByteSize(e.SizeSoftLimit),
                       DateTimeText(e.ExceedDate), DateTimeText(e.GraceExpirationDate));
        }
    }
    std::string report;
    if (!withinGrace.empty()) {
        report += "The following users have their versions or disk quota exceeded but have time to clean their "
                  "accounts :\r\n";
        report += withinGrace;
    }
    if (!graceOver.empty()) {
        report += "The following users have their versions or disk quota exceeded : \r\n";
        report += graceOver;
    }
    return report;
}

std::string FormatDailyLogHeader(int64_t CreationSeconds)
{
    std::string header = Format("%d", CreationSeconds);
    // Padding with zero bytes gives the header a fixed size, so the log lines start at the same
    // offset whatever the length of the number.
    header.resize(kKsDailyLogHeaderSize, '\0');
    return header;
}

// Takes the text up to the first zero byte and accepts only digits with an optional leading minus.
// CreationSeconds is left untouched when the result is false.
bool ParseDailyLogHeader(const std::string& Header, int64_t& CreationSeconds)
{
    const std::string text = Header.substr(0, Header.find('\0'));
    // Twenty characters hold the longest 64-bit value, a minus and 19 digits. Twenty digits
    // without a minus pass this test too, but std::stoll then throws for the overflow and the
    // result is false.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    size_t i = (text[0] == '-') ? 1 : 0;
    if (i == text.size()) {
        return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    try {
        CreationSeconds = std::stoll(text);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The start mark is queued before the timer exists, so no lock is needed for it, and the first
// pass has a line to write even when no event came in.
TKsEventsCollector::TKsEventsCollector(const TOptions& Options) : FOptions(Options)
{
    // Each start of the server is marked in the daily log.
    FLines.push_back("***");
    FObserverThread = std::thread([this] { ObserverLoop(); });
    if (FOptions.StartTimer) {
        FTimer = std::make_unique<TKsTimerThread>(FOptions.CollectPeriodMs, true,
                                                  [this](TKsTimerThread&) { CollectDailyLog(); });
    }
}

// The last pass may still call the mail, quota and recipient procs, so what they refer to must
// outlive the collector unless the procs are cleared first. Lines still queued for observers are
// not sent, but a round already under way is finished before the join returns.
TKsEventsCollector::~TKsEventsCollector()
{
    FTimer.reset();
    {
        TKsMutexLock guard(FQueueLock);
        FStopObservers = true;
    }
    FQueueChanged.notify_all();
    if (FObserverThread.joinable()) {
        FObserverThread.join();
    }
    try {
        CollectDailyLog();
    } catch (...) {
        // The lines of a last pass that cannot write are lost with the process.
    }
}

// An empty proc switches the mail off; the log file is still written. A pass works on copies of
// the procs, so one that is already running may call the former proc after this returns.
void TKsEventsCollector::SetMailProc(TMailProc Proc)
{
    TKsMutexLock guard(FProcsLock);
    FMailProc = std::move(Proc);
}

void TKsEventsCollector::SetQuotaSnapshotProc(TQuotaSnapshotProc Proc)
{
    TKsMutexLock guard(FProcsLock);
    FQuotaProc = std::move(Proc);
}

void TKsEventsCollector::SetRecipientProc(TRecipientProc Proc)
{
    TKsMutexLock guard(FProcsLock);
    FRecipientProc = std::move(Proc);
}

// The two locks are taken one after the other, never nested. Observers get the line as it came in,
// without the UTF-8 conversion made for the file.
void TKsEventsCollector::AddEvent(const std::string& Line, int Level)
{
    if (Level == 0) {
        // The file is UTF-8, as its mail says: a log line holds the server's Latin-1 texts or
        // a Linux client's UTF-8 names, each line read as TextToUtf8 reads it.
        std::string text = TextToUtf8(Line);
        TKsMutexLock guard(FLinesLock);
        FLines.push_back(std::move(text));
        if (FLines.size() > kKsDailyLogMaxLines) {
            // Only while the file cannot be written: keep the newest lines.
            const size_t excess = FLines.size() - kKsDailyLogMaxLines;
            FLines.erase(FLines.begin(), FLines.begin() + static_cast<std::ptrdiff_t>(excess));
            // The count is kept so that the next pass that can write the file reports the gap at
            // the head of its lines.
            FDroppedLines += excess;
        }
    }
    {
        TKsMutexLock guard(FQueueLock);
        if (FObservers.empty()) {
            return;
        }
        FQueue.push_back(Line);
        // Slow observers cost the oldest queued lines, not memory or the caller's time. Unlike for
        // the file, these losses are not counted.
        while (FQueue.size() > kKsObserverQueueMaxLines) {
            FQueue.pop_front();
        }
    }
    FQueueChanged.notify_all();
}

// The entry goes to the end of the list, so the indices a running round works with stay valid. The
// same host and port registered twice receives each line twice.
void TKsEventsCollector::RegisterObserver(const std::string& Host, uint16_t Port)
{
    TKsMutexLock guard(FQueueLock);
    FObservers.push_back({Host, Port});
}

size_t TKsEventsCollector::ObserverCount()
{
    TKsMutexLock guard(FQueueLock);
    return FObservers.size();
}

bool TKsEventsCollector::WaitObserversIdle(int TimeoutMs)
{
    TKsMutexLock lock(FQueueLock);
    // An empty queue is not enough: the thread takes a line off the queue before sending it, and
    // FRoundRunning covers the time in between.
    return lock.WaitFor(FQueueChanged, std::chrono::milliseconds(TimeoutMs),
                        [this]() KS_REQUIRES(FQueueLock) { return FQueue.empty() && !FRoundRunning; });
}

void TKsEventsCollector::ObserverLoop()
{
    TKsMutexLock lock(FQueueLock);
    while (true) {
        lock.Wait(FQueueChanged, [this]() KS_REQUIRES(FQueueLock) { return FStopObservers || !FQueue.empty(); });
        // A stop wins over lines still waiting, so shutdown does not depend on how long the queue
        // is.
        if (FStopObservers) {
            return;
        }
        const std::string line = std::move(FQueue.front());
        FQueue.pop_front();
        const std::vector<TObserver> observers = FObservers;
        FRoundRunning = true;
        // The connections are made without the lock, so AddEvent and RegisterObserver do not wait
        // for the network. That is why the round works on a copy of the list.
        lock.Unlock();
        const std::vector<size_t> failed = NotifyObservers(observers, line);
        lock.Lock();
        // Indices of the copy are those of the list: only this thread removes entries.
        for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
            // Erased from the highest index down, so the lower ones stay right: with 1 and 3
            // failed, entry 3 goes first and entry 1 has not moved.
            FObservers.erase(FObservers.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        // Without observers nobody is left to receive the waiting lines, and AddEvent queues no
        // more until one registers.
        if (FObservers.empty()) {
            FQueue.clear();
        }
        FRoundRunning = false;
        FQueueChanged.notify_all();
    }
}

// Opens one connection per observer and line. A single failure puts the observer on the returned
// list, after which ObserverLoop drops it; it has to register again to receive more. The observers
// are tried in turn, so each unreachable one can hold up the round for the connect timeout.
std::vector<size_t> TKsEventsCollector::NotifyObservers(const std::vector<TObserver>& Observers,
                                                        const std::string& Line)
{
    std::vector<size_t> failed;
    const std::string message = Line + "\r\n";
    for (size_t n = Observers.size(); n > 0; --n) {
        const TObserver& observer = Observers[n - 1];
        try {
            TKsClientConnection connection;
            connection.Connect(observer.Host, observer.Port, FOptions.ObserverConnectTimeoutMs);
            // One short line into a fresh socket's send buffer: the write does not wait on
            // the peer reading.
            connection.Write(message);
            connection.Close();
        } catch (const std::exception&) {
            failed.push_back(n - 1);
        }
    }
    // The walk goes from last to first and collects, say, 3 then 1; ObserverLoop erases from the
    // back of this list and needs it ascending.
    std::sort(failed.begin(), failed.end());
    return failed;
}

size_t TKsEventsCollector::PendingLineCount()
{
    TKsMutexLock guard(FLinesLock);
    return FLines.size();
}

std::string TKsEventsCollector::DailyLogFileName() const
{
    return FOptions.DailyLogFile.empty() ? LogFolderFile(kKsDailyLogFileName) : FOptions.DailyLogFile;
}

void TKsEventsCollector::CollectDailyLog()
{
    CollectDailyLogAt(LocalNowSeconds());
}

// One pass: appends the waiting lines to the file and, when the file is a day old and mail is
// possible, mails and removes it. NowSeconds is local time and serves both as the creation time of
// a new file and to measure the age of an existing one.
void TKsEventsCollector::CollectDailyLogAt(int64_t NowSeconds)
{
    TMailProc mailProc;
    TQuotaSnapshotProc quotaProc;
    TRecipientProc recipientProc;
    {
        TKsMutexLock guard(FProcsLock);
        mailProc = FMailProc;
        quotaProc = FQuotaProc;
        recipientProc = FRecipientProc;
    }
    {
        TKsMutexLock guard(FLinesLock);
        // Spares the settings and quota work when there is nothing to write. It also means that a
        // file due for mailing stays until a new line comes in.
        if (FLines.empty()) {
            return;
        }
    }
    TRecipient recipient;
    if (recipientProc) {
        recipient = recipientProc();
    } else {
        const TKsRemoteServerAlertsSettings rsa = ServerSettings().RSASettings;
        recipient = {rsa.MailAddrFrom, rsa.MailAddrTo, rsa.SendDailyLogs};
    }
    const bool mayMail = mailProc && !recipient.To.empty() && recipient.SendDailyLogs;
    // Taken before the collector's lock: the users manager's lock is never taken inside it.
    std::vector<TKsQuotaReportEntry> quotas;
    if (mayMail && quotaProc) {
        quotas = quotaProc();
    }

    TKsMutexLock guard(FLinesLock);
    // Checked again because the lock was released in between, and another pass may have written
    // the lines meanwhile.
    if (FLines.empty()) {
        return;
    }
    std::string body;
    if (FDroppedLines > 0) {
        body += Format("*** %d older lines dropped: the daily log could not be written.\r\n", FDroppedLines);
    }
    for (const std::string& line : FLines) {
        body += line;
        body += "\r\n";
    }
    const std::string fileName = DailyLogFileName();
    // Opened without O_CREAT so that a missing file shows as ENOENT: a new file needs its header
    // first, and a plain append would leave it without one.
    const int handle = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC);
    if (handle < 0) {
        if (errno != ENOENT) {
            throw EKsException(SystemError("Cannot open the daily log", fileName));
        }
        // O_EXCL makes this fail if the file has appeared since the first open, instead of writing
        // a second header into it.
        const int created = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (created < 0) {
            throw EKsException(SystemError("Cannot create the daily log", fileName));
        }
        TFileCloser closer(created);
        // A daily log that could not be written whole is not left to be appended to.
        TScopeFailure removeCreated([&] {
            closer.Close();
            ::unlink(fileName.c_str());
        });
        WriteAll(created, FormatDailyLogHeader(NowSeconds) + body, fileName);
        // Cleared only after the whole write succeeded; when it throws, the lines stay in memory
        // for the next pass. A file just created is never due for mailing, so the pass ends here.
        FLines.clear();
        FDroppedLines = 0;
        return;
    }
    TFileCloser closer(handle);
    std::string content;
    if (!ReadAll(handle, content)) {
        throw EKsException(SystemError("Cannot read the daily log", fileName));
    }
    if (::lseek(handle, 0, SEEK_END) < 0) {
        throw EKsException(SystemError("Cannot write the daily log", fileName));
    }
    WriteAll(handle, body, fileName);
    FLines.clear();
    FDroppedLines = 0;

    int64_t created = 0;
    if (!ParseDailyLogHeader(content.substr(0, kKsDailyLogHeaderSize), created)) {
        // A header that cannot be read counts as exactly one day old, which is enough for the test
        // below: the file is mailed at the next chance instead of growing with no known age.
        created = NowSeconds - 86400;
    }
    // A file created at 1000000 stays at 1086399 and is due from 1086400. Without a possible mail
    // it is kept and goes on growing until a later pass may send it.
    if (!mayMail || NowSeconds - created < 86400) {
        return;
    }
    // The content was read before the append, so the new lines are added here to match what the
    // file now holds.
    content += body;
    TKsDailyLogMail mail;
    mail.From = recipient.From;
    mail.To = recipient.To;
    mail.Subject = Format("Daily log (%s)", ShortDateText(NowSeconds));
    mail.Body = "This is the daily log sent by your backup server.\r\n\r\n" + BuildQuotaReport(quotas);
    mail.AttachmentName = kKsDailyLogAttachmentName;
    mail.Lines = SplitLines(content.size() > kKsDailyLogHeaderSize ? content.substr(kKsDailyLogHeaderSize) : "");
    closer.Close();
    // Called with FLinesLock held, so the proc must not call back into methods that take it, such
    // as AddEvent with level 0. The file is removed only after the proc returns: if it throws, the
    // file stays and a later pass tries again. After the removal, the next pass with lines starts
    // a new file and a new day.
    mailProc(std::move(mail));
    ::unlink(fileName.c_str());
}

// The returned function keeps a reference to Sender, which must therefore outlive each collector
// it is given to, including the last pass in that collector's destructor.
TKsEventsCollector::TMailProc DailyLogMailQueue(TKsMailSender& Sender)
{
    return [&Sender](TKsDailyLogMail Mail) {
        Sender.QueueMail(std::make_unique<TKsMailAsciiAttachment>(
            std::move(Mail.From), std::move(Mail.To), "", "", std::move(Mail.Subject), std::move(Mail.Body),
            std::move(Mail.Lines), std::move(Mail.AttachmentName)));
    };
}
