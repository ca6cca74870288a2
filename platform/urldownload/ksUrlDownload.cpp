/*
 * Downloads an address with libcurl, either into a newly created file or into a bounded string.
 * Both entry points fill a TTransfer and hand it to Transfer, which checks the address, sets up
 * curl and runs it to the end on the calling thread. During the run curl calls Received for the
 * data and Progressed for progress and time limits; both stop it through their return value and
 * leave the cause in the TTransfer. Transfer then turns that cause into the error text, and the
 * entry points discard partial results.
 */
#include "ksUrlDownload.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// A text download (the feed) is given up after this long below one byte a second.
constexpr long kStallSeconds = 60;
constexpr long kConnectSeconds = 30;
constexpr long kMaxRedirections = 5;

// curl's global set-up must happen once before other curl calls; call_once also makes threads that
// arrive together wait for it.
void InitCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlUrlFree {
    void operator()(CURLU* Url) const { curl_url_cleanup(Url); }
};
using TCurlUrl = std::unique_ptr<CURLU, TCurlUrlFree>;

struct TCurlFree {
    void operator()(CURL* Curl) const { curl_easy_cleanup(Curl); }
};
using TCurl = std::unique_ptr<CURL, TCurlFree>;

// Copies the part into a std::string because curl allocates the text and wants it back through
// curl_free. A part that is absent gives an empty string.
std::string UrlPart(CURLU* Url, CURLUPart Part)
{
    char* text = nullptr;
    if (curl_url_get(Url, Part, &text, 0) != CURLUE_OK || text == nullptr) {
        return "";
    }
    std::string result(text);
    curl_free(text);
    return result;
}

// The address parsed once: the check and the transfer then see the same scheme and host.
TCurlUrl ParseAllowed(const std::string& Url)
{
    InitCurl();
    TCurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    const std::string scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
    const std::string host = UrlPart(parsed.get(), CURLUPART_HOST);
    // The host is compared as text, so plain http to localhost is refused even where that name
    // means the same machine.
    const bool allowed = (scheme == "https" && !host.empty()) || (scheme == "http" && host == "127.0.0.1");
    return allowed ? std::move(parsed) : nullptr;
}

// Where the received bytes go, and how far the transfer is.
struct TTransfer {
    int File = -1;               // the file being written, or -1
    std::string* Body = nullptr; // the text being filled, when there is no file
    uint64_t MaxBytes = 0;       // for a file too, when not 0
    // Raised before the block is written, so after a write error it includes the block that
    // failed. A text download leaves it at 0.
    uint64_t Written = 0;        // bytes of the file so far
    long LowSpeedBytes = 1;
    long LowSpeedSeconds = kStallSeconds;
    long MinAverageBytes = 0; // 0: no bound on the average
    long AverageAfterSeconds = 0;
    int64_t MaxSeconds = 0; // 0: no bound on the whole download
    // When empty, Transfer puts the steady clock here; a caller's own clock must count in
    // milliseconds.
    std::function<int64_t()> Clock;
    int64_t StartMs = 0;
    int64_t ElapsedMs = 0; // at the end of a download given up for its average
    bool TooLong = false;
    bool TooSlow = false;
    bool TooLate = false;
    bool Cancelled = false;
    // The errno of the failed write, kept because curl itself reports just a general write error.
    int WriteError = 0;
    TKsDownloadProgress* Progress = nullptr;
};

// curl takes a return value other than the block's length as a failure and ends the transfer, so
// each refusal returns 0 after noting its cause.
size_t Received(char* Data, size_t Size, size_t Count, void* User)
{
    auto& transfer = *static_cast<TTransfer*>(User);
    const size_t length = Size * Count;
    if (transfer.File < 0) {
        // Here a MaxBytes of 0 is a real bound that refuses the first byte, unlike for a file.
        // With a bound of 100 and 90 bytes held, a block of 10 is taken and one of 11 is refused
        // whole.
        if (transfer.Body->size() + length > transfer.MaxBytes) {
            transfer.TooLong = true;
            return 0;
        }
        transfer.Body->append(Data, length);
        return length;
    }
    if (transfer.MaxBytes != 0 && transfer.Written + length > transfer.MaxBytes) {
        transfer.TooLong = true;
        return 0;
    }
    transfer.Written += length;
    size_t written = 0;
    // write may take just part of the block, so the loop goes on from where it stopped; an
    // interrupted call took nothing and is repeated.
    while (written < length) {
        const ssize_t done = ::write(transfer.File, Data + written, length - written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            // A return of 0 sets no errno, so it is reported as a full disk rather than with a
            // stale code.
            transfer.WriteError = done < 0 ? errno : ENOSPC;
            return 0;
        }
        written += static_cast<size_t>(done);
    }
    return length;
}

