/*
 * Writes the files the update library reads, and supplies the dialogs and fixture of the window
 * tests. The file helpers get their paths through StoreFolder, so the folder exists before
 * anything is written. The watched dialogs pass each call on to a recorder, from which the
 * fixture's Messages later picks the message boxes.
 */
#include "ksRenewerTestSupport.h"

#include <openssl/evp.h>

#include <sys/stat.h>

#include <cstdio>

#include "ksDesktopFolders.h"
#include "ksRenewerUtils.h"
#include "ksTempFolder.h"

std::string FeedText(const std::vector<TFeedOffer>& Offers)
{
    std::string text = "[Feed]\r\n";
    for (const TFeedOffer& offer : Offers) {
        // Values are written as they are, so a line break in a description has to be given as the
        // two characters \n; a real one would start a new line of the feed.
        text += "[" + offer.Section + "]\r\nUrl=" + offer.Url + "\r\nDescription=" + offer.Description + "\r\n";
        if (!offer.Sha256.empty()) {
            text += "SHA256=" + offer.Sha256 + "\r\n";
        }
    }
    return text;
}

std::string StoreFolder()
{
    std::string folder = UserConfigFolder() + "/vault";
    MakePrivateFolder(folder);
    return folder;
}

void ConfigureFeed(const std::string& Location)
{
    WriteTextFile(StoreFolder() + "/renewcore.ini", "[Updates]\r\nFeed=" + Location + "\r\n");
}

void PublishFeed(const std::string& Text)
{
    WriteTextFile(StoreFolder() + "/feed.ini", Text);
    // A bare file name, for the feed lying in the same folder as renewcore.ini.
    ConfigureFeed("feed.ini");
}

void InstallPackage(bool Beta)
{
    WriteTextFile(StoreFolder() + "/package.ini", std::string("[Package]\r\nBeta=") + (Beta ? "1" : "0") + "\r\n");
}

std::string SettingsFileName()
{
    return StoreFolder() + "/renewcore.settings";
}

std::string Sha256Text(const std::string& Bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 fills 32 bytes of the larger buffer and sets length to 32, which gives 64 digits.
    EVP_Digest(Bytes.data(), Bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits with a leading zero, so byte 10 becomes "0a"; pair has room for them and the
        // terminator.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

TKsMessageAnswer TWatchedDialogs::MessageBox(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                             const std::string& Caption, const std::string& Text)
{
    // Calling an empty std::function would throw. The hook runs before the box is recorded, so
    // Messages() does not contain it yet.
    if (OnMessage) {
        OnMessage(Text);
    }
    return Recorded.MessageBox(Parent, Kind, Buttons, Caption, Text);
}

bool TWatchedDialogs::InputBox(QWidget* Parent, const std::string& Caption, const std::string& Prompt, bool Masked,
                               std::string& Value)
{
    return Recorded.InputBox(Parent, Caption, Prompt, Masked, Value);
}

bool TWatchedDialogs::OpenFile(QWidget* Parent, const std::string& Caption, const std::string& Filter,
                               std::string& Path)
{
    return Recorded.OpenFile(Parent, Caption, Filter, Path);
}

bool TWatchedDialogs::SaveFile(QWidget* Parent, const std::string& Caption, const std::string& Filter,
                               std::string& Path)
{
    return Recorded.SaveFile(Parent, Caption, Filter, Path);
}

bool TWatchedDialogs::SelectFolder(QWidget* Parent, const std::string& Caption, std::string& Folder)
{
    return Recorded.SelectFolder(Parent, Caption, Folder);
}

bool TWatchedDialogs::OpenLocalFolder(const std::string& Folder)
{
    return Recorded.OpenLocalFolder(Folder);
}

bool TWatchedDialogs::OpenWebAddress(const std::string& Address)
{
    return Recorded.OpenWebAddress(Address);
}

void TWatchedDialogs::SetClipboardText(const std::string& Text)
{
    Recorded.SetClipboardText(Text);
}

std::string TWatchedDialogs::ClipboardText()
{
    return Recorded.ClipboardText();
}

TRenewerWindowTest::TRenewerWindowTest()
{
    // The hook holds this fixture's address, so TearDown has to remove it before the fixture is
    // destroyed.
    SetEndApplication([this] { Ended = true; });
}

void TRenewerWindowTest::TearDown()
{
    SetEndApplication({});
    TKsQtTest::TearDown();
}

std::vector<std::string> TRenewerWindowTest::Messages() const
{
    std::vector<std::string> messages;
    for (const TKsDialogCall& call : Dialogs.Recorded.Calls()) {
        // Other recorded requests, such as opening a web address, are left out; the boxes keep
        // their order.
        if (call.Request == TKsDialogRequest::MessageBox) {
            messages.push_back(std::string(MessageKindName(call.Kind)) + ": " + call.Text);
        }
    }
    return messages;
}
