#pragma once
// The update library's files as the updater's tests lay them out, in the private desktop
// folders of the test (XDG_CONFIG_HOME, XDG_CACHE_HOME).

#include <string>
#include <vector>

#include "renewcore.h"

// One section of a feed.
struct TFeedOffer {
    std::string Section; // "SameLineBeta", ...
    std::string Url;
    std::string Description;
    std::string Sha256;  // "" writes no SHA256 key
};

// The feed's text: [Feed], then the offers.
std::string FeedText(const std::vector<TFeedOffer>& Offers);

// The profile store's folder (made when missing).
std::string StoreFolder();
// renewcore.ini naming Location as the feed.
void ConfigureFeed(const std::string& Location);
// Writes Text as the feed file feed.ini of the store's folder and configures it.
void PublishFeed(const std::string& Text);
// package.ini saying whether a beta is installed.
void InstallPackage(bool Beta);
// The settings file as the library keeps it.
std::string SettingsFileName();

// The SHA-256 of Bytes as 64 lower-case hexadecimal digits.
std::string Sha256Text(const std::string& Bytes);

// The text of a record's NUL-terminated field.
template <size_t N>
std::string FieldText(const char (&Field)[N])
{
    return std::string(Field, strnlen(Field, N));
}
