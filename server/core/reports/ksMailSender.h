#pragma once
// Mail over SMTP (libcurl): plain-text mails in UTF-8 (texts that are not valid UTF-8 are read
// as Latin-1), optionally with one text attachment, sent at once (test mails) or queued and
// sent in the order queued by a timer thread of the sender (report mails, the daily log), so
// that no session waits on a mail server.
//
// Safety rules of this sender: a mail whose sender, recipients or subject hold CR, LF or
// NUL is refused whole (skipped and logged); only addresses of the form local@domain go
// into RCPT; STARTTLS is used when the server offers it, and required when the settings
// authenticate (port 465 speaks TLS from the start): the password never goes in the clear;
// every exchange is bounded by a connect time-out and a whole-transfer time-out. Every mail
// that does not go is logged (level 3) with the mail server's last answer, and raised as an
// alert.
//
// Stop and restart: Stop ends within its grace (a few seconds) whatever the mail server does:
// an exchange still running then is abandoned. With a spool folder every queued mail is also
// a file there (written whole and synced, KsReplaceFileDurably) until it went or failed, so a
// mail that a stop, or the death of the process, kept from going is queued again by the next
// SetSpoolFolder, in its place; without one, each mail a stop leaves is logged with its
// recipient and subject.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <atomic>
#include <deque>

#include "ksMutex.h"
#include "ksServerConfig.h"

// One mail. To may name several addresses, separated by "," or ";", each either bare or as
// "Name <address>"; Cc and Bcc are one address each, or empty. Body lines are separated by
// CR LF (a bare LF or CR is taken as a line break as well).
class TKsBaseMail {
public:
    TKsBaseMail(std::string AFrom, std::string ATo, std::string ACc, std::string ABcc, std::string ASubject,
                std::string ABody)
        : From(std::move(AFrom)), To(std::move(ATo)), Cc(std::move(ACc)), Bcc(std::move(ABcc)),
          Subject(std::move(ASubject)), Body(std::move(ABody))
    {
    }
    virtual ~TKsBaseMail() = default;

    virtual bool HasAttachment() const { return false; }

    std::string From;
    std::string To;
    std::string Cc;
    std::string Bcc;
    std::string Subject;
    std::string Body;
};

// A mail with one text attachment: Lines, each followed by CR LF, sent as text/plain in
// UTF-8 under the file-name part of AttachmentPath.
class TKsMailAsciiAttachment : public TKsBaseMail {
public:
    TKsMailAsciiAttachment(std::string AFrom, std::string ATo, std::string ACc, std::string ABcc, std::string ASubject,
                           std::string ABody, std::vector<std::string> Lines, std::string APath);

    bool HasAttachment() const override { return true; }

    std::vector<std::string> AttachmentLines;
    std::string AttachmentPath;
    std::string AttachmentName;
};

// A queued mail and its file in the spool folder ("" when it has none).
struct TKsQueuedMail {
    std::unique_ptr<TKsBaseMail> Mail;
    std::string SpoolFile;
};

// The mails waiting to be sent, oldest first. Not thread-safe: the sender guards it.
class TKsMailStack {
public:
    void Push(TKsQueuedMail Entry) { FItems.push_back(std::move(Entry)); }
    // Back at the head, for a mail whose send a stop broke off.
    void PushFront(TKsQueuedMail Entry) { FItems.push_front(std::move(Entry)); }
    // The oldest mail; an entry without a mail when empty.
    TKsQueuedMail Pop();
    bool Empty() const { return FItems.empty(); }
    size_t Count() const { return FItems.size(); }
    template <typename Visit>
    void ForEach(Visit&& Visitor) const
    {
        for (const TKsQueuedMail& entry : FItems) {
            Visitor(entry);
        }
    }

private:
    std::deque<TKsQueuedMail> FItems;
};

class TKsTimerThread;

// Called for the mails the sender refuses before any SMTP exchange (level 2, warning) and for
// each mail that could not be sent (level 3, with the mail server's answer).
using TKsMailLogProc = std::function<void(const std::string& Msg, int Level)>;
// Called with the same text for each mail that could not be sent: the server's alert.
using TKsMailAlertProc = std::function<void(const std::string& Text)>;

class TKsMailSender {
public:
    // Every SMTP exchange is bounded by these; tests shorten them.
    struct TTimeouts {
        int ConnectMs = 30000;
        int TransferMs = 120000;
    };

    // Takes the settings (ApplySettings). With QueueThread, the queue is served at once
    // (Start): a timer thread looks at it every QueuePeriodMs and sends what it holds; a
    // sender made for one immediate mail needs none.
    explicit TKsMailSender(const TKsMailConfigSettings& Settings, bool QueueThread = true, int QueuePeriodMs = 500);
    // Stop.
    ~TKsMailSender();
    TKsMailSender(const TKsMailSender&) = delete;
    TKsMailSender& operator=(const TKsMailSender&) = delete;

