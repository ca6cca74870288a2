#pragma once
// Records of the console tests.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <QTimer>

#include "ksDialogs.h"
#include "linkgate.h"

class QDialog;
class TSplashForm;

inline TKsUserStruct MakeUser(int64_t UserID, const std::string& UserName, const std::string& GroupDomain)
{
    TKsUserStruct user{};
    user.UserID = UserID;
    std::strncpy(user.UserName, UserName.c_str(), sizeof(user.UserName) - 1);
    std::strncpy(user.GroupDomain, GroupDomain.c_str(), sizeof(user.GroupDomain) - 1);
    return user;
}

// Settings that reach nothing: 127.0.0.1 on a port that was free a moment ago.
TKsConnectionSettings ClosedPortSettings();
// Whether Text says that the server of ClosedPortSettings could not be reached, and why.
bool SaysServerUnreachable(const std::string& Text);

// A storage account Name over the folder Path (made first), created through the gateway in
// Session; its id, or -1 after a failed expectation.
int64_t KsAddStorageAccount(const TKsConnectionSettings& Settings, int64_t Session, const std::string& Name,
                            const std::string& Path);
// A group Domain with AccountID as its default account and the default user mask 0xE, created
// the same way; its id, or -1 after a failed expectation.
int64_t KsAddGroup(const TKsConnectionSettings& Settings, int64_t Session, const std::string& Domain,
                   int64_t AccountID);
// A user Name of GroupID with Password and Rights (by default 0x1F: no administrator right; 0x3F
// an administrator), created the same way; its id, or -1 after a failed expectation.
int64_t KsAddUser(const TKsConnectionSettings& Settings, int64_t Session, const std::string& Name,
                  const std::string& Password, int64_t GroupID, int32_t Rights = 0x1F);
// Shares BackupID with UserID: every right (backup, restore, clear) when AllRights, else the
// restore alone, linked the same way; the link's id, or -1 after a failed expectation.
int64_t KsShareBackup(const TKsConnectionSettings& Settings, int64_t Session, int64_t UserID, int64_t BackupID,
                      bool AllRights);
// Settings that reach the server listening on Port of 127.0.0.1.
TKsConnectionSettings KsLoopbackSettings(int Port);
// Opens a session of Login with Password through Settings (which the gateway completes) into
// Session; whether the server accepted it.
bool KsOpenSession(TKsConnectionSettings& Settings, const std::string& Login, const std::string& Password,
                   int64_t& Session);
// Whether Login with Password opens a session on the server of Settings; the session, if any,
// is closed and its sockets let go at once.
bool KsLogsIn(const TKsConnectionSettings& Settings, const std::string& Login, const std::string& Password);

// Closes Form, shown and holding unsaved typing, in each way a desktop closes a window (the
// title bar's button, Alt+F4 and WM_DELETE_WINDOW reach it through its window; a program calls
// close): each asks kDiscardChangesText, and No keeps the dialog open with its typing; then Yes
// closes it. Failures are the calling test's.
void ExpectEveryCloseAsks(QDialog& Form, TKsRecordingDialogs& Dialogs);

// Every request goes to Recorded; before the message box that says Question, Before runs: how a
// test acts at the moment a dialog asks, between two requests of one save.
class TKsDialogsBeforeQuestion final : public TKsDialogs {
public:
    TKsDialogsBeforeQuestion(TKsRecordingDialogs& Recorded, std::string Question, std::function<void()> Before)
        : FRecorded(Recorded), FQuestion(std::move(Question)), FBefore(std::move(Before))
    {
    }

    TKsMessageAnswer MessageBox(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                const std::string& Caption, const std::string& Text) override
    {
        if (Text == FQuestion) {
            FBefore();
        }
        return FRecorded.MessageBox(Parent, Kind, Buttons, Caption, Text);
    }
    bool InputBox(QWidget* Parent, const std::string& Caption, const std::string& Prompt, bool Masked,
                  std::string& Value) override
    {
        return FRecorded.InputBox(Parent, Caption, Prompt, Masked, Value);
    }
    bool OpenFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override
    {
        return FRecorded.OpenFile(Parent, Caption, Filter, Path);
    }
    bool SaveFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override
    {
        return FRecorded.SaveFile(Parent, Caption, Filter, Path);
    }
    bool SelectFolder(QWidget* Parent, const std::string& Caption, std::string& Folder) override
    {
        return FRecorded.SelectFolder(Parent, Caption, Folder);
    }
    bool OpenLocalFolder(const std::string& Folder) override { return FRecorded.OpenLocalFolder(Folder); }
    bool OpenWebAddress(const std::string& Address) override { return FRecorded.OpenWebAddress(Address); }
    void SetClipboardText(const std::string& Text) override { FRecorded.SetClipboardText(Text); }
    std::string ClipboardText() override { return FRecorded.ClipboardText(); }

private:
    TKsRecordingDialogs& FRecorded;
    std::string FQuestion;
    std::function<void()> FBefore;
};

// While it lives, watches for a wait window whose "Annuler" may be pressed: the first one, once
// When (when given) holds too, At (when given) is called with it, then its "Annuler" is
// pressed, once. Presses() counts it. When is how a test waits for the stopped server to hold
// the request (TKsVaultrunServer::HoldsUnreadBytes): a wait window is shown before its request
// is written, and on a loaded machine it may not be yet.
class TKsWaitCanceller {
public:
    explicit TKsWaitCanceller(std::function<void(TSplashForm&)> At = {}, std::function<bool()> When = {});

    int Presses() const { return FPresses; }

private:
    QTimer FTimer;
    int FPresses = 0;
};
