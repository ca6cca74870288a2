#pragma once
// The storage account dialog: makes a storage account on the server or edits one, and the
// console's routines that turn a folder into the storage access string the account keeps.
//
// The console never stores a plain folder for a location it sets: the folder becomes
// "vsa://p=win-native;fm=bydrivepath;fv=<volume root>;sp=<rest>;s=;sm=df;", which the server
// resolves back to the folder. On this system the volume root of an absolute folder is "/"
// and the rest is the folder without its outer "/" (/data/backups gives fv=/ and
// sp=data/backups); a relative folder has no volume root.

#include <QStringList>

#include <cstdint>
#include <optional>
#include <initializer_list>
#include <string>

#include "ksAccessStrings.h"
#include "ksTypingDialog.h"
#include "linkgate.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class TKsTextEdit;
class TKsFieldNote;
class TKsLinkLabel;

// Flags of BuildDriveAccessString.
inline constexpr int32_t kDriveAccessDiskFree = 1; // sm=df
inline constexpr int32_t kDriveAccessAny = 2;      // sm=a, wins over sm=df

// VolumeRoot := "/" for an absolute Folder, SubPath := the rest without its leading and
// trailing "/". False, both empty, for a relative or empty Folder.
// The home folder of the server that Settings reach, when it runs on this computer (its
// address is a loopback one): VaultHomeFolder. "" for a server elsewhere, whose folders this
// computer cannot know.
std::string LocalServerHome(const TKsConnectionSettings& Settings);

bool SplitDrivePath(const std::string& Folder, std::string& VolumeRoot, std::string& SubPath);
TKsAccessStringKey MakeAccessStringKey(const std::string& Key, const std::string& Value);
TKsAccessStringsKeyArray AccessStringKeysFromArray(std::initializer_list<TKsAccessStringKey> Keys);
// Result := AccessString with Key set (the first key equal in any case gets Value in place,
// else the pair is appended). EKsLocalException naming the key when the pair cannot be kept
// (a ";" in the value); Result is then untouched.
void SetAccessStringValue(const std::string& AccessString, const std::string& Key, const std::string& Value,
                          std::string& Result);
// Result := "vsa://p=win-native;fm=bydrivepath;fv=VolumeRoot;sp=SubPath;s=SValue;" and then sm
// as Flags ask. EKsLocalException, Result untouched, when a value holds ";".
void BuildDriveAccessString(const std::string& VolumeRoot, const std::string& SubPath, const std::string& SValue,
                            std::string& Result, int32_t Flags);

// The folder of Account as people see it, whole: the folder its access string names, read as
// the server reads it (ResolveAccountPath), so that a folder longer than the record's
// DisplayLocation is not cut, and a location just saved shows as saved; the server's
// DisplayLocation when the access string names no folder the console can read.
std::string AccountFolderText(const TKsStorageAccountStruct& Account);
// An account as the group and backup dialogs list it: "<name> (<folder>)", the name alone when
// it has no folder to show.
std::string AccountEntryText(const TKsStorageAccountStruct& Account);
// The account AccountID as the server has it now, for a dialog whose list lacks it (another
// console made it since the list was read), read as RunSessionRequest reads; when it cannot be,
// a record with that id alone, named "Compte de stockage #<id> (non lu)", and no box: the
// dialog still shows, and keeps, the account its record holds.
TKsStorageAccountStruct ReadListedAccount(TKsConnectionSettings& Settings, int64_t& Session, int64_t AccountID);
// "" when the access string Location built for Folder fits the account record's Path, else
// the refusal that says the longest folder that does (a cut access string would name another
// folder and lose its options).
std::string StorageLocationLengthProblem(const std::string& Folder, const std::string& Location);

// What the occupation page shows of a volume's sizes.
struct TKsStorageOccupation {
    bool Available = false; // false: the not-available panel
    int Percent = 0;        // used share, rounded to the nearest (ties to even)
    bool FewSpace = false;  // below 1 GiB free or at most 10 % free
};
TKsStorageOccupation StorageOccupation(int64_t TotalSize, int64_t FreeSpace);

class TStorageAccountForm : public TKsTypingDialog {
    Q_OBJECT
public:
    // Account: nullptr for a new account.
    TStorageAccountForm(const TKsConnectionSettings& Settings, const TKsStorageAccountStruct* Account, int64_t Session,
                        QWidget* Parent = nullptr);

    // Shows the new-account dialog modally; true when the account was saved.
    static bool ExecuteNew(const TKsConnectionSettings& Settings, int64_t Session);
    // Shows the edit dialog modally; when saved, true and Account holds what was sent with
    // the server's id.
    static bool ExecuteEdit(const TKsConnectionSettings& Settings, TKsStorageAccountStruct& Account, int64_t Session);

    bool Saved() const { return FSaved != 0; }
    const TKsStorageAccountStruct& Account() const { return FAccount; }
    // The access string that a save sends as Path.
    const std::string& Location() const { return FLocation; }

    QTabWidget* pcStorage;
    QWidget* tsGeneral;
    QWidget* tsStorageOccupation;
    QWidget* tsAdvanced;
    TKsLinkLabel* lblNameHint;
    TKsTextEdit* lbeStorageAccountName;
    TKsFieldNote* lblNameNote;
    TKsLinkLabel* lblPathHint;
    TKsTextEdit* lbeStorageAccountPath;
    TKsFieldNote* lblPathNote;
    QPushButton* btnBrowse;
    QPushButton* btnManuelAdd;
    QFrame* pnStorageOccupationNotAvailable;
    QFrame* pnStorageOccupationAvailable;
    QLabel* lblTotalSize;
    QLabel* lblSizeLeft;
    QProgressBar* pbOccupation;
    TKsLinkLabel* lblWarnFewDiskSpace;
    QLabel* lblVSAAccessPathLabel;
    QPlainTextEdit* mmVSAPath;
    QLabel* lblObjectID;
    QPushButton* btnValidate;
    QPushButton* btnCancel;

protected:
    void showEvent(QShowEvent* Event) override;
    bool HasTyping() const override;

private:
    QWidget* MakeGeneralPage();
    QWidget* MakeOccupationPage();
    QWidget* MakeAdvancedPage();
    void ShowAccount();
    void FormShow();
    void btnValidateClick();
    void btnCancelClick();
    void btnBrowseClick();
    void btnManuelAddClick();
    // Builds the location of PendingFolder; on a folder that cannot be kept the error is
    // shown and the location stays as it was.
    void BuildLocation();
    bool SaveAccount();

    std::string FPendingFolder;
    bool FEditing = false;
    TKsStorageAccountStruct FAccount{};
    int64_t FSession = -1;
    TKsConnectionSettings FSettings{};
    uint8_t FSaved = 0;
    // What the fields held once shown (TypedState), to tell whether anything was typed since.
    QStringList FShown;
    std::string FLocation;
    // The folder chosen in this dialog for the location, "" while none was (an edited
    // account keeps the location it had).
    std::string FFolder;
    // Why the folder chosen last was refused as too long for the record, "" when it was not.
    std::string FLongFolder;
    // The new account whose creation's wait was given up (the server may still make it), while
    // FNewAbandoned: the next save looks for it first and changes it rather than make a second.
    bool FNewAbandoned = false;
    // What the last save of the account edited sent when its wait was given up: the server may
    // store it still.
    std::optional<TKsStorageAccountStruct> FGivenUp;
    TKsStorageAccountStruct FAbandonedNew{};
    // Looks for FAbandonedNew on the server: found, the dialog edits it from now on. False,
    // with the failure said, when the accounts could not be read.
    bool AdoptAbandonedNew();
};
