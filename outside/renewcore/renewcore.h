#pragma once
// Stand-in for the maker's update library that the updater calls: which newer releases are on
// offer, the update settings, and whether a downloaded installer is the one offered.
//
// Its files live in the profile store's folder, ${XDG_CONFIG_HOME:-$HOME/.config}/vault/:
//   renewcore.ini       [Updates] Feed: where the offers are published, a file path (absolute,
//                       or relative to this folder) or an https address (http only from
//                       127.0.0.1, a local mirror)
//   renewcore.settings  the 129 bytes of the update settings record as last saved (mode 0600)
//
// The feed is an ini file. Each offer kind is a section of its own: [SameLineBeta],
// [SameLineStable], [NewLineBeta], [NewLineStable], with the keys
//   Url          the installer's download address (at most 127 characters are offered)
//   Description  the release's description; "\n" in it stands for a line break, "\\" for a
//                backslash
//   SHA256       the SHA-256 of the installer, 64 hexadecimal digits; an offer without it
//                (or with anything else) can be shown but never verified
//   Size         the installer's size in bytes (optional): the download's whole time is
//                bounded after it (see ksbOfferedSize)
// A feed that offers nothing holds the section [Feed] alone. A feed that holds neither [Feed]
// nor an offer section (an error page, an emptied file) is not a feed: the check fails.
//
// Beta offers are returned only when the settings' DownloadBetas byte is set or the installed
// package is a beta (the profile store's package version).
//
// Calls are for one thread at a time, but the digests kept for ksbVerifyDownload are guarded
// by a mutex of their own.

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

// One offer, filled by ksbCheckForUpdates.
struct TKsUpdateOffer {
    uint8_t Offered; // 0: no offer in this record; anything else: an offer
    uint8_t Reserved[29];
    char DownloadUrl[128]; // the installer's address, NUL-terminated
    char Description[512]; // the release's description, NUL-terminated, CR LF between lines
};
static_assert(sizeof(TKsUpdateOffer) == 670);
static_assert(offsetof(TKsUpdateOffer, Offered) == 0);
static_assert(offsetof(TKsUpdateOffer, DownloadUrl) == 30);
static_assert(offsetof(TKsUpdateOffer, Description) == 158);

// The update settings; the bytes after the first belong to this library and are kept as
// they were saved.
struct TKsUpdateSettings {
    uint8_t DownloadBetas; // 0: no, 1: yes
    uint8_t Reserved[128];
};
static_assert(sizeof(TKsUpdateSettings) == 129);
static_assert(offsetof(TKsUpdateSettings, DownloadBetas) == 0);
static_assert(offsetof(TKsUpdateSettings, Reserved) == 1);

#pragma pack(pop)

extern "C" {
// Reads the feed and fills the four records (each first zeroed), setting Offered in those of
// the kinds on offer. True when the check could be made, also when nothing is on offer; false
// when a pointer is null, no feed is configured, or the feed cannot be read or is not one.
// The digests of the offers made are kept for ksbVerifyDownload (those of an earlier check
// are forgotten).
bool ksbCheckForUpdates(TKsUpdateOffer* SameLineBeta, TKsUpdateOffer* SameLineStable, TKsUpdateOffer* NewLineBeta,
                        TKsUpdateOffer* NewLineStable);

// Fills Settings from renewcore.settings; a missing file gives a record of zeros. False, the
// record untouched, when Settings is null or the file cannot be read or is not 129 bytes.
bool ksbLoadUpdateSettings(TKsUpdateSettings* Settings);

// Replaces renewcore.settings with the 129 bytes at Settings (mode 0600; the folder is made
// with mode 0700 when missing). False when Settings is null or the file cannot be written;
// the earlier file is then unchanged.
bool ksbSaveUpdateSettings(const TKsUpdateSettings* Settings);

// True when the file FileName holds what the last check offered at the address Url: its
// SHA-256 is the feed's for that address. False for an address that no offer of the last
// check gave, an offer without a digest, a file that cannot be read, or null arguments.
bool ksbVerifyDownload(const char* Url, const char* FileName);

// The size in bytes that the last check's offer at the address Url announced; 0 when it
// announced none (or a value that is no decimal size), for an address no offer gave, or null.
uint64_t ksbOfferedSize(const char* Url);
}
