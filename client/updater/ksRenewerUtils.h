#pragma once
// What the updater's windows share: the title, the maker's addresses, the pictures and the
// end of the program.

#include <functional>
#include <string>

class QPixmap;

// The application's title, which message boxes bear.
inline constexpr const char* kApplicationTitle = "Recherche de mises \xE0 jour";
// The maker's web site and its support forum.
inline constexpr const char* kMakerWebSite = "https://www.halvern.example/";
inline constexpr const char* kMakerWebSiteName = "www.halvern.example";
inline constexpr const char* kMakerSupportForum = "https://forum.halvern.example/";

// The caption of every window: the product's package name.
std::string GetApplicationTitle();

// The updater's pictures, drawn at the size asked for.
enum class TRenewerPicture {
    StableOffer, // a release to download
    BetaOffer,   // a release under test
    CannotCheck, // the check could not be made
    NoOffer,     // up to date
    Download,    // fetching the installer
    Install,     // the installer
};
QPixmap RenewerPicture(TRenewerPicture Picture, int Size);

// Ends the program: every event loop of the GUI thread returns and RenewerMain ends. Tests put
// their own ending in place with SetEndApplication (an empty function puts the program's back).
void EndApplication();
void SetEndApplication(std::function<void()> End);