// The steady clock does not jump when the system time is set, which would distort the average and
// the time bound.
int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A non-zero answer ends the transfer (CURLE_ABORTED_BY_CALLBACK).
int Progressed(void* User, curl_off_t Total, curl_off_t Now, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<TTransfer*>(User);
    const uint64_t received = static_cast<uint64_t>(Now < 0 ? 0 : Now);
    if (transfer.Progress != nullptr) {
        transfer.Progress->OnProgress(received, static_cast<uint64_t>(Total < 0 ? 0 : Total));
        // Asked before the limits, so a cancel is reported as such even when a limit has been
        // reached too.
        if (transfer.Progress->Cancelled()) {
            transfer.Cancelled = true;
            return 1;
        }
    }
    if (transfer.MinAverageBytes > 0 || transfer.MaxSeconds > 0) {
        const int64_t elapsed = transfer.Clock() - transfer.StartMs;
        if (transfer.MaxSeconds > 0 && elapsed >= transfer.MaxSeconds * 1000) {
            transfer.TooLate = true;
            transfer.ElapsedMs = elapsed;
            return 1;
        }
        // Multiplying both sides avoids the rounding of a division. With a floor of 1000 bytes a
        // second and a grace of 10 seconds, at 10000 ms 9999 bytes give 9999000 < 10000000 and
        // stop the transfer, while 10000 bytes let it go on.
        if (transfer.MinAverageBytes > 0 && elapsed >= int64_t{transfer.AverageAfterSeconds} * 1000 &&
            received * 1000 < static_cast<uint64_t>(transfer.MinAverageBytes) * static_cast<uint64_t>(elapsed)) {
            transfer.TooSlow = true;
            transfer.ElapsedMs = elapsed;
            return 1;
        }
    }
    return 0;
}

bool Transfer(const std::string& Url, TTransfer& Into, std::string& Error)
{
    // Declared before the curl handle and so destroyed after it: curl uses this parsed address
    // during the transfer and does not take ownership.
    TCurlUrl parsed = ParseAllowed(Url);
    if (!parsed) {
        Error = "the address " + Url + " is not one to download from (https, or http from 127.0.0.1)";
        return false;
    }
    TCurl curl(curl_easy_init());
    if (!curl) {
        Error = "no transfer could be prepared for " + Url;
        return false;
    }
    // Starts empty, so that the last error branch can tell whether curl wrote a detailed reason or
    // its general text is needed.
    char reason[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // A redirection may lead to https alone, even when the first address was http on this machine.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirections);
    // Without this an HTTP error page, such as a 404, would be stored as if it were the download.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals for its timeouts, which would affect the whole process when
    // downloads run in threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, Into.LowSpeedBytes);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, Into.LowSpeedSeconds);
    if (Into.MaxBytes != 0) {
        // An announced length beyond the bound fails before the first byte.
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Into.MaxBytes));
    }
    // Nothing on the way may hand back an older copy.
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    // curl keeps the pointer without copying the list, so it is freed after curl_easy_perform.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, reason);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Received);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &Into);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, Progressed);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &Into);
    // The callback also measures the average and asks for a cancel.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS,
                     Into.Progress != nullptr || Into.MinAverageBytes > 0 || Into.MaxSeconds > 0 ? 0L : 1L);
    if (!Into.Clock) {
        Into.Clock = SteadyMilliseconds;
    }
    // Time counts from here, so connecting and redirections use up part of the average's grace and
    // of the whole bound.
    Into.StartMs = Into.Clock();
    const CURLcode result = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    if (result == CURLE_OK) {
        return true;
    }
    // The flags are examined before curl's code because a callback's stop reaches curl as a
    // general abort or write error. Progressed sets at most one of its three flags before it ends
    // the transfer.
    if (Into.Cancelled) {
        Error = "the download of " + Url + " was cancelled";
    } else if (Into.TooSlow) {
        Error = "the download of " + Url + " was given up: " + std::to_string(Into.Written) + " bytes in " +
                std::to_string(Into.ElapsedMs / 1000) + " seconds, less than " + std::to_string(Into.MinAverageBytes) +
                " bytes a second on average";
    } else if (Into.TooLate) {
        Error = "the download of " + Url + " was given up: " + std::to_string(Into.Written) + " bytes in " +
                std::to_string(Into.ElapsedMs / 1000) + " seconds, its bound of " + std::to_string(Into.MaxSeconds) +
                " seconds for the whole download";
    } else if (Into.TooLong || result == CURLE_FILESIZE_EXCEEDED) {
        Error = "the answer of " + Url + " is longer than " + std::to_string(Into.MaxBytes) + " bytes";
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
        Error = "the download of " + Url + " was given up: less than " + std::to_string(Into.LowSpeedBytes) +
                " bytes a second for " + std::to_string(Into.LowSpeedSeconds) + " seconds";
    } else if (Into.WriteError != 0) {
        Error = "the download of " + Url + " could not be written: " + std::strerror(Into.WriteError);
    } else {
        Error = "the download of " + Url + " failed: " + (reason[0] != '\0' ? reason : curl_easy_strerror(result));
    }
    return false;
}

