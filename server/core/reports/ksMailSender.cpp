#include "ksMailSender.h"

#include <curl/curl.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ksFileReplace.h"
#include "ksText.h"
#include "ksThreads.h"

const char* const TKsMailSender::MailAgent = "Halvern KestrumBackup SMTP client";

namespace {

const char* const kCrLf = "\r\n";
// Every text part is converted to UTF-8 (TextToUtf8) and says so.
const char* const kTextPlainUtf8 = "text/plain; charset=\"utf-8\"";
// The port of SMTP over TLS from the first byte (submissions); every other port starts in
// the clear and moves to TLS with STARTTLS.
constexpr int32_t kImplicitTlsPort = 465;
// The longest answer of a mail server quoted in the log.
constexpr size_t kMaxAnswerQuoted = 200;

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

// What one exchange uses until it ended, freed whatever way it ends.
struct TCurlExchange {
    CURL* Curl = nullptr;
    curl_slist* Recipients = nullptr;
    curl_slist* Headers = nullptr;
    curl_mime* Mime = nullptr;
    std::string Message; // the whole message of a mail without attachment
    TUpload Upload{&Message};
    char ErrorText[CURL_ERROR_SIZE] = {};
    std::string Answer; // the mail server's last refusal (KeepServerAnswer)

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

// Text of the mail server for the log: printable ASCII only, cut to kMaxAnswerQuoted.
std::string LoggableAnswer(const std::string& Text)
{
    std::string out;
    for (const char c : Text) {
        if (out.size() >= kMaxAnswerQuoted) {
            break;
        }
        out += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return out;
}

// The mail server's last refusal (a 4xx or 5xx line), kept from curl's trace of the exchange;
// the polite end of the exchange that follows a failure is not the answer that matters. What
// this side sent and the data of the mail are not kept: they may hold the password.
int KeepServerAnswer(CURL*, curl_infotype Type, char* Data, size_t Size, void* User)
{
    if (Type == CURLINFO_HEADER_IN && Size > 0 && (Data[0] == '4' || Data[0] == '5')) {
        std::string line(Data, Size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        *static_cast<std::string*>(User) = line;
    }
    return 0;
}

bool IsAsciiHeaderText(const std::string& Text)
{
    for (const unsigned char c : Text) {
        if (c >= 0x80 || (c < 0x20 && c != '\t')) {
            return false;
        }
    }
    return true;
}

// The length of the UTF-8 character that starts with Lead (1 for a byte that starts none).
size_t Utf8Length(unsigned char Lead)
{
    if (Lead >= 0xF0) {
        return 4;
    }
    if (Lead >= 0xE0) {
        return 3;
    }
    if (Lead >= 0xC0) {
        return 2;
    }
    return 1;
}

// Text as RFC 2047 encoded words of its UTF-8 form, each of at most 75 characters, joined
// by CR LF and a blank; a character's bytes always stay in one word.
std::string EncodedWords(const std::string& Text)
{
    const std::string utf8 = TextToUtf8(Text);
    const std::string prefix = "=?utf-8?Q?";
    const std::string suffix = "?=";
    std::string result;
    std::string word;
    for (size_t i = 0; i < utf8.size();) {
        const size_t length = std::min(Utf8Length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        std::string piece;
        for (size_t k = 0; k < length; ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            if (c == ' ') {
                piece += "_";
            } else if (std::isalnum(c) != 0 || std::strchr("!*+-/", c) != nullptr) {
                piece += static_cast<char>(c);
            } else {
                piece += Format("=%02X", static_cast<int>(c));
            }
        }
        i += length;
        if (!word.empty() && prefix.size() + word.size() + piece.size() + suffix.size() > 75) {
            result += (result.empty() ? "" : "\r\n ") + prefix + word + suffix;
            word.clear();
        }
        word += piece;
    }
    result += (result.empty() ? "" : "\r\n ") + prefix + word + suffix;
    return result;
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
    return IsAsciiHeaderText(Subject) ? Subject : EncodedWords(Subject);
}

std::string EncodeAddressList(const std::string& Text)
{
    if (IsAsciiHeaderText(Text)) {
        return Text;
    }
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;
    for (const char c : Text) {
        if (c == '"') {
            quoted = !quoted;
        }
        if (!quoted && (c == ',' || c == ';')) {
            items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    items.push_back(item);
    std::string result;
    for (const std::string& each : items) {
        std::string encoded = Trim(each);
        if (encoded.empty()) {
            continue;
        }
        const size_t open = encoded.rfind('<');
        if (!IsAsciiHeaderText(encoded) && open != std::string::npos) {
            std::string name = Trim(encoded.substr(0, open));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            encoded = (name.empty() ? std::string() : EncodedWords(name) + " ") + encoded.substr(open);
        } else if (!IsAsciiHeaderText(encoded)) {
            // No address apart from a name: nothing to keep readable, but no raw byte goes.
            encoded = EncodedWords(encoded);
        }
        result += (result.empty() ? "" : ", ") + encoded;
    }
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

TKsQueuedMail TKsMailStack::Pop()
{
    if (FItems.empty()) {
        return {};
    }
    TKsQueuedMail entry = std::move(FItems.front());
    FItems.pop_front();
    return entry;
}

namespace {

// A spooled mail: a header line, then each field as its length on a line and its bytes and a
// line break, so that any byte of a Latin-1 text comes back as it was.
const char* const kSpoolHeader = "KSMAIL 1";
const char* const kSpoolSuffix = ".mail";

void PutField(std::string& Out, const std::string& Value)
{
    Out += std::to_string(Value.size()) + "\n" + Value + "\n";
}

bool GetField(std::istream& In, std::string& Value)
{
    std::string line;
    if (!std::getline(In, line) || line.empty() || line.size() > 10 ||
        line.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const size_t size = std::stoul(line);
    Value.assign(size, '\0');
    if (size > 0 && !In.read(Value.data(), static_cast<std::streamsize>(size))) {
        return false;
    }
    return In.get() == '\n';
}

std::string SerializeMail(const TKsBaseMail& Mail)
{
    std::string out = std::string(kSpoolHeader) + "\n";
    const auto* attachment = Mail.HasAttachment() ? dynamic_cast<const TKsMailAsciiAttachment*>(&Mail) : nullptr;
    PutField(out, attachment != nullptr ? "1" : "0");
    for (const std::string* value : {&Mail.From, &Mail.To, &Mail.Cc, &Mail.Bcc, &Mail.Subject, &Mail.Body}) {
        PutField(out, *value);
    }
    if (attachment != nullptr) {
        PutField(out, attachment->AttachmentPath);
        PutField(out, std::to_string(attachment->AttachmentLines.size()));
        for (const std::string& line : attachment->AttachmentLines) {
            PutField(out, line);
        }
    }
    return out;
}

// The mail of a spool file; nullptr when the file is not one.
std::unique_ptr<TKsBaseMail> ReadSpooledMail(const std::string& File)
{
    std::ifstream in(File, std::ios::binary);
    std::string header;
    if (!std::getline(in, header) || header != kSpoolHeader) {
        return nullptr;
    }
    std::string kind;
    std::string fields[6];
    if (!GetField(in, kind)) {
        return nullptr;
    }
    for (std::string& field : fields) {
        if (!GetField(in, field)) {
            return nullptr;
        }
    }
    if (kind == "0") {
        return std::make_unique<TKsBaseMail>(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
    }
    std::string path;
    std::string count;
    if (kind != "1" || !GetField(in, path) || !GetField(in, count) || count.empty() || count.size() > 9 ||
        count.find_first_not_of("0123456789") != std::string::npos) {
        return nullptr;
    }
    std::vector<std::string> lines(std::stoul(count));
    for (std::string& line : lines) {
        if (!GetField(in, line)) {
            return nullptr;
        }
    }
    return std::make_unique<TKsMailAsciiAttachment>(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                                                    std::move(lines), path);
}

// The subject and recipients of a mail as its log lines name them.
std::string SafeText(const std::string& Text)
{
    return KsMail::HasLineBreakOrNul(Text) ? "?" : Text;
}

int64_t SteadyTicks()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// libcurl asks this about once a second even while nothing moves: a stop whose grace has
// passed breaks the exchange off.
int AbortWhenStopDue(void* Sender, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* due = static_cast<const std::atomic<int64_t>*>(Sender);
    const int64_t at = due->load();
    return at != 0 && SteadyTicks() >= at ? 1 : 0;
}

} // namespace

TKsMailSender::TKsMailSender(const TKsMailConfigSettings& Settings, bool QueueThread, int QueuePeriodMs)
    : FQueuePeriodMs(std::max(QueuePeriodMs, 1))
{
    GlobalCurlInit();
    ApplySettings(Settings);
    if (QueueThread) {
        Start();
    }
}

TKsMailSender::~TKsMailSender()
{
    Stop();
}

void TKsMailSender::Start()
{
    if (FTimer) {
        return;
    }
    FStopDue.store(0);
    FTimer = std::make_unique<TKsTimerThread>(static_cast<uint32_t>(FQueuePeriodMs), true, [this](TKsTimerThread& Timer) {
        // One mail at a time: a stop waits for the one in progress only.
        while (!Timer.StopRequested()) {
            const TSendResult result = SendFront();
            if (result == TSendResult::Empty || result == TSendResult::Stopped) {
                break;
            }
        }
    });
}

void TKsMailSender::Stop()
{
    const int64_t grace =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(FStopGraceMs.load()))
            .count();
    FStopDue.store(SteadyTicks() + grace);
    if (FTimer) {
        FTimer->StopAndJoin();
        FTimer.reset();
    }
    FlushQueue();
    TKsMailStack left;
    {
        TKsMutexLock lock(FQueueLock);
        std::swap(left, FQueue);
    }
    for (TKsQueuedMail entry = left.Pop(); entry.Mail; entry = left.Pop()) {
        const std::string what = Format("Mail \"%s\" to %s", SafeText(entry.Mail->Subject), SafeText(entry.Mail->To));
        if (!entry.SpoolFile.empty()) {
            Log(what + " kept for the next start: the server stopped before it went.", 2);
        } else {
            Log(what + " not sent: the server stopped before it went.", 3);
        }
    }
    FStopDue.store(0);
}

void TKsMailSender::SetStopGraceMs(int Ms)
{
    FStopGraceMs.store(std::max(Ms, 0));
}

bool TKsMailSender::StopDue() const
{
    const int64_t at = FStopDue.load();
    return at != 0 && SteadyTicks() >= at;
}

void TKsMailSender::Log(const std::string& Text, int Level)
{
    TKsMailLogProc log;
    {
        TKsMutexLock lock(FSettingsLock);
        log = FLogProc;
    }
    if (log) {
        log(Text, Level);
    }
}

void TKsMailSender::SetSpoolFolder(const std::string& Folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(Folder, error);
    ::chmod(Folder.c_str(), 0700);
    // Files of mails still queued (a second call after a stop that sent them all) are theirs.
    std::set<std::string> queued;
    {
        TKsMutexLock lock(FQueueLock);
        FQueue.ForEach([&](const TKsQueuedMail& Entry) { queued.insert(Entry.SpoolFile); });
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(Folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.ends_with(kSpoolSuffix) && !queued.contains(entry.path().string())) {
            files.push_back(entry.path().string());
        }
    }
    if (error) {
        Log(Format("The mail queue's folder \"%s\" cannot be read: %s", Folder, error.message()), 3);
        return;
    }
    // The names are the order of queueing, zero-padded.
    std::sort(files.begin(), files.end());
    uint64_t sequence = 0;
    TKsMailStack found;
    for (const std::string& file : files) {
        const std::string stem = fs::path(file).stem().string();
        if (stem.find_first_not_of("0123456789") == std::string::npos && stem.size() <= 19) {
            sequence = std::max<uint64_t>(sequence, std::stoull(stem));
        }
        std::unique_ptr<TKsBaseMail> mail = ReadSpooledMail(file);
        if (!mail) {
            Log(Format("The queued mail file \"%s\" cannot be read; it is left aside as \"%s.unreadable\".", file,
                       file),
                3);
            fs::rename(file, file + ".unreadable", error);
            continue;
        }
        found.Push({std::move(mail), file});
    }
    {
        TKsMutexLock lock(FSettingsLock);
        FSpoolFolder = Folder;
        FSpoolSequence = sequence;
    }
    // Those queued before had no file: they get one now, behind the older ones found. No lock
    // is held while a file is written or a line logged (a log line may queue a mail).
    TKsMailStack earlier;
    {
        TKsMutexLock lock(FQueueLock);
        std::swap(earlier, FQueue);
    }
    for (TKsQueuedMail entry = earlier.Pop(); entry.Mail; entry = earlier.Pop()) {
        if (entry.SpoolFile.empty()) {
            entry.SpoolFile = SpoolMail(*entry.Mail);
        }
        found.Push(std::move(entry));
    }
    size_t count = 0;
    {
        TKsMutexLock lock(FQueueLock);
        // Mails queued meanwhile come last, as they came.
        for (TKsQueuedMail entry = FQueue.Pop(); entry.Mail; entry = FQueue.Pop()) {
            found.Push(std::move(entry));
        }
        std::swap(FQueue, found);
        count = FQueue.Count();
    }
    if (count > 0) {
        Log(Format("%d mail(s) queued for sending.", static_cast<int64_t>(count)), 1);
    }
}

std::string TKsMailSender::SpoolMail(const TKsBaseMail& Mail)
{
    std::string folder;
    uint64_t sequence = 0;
    {
        TKsMutexLock lock(FSettingsLock);
        if (FSpoolFolder.empty()) {
            return "";
        }
        folder = FSpoolFolder;
        sequence = ++FSpoolSequence;
    }
    const std::string file = Format("%s/%016d%s", folder, static_cast<int64_t>(sequence), kSpoolSuffix);
    // Synced as the runs in flight are: a mail kept for the next start outlives a power cut too.
    std::string error;
    if (!KsReplaceFileDurably(file, SerializeMail(Mail), 0640, error)) {
        Log(Format("Mail \"%s\" to %s cannot be kept in \"%s\" (Cannot write \"%s\": %s): it is queued in memory only.",
                   SafeText(Mail.Subject), SafeText(Mail.To), file, file, error),
            2);
        return "";
    }
    return file;
}

void TKsMailSender::RemoveSpoolFile(const std::string& File)
{
    if (!File.empty()) {
        std::remove(File.c_str());
    }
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

void TKsMailSender::SetAlertProc(TKsMailAlertProc Proc)
{
    TKsMutexLock lock(FSettingsLock);
    FAlertProc = std::move(Proc);
}

void TKsMailSender::QueueMail(std::unique_ptr<TKsBaseMail> Mail)
{
    if (!Mail) {
        return;
    }
    // Written before it is queued: a mail in the queue is on disk (or logged as not).
    std::string file = SpoolMail(*Mail);
    TKsMutexLock lock(FQueueLock);
    FQueue.Push({std::move(Mail), std::move(file)});
}

size_t TKsMailSender::QueuedCount() const
{
    TKsMutexLock lock(FQueueLock);
    return FQueue.Count();
}

TKsMailSender::TSendResult TKsMailSender::SendFront()
{
    TKsQueuedMail entry;
    {
        TKsMutexLock lock(FQueueLock);
        entry = FQueue.Pop();
    }
    if (!entry.Mail) {
        return TSendResult::Empty;
    }
    bool stopped = false;
    const bool sent = Send(*entry.Mail, stopped);
    if (stopped) {
        TKsMutexLock lock(FQueueLock);
        FQueue.PushFront(std::move(entry));
        return TSendResult::Stopped;
    }
    // Sent, or failed and logged: either way it is done with.
    RemoveSpoolFile(entry.SpoolFile);
    return sent ? TSendResult::Sent : TSendResult::Failed;
}

int TKsMailSender::FlushQueue()
{
    int sent = 0;
    for (;;) {
        const TSendResult result = SendFront();
        if (result == TSendResult::Empty || result == TSendResult::Stopped) {
            return sent;
        }
        sent += result == TSendResult::Sent ? 1 : 0;
    }
}

bool TKsMailSender::SendMail(const TKsBaseMail& Mail)
{
    bool stopped = false;
    const bool sent = Send(Mail, stopped);
    if (stopped) {
        Log(Format("Mail \"%s\" to %s not sent: the server stopped before it went.", SafeText(Mail.Subject),
                   SafeText(Mail.To)),
            3);
    }
    return sent;
}

namespace {

// The envelope of a mail: its sender and the recipients that go into RCPT.
struct TEnvelope {
    std::string From;
    std::vector<std::string> Recipients;
};

// Why Mail is refused whole ("" when it is not): a sender, recipient or subject that would
// let a text inject SMTP commands or headers.
std::string InjectionRefusal(const TKsBaseMail& Mail)
{
    for (const std::string* value : {&Mail.From, &Mail.To, &Mail.Cc, &Mail.Bcc, &Mail.Subject}) {
        if (KsMail::HasLineBreakOrNul(*value)) {
            return "a sender, recipient or subject holds a line break or a NUL";
        }
    }
    return "";
}

// Why Mail cannot go to the mail server of Settings ("" when it can): a server that cannot
// stand in the URL, a sender or no recipient of the form local@domain. Fills Envelope; each
// recipient left out is logged.
std::string EnvelopeRefusal(const TKsBaseMail& Mail, const TKsMailConfigSettings& Settings, const TKsMailLogProc& Log,
                            TEnvelope& Envelope)
{
    if (!IsUsableHost(Settings.MailSMTP) || Settings.MailSMTPPort <= 0 || Settings.MailSMTPPort > 65535) {
        return Format("the SMTP server \"%s\" port %d is not usable", Settings.MailSMTP, Settings.MailSMTPPort);
    }
    const std::vector<std::string> senders = KsMail::SplitAddressList(Mail.From);
    Envelope.From = senders.empty() ? std::string() : senders.front();
    if (!KsMail::IsPlainAddress(Envelope.From)) {
        return Format("the sender address \"%s\" is not of the form local@domain", Mail.From);
    }
    for (const std::string& list : {Mail.To, Mail.Cc, Mail.Bcc}) {
        for (const std::string& address : KsMail::SplitAddressList(list)) {
            if (KsMail::IsPlainAddress(address)) {
                Envelope.Recipients.push_back(address);
            } else if (Log) {
                Log(Format("Mail recipient \"%s\" left out: not of the form local@domain.", address), 2);
            }
        }
    }
    return Envelope.Recipients.empty() ? "no recipient of the form local@domain" : "";
}

// The password goes only over TLS: from the first byte on the submissions port, else after
// STARTTLS, which is then required (a server that does not offer it gets no AUTH at all).
// Without authentication TLS is only tried.
bool Authenticates(const TKsMailConfigSettings& Settings)
{
    return Settings.MailNeedAuthentication && !Settings.MailSMTPUser.empty();
}

// Starts the exchange X with the mail server of Settings for Envelope: the URL, TLS, the
// password, the bounds of Timeouts, the stop (StopDue, the sender's), the trace that keeps the
// server's refusal. "" when done, else why not.
std::string StartExchange(TCurlExchange& X, const TKsMailConfigSettings& Settings,
                          const TKsMailSender::TTimeouts& Timeouts, std::atomic<int64_t>& StopDue,
                          const TEnvelope& Envelope)
{
    X.Curl = curl_easy_init();
    if (X.Curl == nullptr) {
        return "the mail library could not start an exchange";
    }
    for (const std::string& address : Envelope.Recipients) {
        if (!Append(X.Recipients, "<" + address + ">")) {
            return "out of memory";
        }
    }
    const bool implicitTls = Settings.MailSMTPPort == kImplicitTlsPort;
    const bool ipv6 = Settings.MailSMTP.find(':') != std::string::npos;
    const std::string url = Format(ipv6 ? "%s://[%s]:%d" : "%s://%s:%d", implicitTls ? "smtps" : "smtp",
                                   Settings.MailSMTP, Settings.MailSMTPPort);
    CURL* c = X.Curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, implicitTls ? "smtps" : "smtp");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Timeouts.ConnectMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(Timeouts.TransferMs));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenStopDue);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &StopDue);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(Authenticates(Settings) ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, X.ErrorText);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, KeepServerAnswer);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &X.Answer);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + Envelope.From + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, X.Recipients);
    // One refused recipient does not cost the others their mail.
#if LIBCURL_VERSION_NUM >= 0x080200
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
#else
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
#endif
    if (Authenticates(Settings)) {
        curl_easy_setopt(c, CURLOPT_USERNAME, Settings.MailSMTPUser.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, Settings.MailSMTPPasswd.c_str());
    }
    return "";
}

// The headers of Mail, its texts encoded for a header.
std::vector<std::string> MailHeaders(const TKsBaseMail& Mail)
{
    std::vector<std::string> headers = {
        "Date: " + KsMail::DateHeader(),
        "From: " + KsMail::EncodeAddressList(Mail.From),
        "To: " + KsMail::EncodeAddressList(Mail.To),
    };
    if (!Mail.Cc.empty()) {
        headers.push_back("Cc: " + KsMail::EncodeAddressList(Mail.Cc));
    }
    headers.push_back("Subject: " + KsMail::EncodeSubject(Mail.Subject));
    headers.push_back(std::string("X-Mailer: ") + TKsMailSender::MailAgent);
    return headers;
}

// A mail with an attachment as multipart/mixed: the body as the text part, the lines as a
// named text/plain part. False when out of memory.
bool SetMultipartContent(TCurlExchange& X, const TKsMailAsciiAttachment& Mail, const std::vector<std::string>& Headers)
{
    X.Mime = curl_mime_init(X.Curl);
    curl_mimepart* body = curl_mime_addpart(X.Mime);
    const std::string bodyText = WithCrLf(TextToUtf8(Mail.Body));
    curl_mime_data(body, bodyText.data(), bodyText.size());
    curl_mime_type(body, kTextPlainUtf8);
    curl_mime_encoder(body, "quoted-printable");
    std::string lines;
    for (const std::string& line : Mail.AttachmentLines) {
        lines += TextToUtf8(line) + kCrLf;
    }
    curl_mimepart* part = curl_mime_addpart(X.Mime);
    curl_mime_data(part, lines.data(), lines.size());
    curl_mime_filename(part, Mail.AttachmentName.c_str());
    curl_mime_type(part, kTextPlainUtf8);
    curl_mime_encoder(part, "quoted-printable");
    for (const std::string& header : Headers) {
        if (!Append(X.Headers, header)) {
            return false;
        }
    }
    curl_easy_setopt(X.Curl, CURLOPT_HTTPHEADER, X.Headers);
    curl_easy_setopt(X.Curl, CURLOPT_MIMEPOST, X.Mime);
    return true;
}

// A mail without attachment as one text part, uploaded from X.Message.
void SetPlainContent(TCurlExchange& X, const TKsBaseMail& Mail, const std::vector<std::string>& Headers)
{
    std::string& message = X.Message;
    for (const std::string& header : Headers) {
        message += header + kCrLf;
    }
    message += "MIME-Version: 1.0\r\n";
    message += std::string("Content-Type: ") + kTextPlainUtf8 + kCrLf;
    message += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    message += KsMail::QuotedPrintable(TextToUtf8(Mail.Body));
    if (message.size() < 2 || message.compare(message.size() - 2, 2, kCrLf) != 0) {
        message += kCrLf;
    }
    curl_easy_setopt(X.Curl, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(X.Curl, CURLOPT_READDATA, &X.Upload);
    curl_easy_setopt(X.Curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(X.Curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
}

// Why the exchange X that ended with Result failed, as the log says it: the password's rule
// when the server offered no TLS for it, else the library's text and the server's refusal.
std::string ExchangeFailure(const TCurlExchange& X, CURLcode Result, const TKsMailConfigSettings& Settings)
{
    if (Result == CURLE_USE_SSL_FAILED && Authenticates(Settings)) {
        return Format("the SMTP server %s port %d offers no STARTTLS, and the password is never sent without TLS",
                      Settings.MailSMTP, Settings.MailSMTPPort);
    }
    std::string why = LoggableAnswer(X.ErrorText[0] != 0 ? X.ErrorText : curl_easy_strerror(Result));
    if (!X.Answer.empty()) {
        why += Format(" (the mail server answered \"%s\")", LoggableAnswer(X.Answer));
    }
    return why;
}

} // namespace

bool TKsMailSender::Send(const TKsBaseMail& Mail, bool& Stopped)
{
    Stopped = false;
    if (StopDue()) {
        Stopped = true;
        return false;
    }
    TKsMailConfigSettings settings;
    TTimeouts timeouts;
    TKsMailLogProc log;
    TKsMailAlertProc alert;
    {
        TKsMutexLock lock(FSettingsLock);
        settings = FSettings;
        timeouts = FTimeouts;
        log = FLogProc;
        alert = FAlertProc;
    }
    const std::string subject = SafeText(Mail.Subject);
    const std::string to = SafeText(Mail.To);
    auto refuse = [&](const std::string& Why) {
        if (log) {
            log(Format("Mail \"%s\" not sent: %s.", subject, Why), 2);
        }
        return false;
    };
    // A mail that was meant to go and did not: logged and raised, never lost in silence.
    auto failed = [&](const std::string& Why) {
        const std::string text = Format("Mail \"%s\" to %s not sent: %s.", subject, to, Why);
        if (log) {
            log(text, 3);
        }
        if (alert) {
            alert(text);
        }
        return false;
    };

    try {
        if (const std::string why = InjectionRefusal(Mail); !why.empty()) {
            return refuse(why);
        }
        if (settings.MailSMTP.empty()) {
            return false;
        }
        TEnvelope envelope;
        if (const std::string why = EnvelopeRefusal(Mail, settings, log, envelope); !why.empty()) {
            return refuse(why);
        }
        TCurlExchange x;
        if (const std::string why = StartExchange(x, settings, timeouts, FStopDue, envelope); !why.empty()) {
            return failed(why);
        }
        const std::vector<std::string> headers = MailHeaders(Mail);
        const auto* attachment = Mail.HasAttachment() ? dynamic_cast<const TKsMailAsciiAttachment*>(&Mail) : nullptr;
        if (attachment == nullptr) {
            SetPlainContent(x, Mail, headers);
        } else if (!SetMultipartContent(x, *attachment, headers)) {
            return failed("out of memory");
        }
        const CURLcode result = curl_easy_perform(x.Curl);
        if (result == CURLE_OK) {
            return true;
        }
        if (result == CURLE_ABORTED_BY_CALLBACK) {
            Stopped = true;
            return false;
        }
        return failed(ExchangeFailure(x, result, settings));
    } catch (const std::exception& E) {
        // A mail never costs its caller more than a false result.
        return failed(LoggableAnswer(E.what()));
    } catch (...) {
        return failed("an unknown error");
    }
}
