#include "ksMailSender.h"

#include <curl/curl.h>

#include <cstring>
#include <ctime>

#include "ksText.h"

const char* const TKsMailSender::MailAgent = "Halvern KestrumBackup SMTP client";

namespace {

const char* const kCrLf = "\r\n";
const char* const kTextPlainLatin1 = "text/plain; charset=\"iso-8859-1\"";

void GlobalCurlInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsAtomChar(unsigned char c)
{
    return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// The address part of one list item: inside "<...>" when there is one, else the item.
std::string AddressPart(const std::string& Item)
{
    const size_t open = Item.rfind('<');
    const size_t close = Item.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        return Trim(Item.substr(open + 1, close - open - 1));
    }
    return Trim(Item);
}

// The message body of a plain mail, or the text of a part: lines joined with CR LF.
std::string WithCrLf(const std::string& Text)
{
    std::string out;
    out.reserve(Text.size() + Text.size() / 32);
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r') {
            out += kCrLf;
            if (i + 1 < Text.size() && Text[i + 1] == '\n') {
                ++i;
            }
        } else if (Text[i] == '\n') {
            out += kCrLf;
        } else {
            out += Text[i];
        }
    }
    return out;
}

struct TUpload {
    const std::string* Text;
    size_t Offset = 0;
};

size_t ReadUpload(char* Buffer, size_t Size, size_t Count, void* User)
{
    auto* upload = static_cast<TUpload*>(User);
    const size_t room = Size * Count;
    const size_t left = upload->Text->size() - upload->Offset;
    const size_t n = left < room ? left : room;
    std::memcpy(Buffer, upload->Text->data() + upload->Offset, n);
    upload->Offset += n;
    return n;
}

// Frees what one exchange made, whatever way it ends.
struct TCurlExchange {
    CURL* Curl = nullptr;
    curl_slist* Recipients = nullptr;
    curl_slist* Headers = nullptr;
    curl_mime* Mime = nullptr;

    ~TCurlExchange()
    {
        if (Mime != nullptr) {
            curl_mime_free(Mime);
        }
        curl_slist_free_all(Headers);
        curl_slist_free_all(Recipients);
        if (Curl != nullptr) {
            curl_easy_cleanup(Curl);
        }
    }
};

bool Append(curl_slist*& List, const std::string& Item)
{
    curl_slist* grown = curl_slist_append(List, Item.c_str());
    if (grown == nullptr) {
        return false;
    }
    List = grown;
    return true;
}

// A host name or address that can stand in the URL as it is (IPv6 literals get brackets).
bool IsUsableHost(const std::string& Host)
{
    if (Host.empty() || Host.size() > 253) {
        return false;
    }
    for (unsigned char c : Host) {
        if (std::isalnum(c) == 0 && c != '.' && c != '-' && c != '_' && c != ':') {
            return false;
        }
    }
    return true;
}

} // namespace