    // Starts the timer thread that serves the queue, when it does not run.
    void Start();
    // Stops the timer thread and sends what is still queued, for at most the stop's grace:
    // an exchange still running then is abandoned, so the call ends within the grace and
    // about a second whatever the mail server does. Each mail left is logged with its
    // recipients and subject: kept for the next start when it is in the spool folder (level
    // 2), else not sent (level 3). QueueMail still queues (and spools) afterwards; Start
    // serves the queue again. Not concurrently with Start.
    void Stop();
    // The stop's grace; 5 s by default.
    void SetStopGraceMs(int Ms);
    // Keeps every queued mail as a file of Folder (made when missing, mode 0700) until it went
    // or failed, those queued so far included; mails found there (a stop or a crash left them)
    // are queued first, in the order they were queued. A file that cannot be read is logged
    // and renamed "<name>.unreadable".
    void SetSpoolFolder(const std::string& Folder);

    // Copies host, port, user name, password and the authentication flag (the user name and
    // password whatever the flag says). Safe while a send runs: a send takes a copy of the
    // settings under FSettingsLock when it starts.
    void ApplySettings(const TKsMailConfigSettings& Settings);
    // The server's configuration load sets these directly (credentials empty when the
    // configuration does not ask for authentication).
    void SetSmtpHost(const std::string& Host);
    void SetSmtpPort(int32_t Port);
    void SetCredentials(const std::string& User, const std::string& Password);
    void SetNeedAuthentication(bool Value);
    TKsMailConfigSettings Settings() const;

    void SetTimeouts(const TTimeouts& Timeouts);
    void SetLogProc(TKsMailLogProc Proc);
    void SetAlertProc(TKsMailAlertProc Proc);

    // Takes ownership and queues it (in the spool folder too, when there is one); returns at
    // once (the queue lock is never held during SMTP).
    void QueueMail(std::unique_ptr<TKsBaseMail> Mail);
    size_t QueuedCount() const;
    // Sends the queued mails one by one, oldest first, each taken out under the lock and sent
    // after it is released, until the queue is empty or a stop's grace has passed. Returns
    // how many were sent.
    int FlushQueue();
    // Sends one mail at once on the calling thread; true when the SMTP server accepted it for
    // at least one recipient. Never raises.
    bool SendMail(const TKsBaseMail& Mail);

    // The mail agent named in every mail.
    static const char* const MailAgent;

private:
    enum class TSendResult { Empty, Sent, Failed, Stopped };
    // Takes the oldest mail and sends it; a mail that a stop broke off goes back to the head.
    TSendResult SendFront();
    // The exchange of SendMail; Stopped set (and nothing logged) when a stop broke it off.
    bool Send(const TKsBaseMail& Mail, bool& Stopped);
    // True once a stop's grace has passed.
    bool StopDue() const;
    void Log(const std::string& Text, int Level);
    // Writes Mail into the spool folder; its file name, "" when there is no spool folder or
    // the file could not be written (logged).
    std::string SpoolMail(const TKsBaseMail& Mail);
    static void RemoveSpoolFile(const std::string& File);

    // Guards FSettings, FTimeouts, FLogProc, FAlertProc, FSpoolFolder and FSpoolSequence.
    mutable TKsMutex FSettingsLock;
    TKsMailConfigSettings FSettings KS_GUARDED_BY(FSettingsLock);
    TTimeouts FTimeouts KS_GUARDED_BY(FSettingsLock);
    TKsMailLogProc FLogProc KS_GUARDED_BY(FSettingsLock);
    TKsMailAlertProc FAlertProc KS_GUARDED_BY(FSettingsLock);
    std::string FSpoolFolder KS_GUARDED_BY(FSettingsLock);
    uint64_t FSpoolSequence KS_GUARDED_BY(FSettingsLock) = 0;

    // Guards FQueue.
    mutable TKsMutex FQueueLock;
    TKsMailStack FQueue KS_GUARDED_BY(FQueueLock);

    // The end of a running stop's grace (steady clock, in its ticks); 0 when no stop runs.
    std::atomic<int64_t> FStopDue{0};
    std::atomic<int> FStopGraceMs{5000};
    // Started and stopped by Start and Stop, which the owner never runs side by side.
    const int FQueuePeriodMs;
    std::unique_ptr<TKsTimerThread> FTimer;
};

// Helpers of the mail form, exposed for tests.
namespace KsMail {
// True when Text holds CR, LF or NUL.
bool HasLineBreakOrNul(const std::string& Text);
// True for local@domain: a non-empty local part of the atom characters and dots, and a
// domain of letters, digits, hyphens and dots (or a bracketed literal).
bool IsPlainAddress(const std::string& Address);
// The addresses of an address list ("a@x, Name <b@y>; c@z"), in order, as written.
std::vector<std::string> SplitAddressList(const std::string& Text);
// The subject as a header value: as is when ASCII, else RFC 2047 encoded words of its UTF-8
// text (=?utf-8?Q?...?=, TextToUtf8), folded to fit the line length, no character split
// between two words.
std::string EncodeSubject(const std::string& Subject);
// An address list as a header value: as is when ASCII; else each item's display name
// ("Name <address>") as encoded words, its address as it is.
std::string EncodeAddressList(const std::string& Text);
// Quoted-printable of the text, with line breaks made CR LF.
std::string QuotedPrintable(const std::string& Text);
// "Sun, 13 Dec 2026 14:33:54 +0100" for the current local time.
std::string DateHeader();
} // namespace KsMail
