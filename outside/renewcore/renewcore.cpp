/*
 * Reads a feed of release offers, remembers the digest and size announced for each address, and
 * later checks a downloaded file against them. A check finds the feed through an ini file, fills
 * the caller's records and, once the sections are read, replaces both maps under DigestsLock. Size
 * lookup and verification search those maps by address, so they find nothing until a check in the
 * same process has succeeded. The update settings are a raw record on disk, loaded whole and
 * replaced by rename, and their beta switch also decides which offers a check returns.
 */
#include "renewcore.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ksDesktopFolders.h"
#include "ksIniFiles.h"
#include "ksUrlDownload.h"
#include "profilestore.h"

namespace {

// A feed is a few offers; anything bigger is not one.
constexpr size_t kMaxFeedBytes = 1 << 20;
constexpr size_t kSha256Bytes = 32;

// The offer kinds, in the order of ksbCheckForUpdates's arguments, with their feed section.
constexpr const char* kOfferSections[] = {"SameLineBeta", "SameLineStable", "NewLineBeta", "NewLineStable"};
// Parallel to kOfferSections and to the offers array in ksbCheckForUpdates: one index selects the
// same kind in all three, so their order must change together.
constexpr bool kOfferIsBeta[] = {true, false, true, false};

// The digests of the last check's offers: address -> 64 lower-case hexadecimal digits, or ""
// for an offer without a valid one; and their announced sizes in bytes (0: none).
std::mutex DigestsLock; // guards OfferedDigests and OfferedSizes
// Both maps are filled and replaced together, so they hold the same addresses.
std::map<std::string, std::string> OfferedDigests;
std::map<std::string, uint64_t> OfferedSizes;

// The feed's Size: decimal bytes, above 0; 0 for anything else.
uint64_t NormalSize(const std::string& Text)
{
    // The limit of 19 digits keeps std::stoull from throwing: the largest such number,
    // 9999999999999999999, is still below 2^64 - 1 (18446744073709551615), while 20 digits could
    // overflow. Signs and blanks are refused too, though stoull itself would take them.
    if (Text.empty() || Text.size() > 19 || Text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stoull(Text);
}

// The profile store's folder, or "" when the user has no configuration folder.
std::string StoreFolder()
{
    const std::string config = UserConfigFolder();
    return config.empty() ? "" : config + "/vault";
}

std::string SettingsFileName()
{
    const std::string folder = StoreFolder();
    return folder.empty() ? "" : folder + "/renewcore.settings";
}

std::string Lower(std::string Text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF, which a plain char above 127 can be.
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) { return std::tolower(c); });
    return Text;
}

// Text cut to Size - 1 characters, NUL-terminated, into Target.
void CopyText(char* Target, size_t Size, const std::string& Text)
{
    // Size must be at least 1, since Size - 1 would wrap round for 0.
    const size_t length = std::min(Text.size(), Size - 1);
    std::memcpy(Target, Text.data(), length);
    Target[length] = '\0';
}

// "\n" becomes CR LF and "\\" a backslash; any other backslash stays as written.
std::string DecodeDescription(const std::string& Text)
{
    std::string result;
    for (size_t i = 0; i < Text.size(); ++i) {
        // Both characters of a pair are consumed at once, so an escaped backslash cannot start
        // another escape: a backslash, a backslash and an "n" give one backslash and an "n", not a
        // line break. A lone backslash at the end has no partner and is copied.
        if (Text[i] == '\\' && i + 1 < Text.size() && (Text[i + 1] == 'n' || Text[i + 1] == '\\')) {
            result += Text[i + 1] == 'n' ? "\r\n" : "\\";
            ++i;
        } else {
            result += Text[i];
        }
    }
    return result;
}