// See TKsDownloadLimits: the announced size at the average floor, after its grace.
int64_t WholeDownloadSeconds(const TKsDownloadLimits& Limits)
{
    // Without an announced size or a floor there is nothing to compute from, so the fixed bound
    // applies.
    if (Limits.AnnouncedBytes == 0 || Limits.MinAverageBytes <= 0) {
        return Limits.UnannouncedSeconds;
    }
    const uint64_t rate = static_cast<uint64_t>(Limits.MinAverageBytes);
    // Rounds up to whole seconds: 2500 bytes at 1000 a second, with MaxBytes above that, give
    // (2500 + 999) / 1000 = 3, and a grace of 10 makes 13. An announcement above MaxBytes counts
    // as MaxBytes.
    const uint64_t seconds = (std::min(Limits.AnnouncedBytes, Limits.MaxBytes) + rate - 1) / rate;
    return static_cast<int64_t>(Limits.AverageAfterSeconds) + static_cast<int64_t>(seconds);
}

} // namespace

bool IsDownloadAddressAllowed(const std::string& Url)
{
    return ParseAllowed(Url) != nullptr;
}

bool DownloadUrlToFile(const std::string& Url, const std::string& FileName, TKsDownloadProgress* Progress,
                       std::string& Error, const TKsDownloadLimits& Limits)
{
    // Checked here as well as in Transfer, so that a refused address leaves an earlier file in
    // place.
    if (!IsDownloadAddressAllowed(Url)) {
        Error = "the address " + Url + " is not one to download from (https, or http from 127.0.0.1)";
        return false;
    }
    // A file that was not there is no error. From here on the earlier file is gone, even if the
    // download then fails.
    if (::unlink(FileName.c_str()) != 0 && errno != ENOENT) {
        Error = "the earlier " + FileName + " cannot be removed: " + std::strerror(errno);
        return false;
    }
    TTransfer transfer;
    transfer.Progress = Progress;
    transfer.MaxBytes = Limits.MaxBytes;
    transfer.LowSpeedBytes = Limits.LowSpeedBytes;
    transfer.LowSpeedSeconds = Limits.LowSpeedSeconds;
    transfer.MinAverageBytes = Limits.MinAverageBytes;
    transfer.AverageAfterSeconds = Limits.AverageAfterSeconds;
    transfer.MaxSeconds = WholeDownloadSeconds(Limits);
    transfer.Clock = Limits.Clock;
    // The name was just freed, so O_EXCL makes the open fail if something has taken it since, a
    // symbolic link included, instead of writing into it. Mode 0600 keeps the file to its owner.
    transfer.File = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (transfer.File < 0) {
        Error = "the file " + FileName + " cannot be made: " + std::strerror(errno);
        return false;
    }
    bool done = Transfer(Url, transfer, Error);
    // close can be the first call to report a delayed write error, so it counts as a failed
    // download. It runs in either case, but an error already set by Transfer is kept.
    if (::close(transfer.File) != 0 && done) {
        Error = "the download of " + Url + " could not be written: " + std::strerror(errno);
        done = false;
    }
    if (!done) {
        ::unlink(FileName.c_str());
    }
    return done;
}

// Sets no progress object, average floor or whole time bound; a stalled transfer ends by the
// low-speed defaults of TTransfer.
bool DownloadUrlToText(const std::string& Url, size_t MaxBytes, std::string& Body, std::string& Error)
{
    // Received appends and counts the present size against the bound, so old content must go
    // first.
    Body.clear();
    TTransfer transfer;
    transfer.Body = &Body;
    transfer.MaxBytes = MaxBytes;
    const bool done = Transfer(Url, transfer, Error);
    // A text cut off midway is dropped, so a false result comes with an empty Body.
    if (!done) {
        Body.clear();
    }
    return done;
}