namespace KsMail {

bool HasLineBreakOrNul(const std::string& Text)
{
    return Text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool IsPlainAddress(const std::string& Address)
{
    const size_t at = Address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= Address.size() || Address.size() > 254) {
        return false;
    }
    const std::string local = Address.substr(0, at);
    const std::string domain = Address.substr(at + 1);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos) {
        return false;
    }
    for (unsigned char c : local) {
        if (!IsAtomChar(c) && c != '.') {
            return false;
        }
    }
    if (domain.front() == '[' && domain.back() == ']' && domain.size() > 2) {
        for (size_t i = 1; i + 1 < domain.size(); ++i) {
            const auto c = static_cast<unsigned char>(domain[i]);
            if (std::isxdigit(c) == 0 && c != '.' && c != ':') {
                return false;
            }
        }
        return true;
    }
    if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos) {
        return false;
    }
    for (unsigned char c : domain) {
        if (std::isalnum(c) == 0 && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

std::vector<std::string> SplitAddressList(const std::string& Text)
{
    std::vector<std::string> addresses;
    std::string item;
    bool quoted = false;
    auto flush = [&] {
        const std::string address = AddressPart(item);
        if (!address.empty()) {
            addresses.push_back(address);
        }
        item.clear();
    };
    for (char c : Text) {
        if (c == '"') {
            quoted = !quoted;
        }
        if (!quoted && (c == ',' || c == ';')) {
            flush();
        } else {
            item += c;
        }
    }
    flush();
    return addresses;
}

std::string EncodeSubject(const std::string& Subject)
{
    bool ascii = true;
    for (unsigned char c : Subject) {
        if (c >= 0x80 || (c < 0x20 && c != '\t')) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        return Subject;
    }
    // Encoded words of at most 75 characters, separated by CR LF and a blank.
    const std::string prefix = "=?iso-8859-1?Q?";
    const std::string suffix = "?=";
    std::string result;
    std::string word;
    for (unsigned char c : Subject) {
        std::string piece;
        if (c == ' ') {
            piece = "_";
        } else if (std::isalnum(c) != 0 || std::strchr("!*+-/", c) != nullptr) {
            piece = std::string(1, static_cast<char>(c));
        } else {
            piece = Format("=%02X", static_cast<int>(c));
        }
        if (prefix.size() + word.size() + piece.size() + suffix.size() > 75) {
            result += (result.empty() ? "" : "\r\n ") + prefix + word + suffix;
            word.clear();
        }
        word += piece;
    }
    result += (result.empty() ? "" : "\r\n ") + prefix + word + suffix;
    return result;
}

std::string QuotedPrintable(const std::string& Text)
{
    const std::string text = WithCrLf(Text);
    std::string out;
    size_t lineLength = 0;
    auto put = [&](const std::string& Piece) {
        // A soft line break keeps every encoded line within 76 characters.
        if (lineLength + Piece.size() > 75) {
            out += "=\r\n";
            lineLength = 0;
        }
        out += Piece;
        lineLength += Piece.size();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += kCrLf;
            lineLength = 0;
            ++i;
            continue;
        }
        const bool lineEndsHere = i + 1 == text.size() || text[i + 1] == '\r';
        const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEndsHere);
        // A line starting with "." is left to the SMTP layer's dot-stuffing; a "From " at the
        // start of a line is encoded so that mailbox files do not mangle it.
        if (literal && !(c == 'F' && lineLength == 0 && text.compare(i, 5, "From ") == 0)) {
            put(std::string(1, static_cast<char>(c)));
        } else {
            put(Format("=%02X", static_cast<int>(c)));
        }
    }
    return out;
}

std::string DateHeader()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const long offset = local.tm_gmtoff / 60;
    return Format("%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", days[local.tm_wday], local.tm_mday, months[local.tm_mon],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
}

} // namespace KsMail

TKsMailAsciiAttachment::TKsMailAsciiAttachment(std::string AFrom, std::string ATo, std::string ACc, std::string ABcc,
                                               std::string ASubject, std::string ABody, std::vector<std::string> Lines,
                                               std::string APath)
    : TKsBaseMail(std::move(AFrom), std::move(ATo), std::move(ACc), std::move(ABcc), std::move(ASubject),
                  std::move(ABody)),
      AttachmentLines(std::move(Lines)), AttachmentPath(std::move(APath))
{
    const size_t slash = AttachmentPath.find_last_of("/\\");
    AttachmentName = slash == std::string::npos ? AttachmentPath : AttachmentPath.substr(slash + 1);
}

std::unique_ptr<TKsBaseMail> TKsMailStack::Pop()
{
    if (FItems.empty()) {
        return nullptr;
    }
    std::unique_ptr<TKsBaseMail> mail = std::move(FItems.back());
    FItems.pop_back();
    return mail;
}

TKsMailSender::TKsMailSender(const TKsMailConfigSettings& Settings, bool QueueThread, int QueuePeriodMs)
{
    GlobalCurlInit();
    ApplySettings(Settings);
    if (QueueThread) {
        FThread = std::make_unique<TKsMailSenderThread>(static_cast<uint32_t>(QueuePeriodMs), true,
                                                        [this](TKsTimerThread&) { FlushQueue(); });
    }
}

