#pragma once
// The update library's files as the updater's tests lay them out, in the private desktop
// folders of the test (XDG_CONFIG_HOME, XDG_CACHE_HOME), and the fixture of the window tests.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ksDialogs.h"
#include "ksQtTestSupport.h"
#include "renewcore.h"

// One section of a feed.
struct TFeedOffer {
    std::string Section; // "SameLineBeta", ...
    std::string Url;
    std::string Description;
    std::string Sha256; // "" writes no SHA256 key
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

// The recording dialogs, with a look at the windows when each message box opens.
class TWatchedDialogs final : public TKsDialogs {
public:
    TKsRecordingDialogs Recorded;
    // Called before each message box is answered.
    std::function<void(const std::string& Text)> OnMessage;

    TKsMessageAnswer MessageBox(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                const std::string& Caption, const std::string& Text) override;
    bool InputBox(QWidget* Parent, const std::string& Caption, const std::string& Prompt, bool Masked,
                  std::string& Value) override;
    bool OpenFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override;
    bool SaveFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override;
    bool SelectFolder(QWidget* Parent, const std::string& Caption, std::string& Folder) override;
    bool OpenLocalFolder(const std::string& Folder) override;
    bool OpenWebAddress(const std::string& Address) override;
    void SetClipboardText(const std::string& Text) override;
    std::string ClipboardText() override;
};

// The fixture of the updater's window tests: private desktop folders, the watched dialogs in
// place of the desktop's, and the end of the program recorded instead of done.
class TRenewerWindowTest : public TKsQtTest {
protected:
    TRenewerWindowTest();
    void TearDown() override;

    // The message boxes shown so far, as "<kind>: <text>".
    std::vector<std::string> Messages() const;

    TWatchedDialogs Dialogs;
    TKsDialogsScope DialogsScope{Dialogs};
    bool Ended = false;
};