// The digest in lower case when Text is 64 hexadecimal digits, else "".
std::string NormalDigest(const std::string& Text)
{
    if (Text.size() != 2 * kSha256Bytes ||
        !std::all_of(Text.begin(), Text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        return "";
    }
    return Lower(Text);
}

// The feed's text, from the location that renewcore.ini names.
bool LoadFeed(TKsIniFile& Feed)
{
    const std::string folder = StoreFolder();
    TKsIniFile settings;
    if (folder.empty() || !settings.LoadFromFile(folder + "/renewcore.ini")) {
        return false;
    }
    const std::string location = settings.ReadString("Updates", "Feed", "");
    if (location.empty()) {
        return false;
    }
    // Anything with "://" is downloaded, with kMaxFeedBytes as the limit; everything else is a
    // file path, taken from the store folder unless it begins with "/".
    if (location.find("://") != std::string::npos) {
        std::string body;
        std::string error;
        if (!DownloadUrlToText(location, kMaxFeedBytes, body, error)) {
            return false;
        }
        Feed.SetText(body);
        return true;
    }
    return Feed.LoadFromFile(location.front() == '/' ? location : folder + "/" + location);
}

// The SHA-256 of the file as lower-case hexadecimal digits, or "" when it cannot be read.
std::string FileSha256(const char* FileName)
{
    const int file = ::open(FileName, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return "";
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    unsigned char chunk[65536];
    while (ok) {
        const ssize_t got = ::read(file, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file and keeps ok true; a negative count is a read error, so a
        // partly read file never yields a digest.
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), chunk, static_cast<size_t>(got)) == 1;
    }
    ::close(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != kSha256Bytes) {
        return "";
    }
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and a NUL fill pair exactly; the padding matters, as byte 10 must give "0a"
        // to keep the text at 64 characters.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

// Either source is enough. Settings that cannot be loaded count as not asking for betas, and the
// installed package then decides.
bool BetasWanted()
{
    TKsUpdateSettings settings{};
    if (ksbLoadUpdateSettings(&settings) && settings.DownloadBetas != 0) {
        return true;
    }
    TKsPackageVersion version{};
    return ksbGetPackageVersion(&version) && version.Beta != 0;
}

} // namespace

extern "C" bool ksbCheckForUpdates(TKsUpdateOffer* SameLineBeta, TKsUpdateOffer* SameLineStable,
                                   TKsUpdateOffer* NewLineBeta, TKsUpdateOffer* NewLineStable)
{
    TKsUpdateOffer* const offers[] = {SameLineBeta, SameLineStable, NewLineBeta, NewLineStable};
    if (std::any_of(std::begin(offers), std::end(offers),
                    [](const TKsUpdateOffer* Offer) { return Offer == nullptr; })) {
        return false;
    }
    // The records are cleared before the feed is loaded, so a check that fails later still leaves
    // them without offers.
    for (TKsUpdateOffer* offer : offers) {
        std::memset(offer, 0, sizeof *offer);
    }
    TKsIniFile feed;
    if (!LoadFeed(feed)) {
        return false;
    }
    const bool isFeed =
        feed.SectionExists("Feed") || std::any_of(std::begin(kOfferSections), std::end(kOfferSections),
                                                  [&feed](const char* Section) { return feed.SectionExists(Section); });
    if (!isFeed) {
        return false;
    }
    const bool betas = BetasWanted();
    // The new entries are gathered in local maps, so the lock is not held during the download and
    // parsing, and a check that fails before the end leaves the entries of the last successful one
    // in place.
    std::map<std::string, std::string> digests;
    std::map<std::string, uint64_t> sizes;
    for (size_t kind = 0; kind < std::size(offers); ++kind) {
        const char* section = kOfferSections[kind];
        if (!feed.SectionExists(section) || (kOfferIsBeta[kind] && !betas)) {
            continue;
        }
        TKsUpdateOffer& offer = *offers[kind];
        const std::string url = feed.ReadString(section, "Url", "");
        offer.Offered = 1;
        CopyText(offer.DownloadUrl, sizeof offer.DownloadUrl, url);
        CopyText(offer.Description, sizeof offer.Description,
                 DecodeDescription(feed.ReadString(section, "Description", "")));
        // An address cut to fit the record is not the feed's: it gets no digest.
        if (url.size() < sizeof offer.DownloadUrl) {
            // The address is the key, so when two offers share one, the later in kOfferSections
            // order supplies both digest and size. DownloadUrl has 128 bytes: an address of 127
            // characters is kept whole and entered here, one of 128 is cut and left out, and
            // ksbVerifyDownload then fails for it.
            digests[url] = NormalDigest(feed.ReadString(section, "SHA256", ""));
            sizes[url] = NormalSize(feed.ReadString(section, "Size", ""));
        }
    }
    const std::lock_guard<std::mutex> guard(DigestsLock);
    OfferedDigests = std::move(digests);
    OfferedSizes = std::move(sizes);
    return true;
}

extern "C" bool ksbLoadUpdateSettings(TKsUpdateSettings* Settings)
{
    const std::string fileName = SettingsFileName();
    if (Settings == nullptr || fileName.empty()) {
        return false;
    }
    const int file = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        // Only a file that does not exist means default settings; another failure to open it is
        // reported, so that zeros are not mistaken for what was saved.
        if (errno != ENOENT) {
            return false;
        }
        std::memset(Settings, 0, sizeof *Settings);
        return true;
    }
    TKsUpdateSettings read{};
    struct stat info {};
    // The record is stored as raw bytes without a version or header, so its exact size is the one
    // check of the format. Reading goes into a local copy, which keeps the caller's record
    // untouched when a read fails halfway.
    bool ok = ::fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == sizeof read;
    size_t got = 0;
    while (ok && got < sizeof read) {
        const ssize_t done = ::read(file, reinterpret_cast<char*>(&read) + got, sizeof read - got);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        ok = done > 0;
        got += ok ? static_cast<size_t>(done) : 0;
    }
    ::close(file);
    if (ok) {
        *Settings = read;
    }
    return ok;
}