TKsMailSender::~TKsMailSender()
{
    if (FThread) {
        FThread->StopAndJoin();
        FThread.reset();
    }
    FlushQueue();
}

void TKsMailSender::ApplySettings(const TKsMailConfigSettings& Settings)
{
    TKsMutexLock lock(FSettingsLock);
    FSettings = Settings;
}

void TKsMailSender::SetSmtpHost(const std::string& Host)
{
    TKsMutexLock lock(FSettingsLock);
    FSettings.MailSMTP = Host;
}

void TKsMailSender::SetSmtpPort(int32_t Port)
{
    TKsMutexLock lock(FSettingsLock);
    FSettings.MailSMTPPort = Port;
}

void TKsMailSender::SetCredentials(const std::string& User, const std::string& Password)
{
    TKsMutexLock lock(FSettingsLock);
    FSettings.MailSMTPUser = User;
    FSettings.MailSMTPPasswd = Password;
}

void TKsMailSender::SetNeedAuthentication(bool Value)
{
    TKsMutexLock lock(FSettingsLock);
    FSettings.MailNeedAuthentication = Value;
}

TKsMailConfigSettings TKsMailSender::Settings() const
{
    TKsMutexLock lock(FSettingsLock);
    return FSettings;
}

void TKsMailSender::SetTimeouts(const TTimeouts& Timeouts)
{
    TKsMutexLock lock(FSettingsLock);
    FTimeouts = Timeouts;
}

void TKsMailSender::SetLogProc(TKsMailLogProc Proc)
{
    TKsMutexLock lock(FSettingsLock);
    FLogProc = std::move(Proc);
}

void TKsMailSender::QueueMail(std::unique_ptr<TKsBaseMail> Mail)
{
    if (!Mail) {
        return;
    }
    TKsMutexLock lock(FQueueLock);
    FQueue.Push(std::move(Mail));
}

size_t TKsMailSender::QueuedCount() const
{
    TKsMutexLock lock(FQueueLock);
    return FQueue.Count();
}

int TKsMailSender::FlushQueue()
{
    TKsMailStack taken;
    {
        TKsMutexLock lock(FQueueLock);
        std::swap(taken, FQueue);
    }
    int sent = 0;
    while (std::unique_ptr<TKsBaseMail> mail = taken.Pop()) {
        sent += SendMail(*mail) ? 1 : 0;
    }
    return sent;
}

