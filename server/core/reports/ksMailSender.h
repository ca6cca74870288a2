#pragma once
// Mail over SMTP (libcurl): plain-text mails in UTF-8 (texts that are not valid UTF-8 are read
// as Latin-1), optionally with one text attachment, sent at once (test mails) or queued and
// sent by the sender's own thread as soon as they come (report mails, the daily log), so that
// no session waits on a mail server.
//
// Safety rules of this sender: a mail whose sender, recipients or subject hold CR, LF or
// NUL is refused whole (skipped and logged); only addresses of the form local@domain go
// into RCPT; STARTTLS is used when the server offers it, and required when the settings
// authenticate (port 465 speaks TLS from the start): the password never goes in the clear;
// every exchange is bounded by a connect time-out and a whole-transfer time-out. Every mail
// that does not go is logged (level 3) with the mail server's last answer, and raised as an
// alert.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <condition_variable>
#include <thread>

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

// The mails waiting to be sent, newest on top. Not thread-safe: the sender guards it.
class TKsMailStack {
public:
    void Push(std::unique_ptr<TKsBaseMail> Mail) { FItems.push_back(std::move(Mail)); }
    // The most recently pushed mail; nullptr when empty. The caller owns it.
    std::unique_ptr<TKsBaseMail> Pop();
    bool Empty() const { return FItems.empty(); }
    size_t Count() const { return FItems.size(); }

private:
    std::vector<std::unique_ptr<TKsBaseMail>> FItems;
};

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

    // Takes the settings (ApplySettings). With QueueThread, a thread of the sender's own
    // flushes the queue as soon as a mail is queued, and every QueuePeriodMs; a sender made
    // for one immediate mail needs none.
    explicit TKsMailSender(const TKsMailConfigSettings& Settings, bool QueueThread = true, int QueuePeriodMs = 60000);
    // Stops the thread and waits for it (a mail in progress ends within its time-outs), then
    // sends what is still queued.
    ~TKsMailSender();
    TKsMailSender(const TKsMailSender&) = delete;
    TKsMailSender& operator=(const TKsMailSender&) = delete;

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

    // Takes ownership and wakes the thread; returns at once (the queue lock is never held
    // during SMTP).
    void QueueMail(std::unique_ptr<TKsBaseMail> Mail);
    size_t QueuedCount() const;
    // Takes the whole queue out under the lock, then sends each mail once, newest first,
    // after the lock is released. Returns how many were sent.
    int FlushQueue();
    // Sends one mail at once on the calling thread; true when the SMTP server accepted it for
    // at least one recipient. Never raises.
    bool SendMail(const TKsBaseMail& Mail);

    // The mail agent named in every mail.
    static const char* const MailAgent;

private:
    // The queue thread's loop: a flush whenever a mail was queued or the period passed,
    // until Stop.
    void ServeQueue(int PeriodMs);

    // Guards FSettings, FTimeouts, FLogProc and FAlertProc.
    mutable TKsMutex FSettingsLock;
    TKsMailConfigSettings FSettings KS_GUARDED_BY(FSettingsLock);
    TTimeouts FTimeouts KS_GUARDED_BY(FSettingsLock);
    TKsMailLogProc FLogProc KS_GUARDED_BY(FSettingsLock);
    TKsMailAlertProc FAlertProc KS_GUARDED_BY(FSettingsLock);

    // Guards FQueue.
    mutable TKsMutex FQueueLock;
    TKsMailStack FQueue KS_GUARDED_BY(FQueueLock);

    // The queue thread's wake-up: FWake set by QueueMail, FStop by the destructor, both
    // under FWakeLock.
    std::mutex FWakeLock;
    std::condition_variable FWakeUp;
    bool FWake = false;
    bool FStop = false;
    std::thread FThread;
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