extern "C" bool ksbSaveUpdateSettings(const TKsUpdateSettings* Settings)
{
    const std::string fileName = SettingsFileName();
    if (Settings == nullptr || fileName.empty() || !MakePrivateFolder(StoreFolder())) {
        return false;
    }
    // A new file renamed over the old one: a failure on the way leaves the old one whole.
    std::string temporary = fileName + ".XXXXXX";
    // The temporary file lies in the same folder because rename works only within one file system.
    // mkstemp replaces the XXXXXX in the text, so temporary holds the real name afterwards.
    const int file = ::mkstemp(temporary.data());
    if (file < 0) {
        return false;
    }
    bool ok = ::fchmod(file, 0600) == 0;
    size_t written = 0;
    while (ok && written < sizeof *Settings) {
        const ssize_t done =
            ::write(file, reinterpret_cast<const char*>(Settings) + written, sizeof *Settings - written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        ok = done > 0;
        written += ok ? static_cast<size_t>(done) : 0;
    }
    // The sync comes before the rename, so the new name does not appear before its data is written
    // out. Calling fsync and close ahead of "&& ok" runs them even after a failed write, so the
    // handle is not leaked.
    ok = ::fsync(file) == 0 && ok;
    ok = ::close(file) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), fileName.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
    }
    return ok;
}

extern "C" uint64_t ksbOfferedSize(const char* Url)
{
    if (Url == nullptr) {
        return 0;
    }
    const std::lock_guard<std::mutex> guard(DigestsLock);
    const auto found = OfferedSizes.find(Url);
    return found == OfferedSizes.end() ? 0 : found->second;
}

extern "C" bool ksbVerifyDownload(const char* Url, const char* FileName)
{
    if (Url == nullptr || FileName == nullptr) {
        return false;
    }
    std::string expected;
    {
        const std::lock_guard<std::mutex> guard(DigestsLock);
        const auto found = OfferedDigests.find(Url);
        if (found == OfferedDigests.end()) {
            return false;
        }
        // The digest is copied out so that the lock is free again before the file, which may be
        // large, is hashed.
        expected = found->second;
    }
    // The test for an empty text is essential: FileSha256 gives "" for an unreadable file, which
    // would otherwise equal the "" kept for an offer without a valid digest. Both sides are in
    // lower case, so a plain comparison will do.
    return !expected.empty() && FileSha256(FileName) == expected;
}