bool TKsMailSender::SendMail(const TKsBaseMail& Mail)
{
    TKsMailConfigSettings settings;
    TTimeouts timeouts;
    TKsMailLogProc log;
    {
        TKsMutexLock lock(FSettingsLock);
        settings = FSettings;
        timeouts = FTimeouts;
        log = FLogProc;
    }
    auto refuse = [&](const std::string& Why) {
        if (log) {
            log(Format("Mail \"%s\" not sent: %s.", KsMail::HasLineBreakOrNul(Mail.Subject) ? "?" : Mail.Subject, Why),
                2);
        }
        return false;
    };

    try {
        // Values that would let a text inject SMTP commands or headers refuse the whole mail.
        for (const std::string* value : {&Mail.From, &Mail.To, &Mail.Cc, &Mail.Bcc, &Mail.Subject}) {
            if (KsMail::HasLineBreakOrNul(*value)) {
                return refuse("a sender, recipient or subject holds a line break or a NUL");
            }
        }
        if (settings.MailSMTP.empty()) {
            return false;
        }
        if (!IsUsableHost(settings.MailSMTP) || settings.MailSMTPPort <= 0 || settings.MailSMTPPort > 65535) {
            return refuse(
                Format("the SMTP server \"%s\" port %d is not usable", settings.MailSMTP, settings.MailSMTPPort));
        }
        const std::string from =
            KsMail::SplitAddressList(Mail.From).empty() ? std::string() : KsMail::SplitAddressList(Mail.From).front();
        if (!KsMail::IsPlainAddress(from)) {
            return refuse(Format("the sender address \"%s\" is not of the form local@domain", Mail.From));
        }
        std::vector<std::string> recipients;
        for (const std::string& list : {Mail.To, Mail.Cc, Mail.Bcc}) {
            for (const std::string& address : KsMail::SplitAddressList(list)) {
                if (KsMail::IsPlainAddress(address)) {
                    recipients.push_back(address);
                } else if (log) {
                    log(Format("Mail recipient \"%s\" left out: not of the form local@domain.", address), 2);
                }
            }
        }
        if (recipients.empty()) {
            return refuse("no recipient of the form local@domain");
        }

        TCurlExchange x;
        x.Curl = curl_easy_init();
        if (x.Curl == nullptr) {
            return false;
        }
        for (const std::string& address : recipients) {
            if (!Append(x.Recipients, "<" + address + ">")) {
                return false;
            }
        }
        const bool ipv6 = settings.MailSMTP.find(':') != std::string::npos;
        const std::string url =
            Format(ipv6 ? "smtp://[%s]:%d" : "smtp://%s:%d", settings.MailSMTP, settings.MailSMTPPort);

        std::vector<std::string> headers = {
            "Date: " + KsMail::DateHeader(),
            "From: " + Mail.From,
            "To: " + Mail.To,
        };
        if (!Mail.Cc.empty()) {
            headers.push_back("Cc: " + Mail.Cc);
        }
        headers.push_back("Subject: " + KsMail::EncodeSubject(Mail.Subject));
        headers.push_back(std::string("X-Mailer: ") + MailAgent);

        CURL* c = x.Curl;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.ConnectMs));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.TransferMs));
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT, x.Recipients);
        // One refused recipient does not cost the others their mail.
#if LIBCURL_VERSION_NUM >= 0x080200
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
#else
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
#endif
        if (!settings.MailSMTPUser.empty()) {
            curl_easy_setopt(c, CURLOPT_USERNAME, settings.MailSMTPUser.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, settings.MailSMTPPasswd.c_str());
        }

        std::string message;
        TUpload upload{&message};
        const auto* attachment = Mail.HasAttachment() ? dynamic_cast<const TKsMailAsciiAttachment*>(&Mail) : nullptr;
        if (attachment != nullptr) {
            // multipart/mixed: the body as the text part, the lines as a named text/plain part.
            x.Mime = curl_mime_init(c);
            curl_mimepart* body = curl_mime_addpart(x.Mime);
            const std::string bodyText = WithCrLf(Mail.Body);
            curl_mime_data(body, bodyText.data(), bodyText.size());
            curl_mime_type(body, kTextPlainLatin1);
            curl_mime_encoder(body, "quoted-printable");
            std::string lines;
            for (const std::string& line : attachment->AttachmentLines) {
                lines += line + kCrLf;
            }
            curl_mimepart* part = curl_mime_addpart(x.Mime);
            curl_mime_data(part, lines.data(), lines.size());
            curl_mime_filename(part, attachment->AttachmentName.c_str());
            curl_mime_type(part, kTextPlainLatin1);
            curl_mime_encoder(part, "quoted-printable");
            for (const std::string& header : headers) {
                if (!Append(x.Headers, header)) {
                    return false;
                }
            }
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, x.Headers);
            curl_easy_setopt(c, CURLOPT_MIMEPOST, x.Mime);
        } else {
            for (const std::string& header : headers) {
                message += header + kCrLf;
            }
            message += "MIME-Version: 1.0\r\n";
            message += std::string("Content-Type: ") + kTextPlainLatin1 + kCrLf;
            message += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
            message += KsMail::QuotedPrintable(Mail.Body);
            if (message.size() < 2 || message.compare(message.size() - 2, 2, kCrLf) != 0) {
                message += kCrLf;
            }
            curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
            curl_easy_setopt(c, CURLOPT_READDATA, &upload);
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
        }
        return curl_easy_perform(c) == CURLE_OK;
    } catch (...) {
        // A mail never costs its caller more than a false result.
        return false;
    }
}
