#pragma once
// The user dialog: makes a backup user on the server or edits one (login, full
// name, group, password, rights); for an existing user it also shows what the
// user occupies on the server and a chart of the user's own operations. The
// password travels as the digest a login with it sends; a user read from the
// server has no digest, and sent back without one the server keeps the stored
// one.

#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ksDialogs.h"
#include "ksRecordMerge.h"
#include "ksTypingDialog.h"
#include "liblinkgateintf.h"

class QCheckBox;
class QChartView;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabWidget;
class TKsFieldNote;
class TKsTextEdit;
class TKsLinkLabel;

// The login proposed for a full name (a server text, Latin-1 or UTF-8), as UTF-8: trimmed;
// without a blank the whole text, else its first character and every non-blank character
// after the first blank; ASCII letters lowered.
std::string MakeLoginFromFullName(const std::string& Name);
// The characters that may be typed into the login field (backspace included): those the
// proposal from a full name may hold.
bool IsLoginKeyAccepted(char32_t Key);

// The rights word of the seven boxes: bits 0 and 1 always, 2 to 5 for the four
// permissions when checked, 7 to 9 for the three refusals when their box is NOT
// checked; no other bit.
struct TKsUserRightBoxes {
    bool CanCreateBackup = true;
    bool CanModifyBackup = true;
    bool CanRemoveBackup = true;
    bool AdminRights = false;
    bool DefaultCanBackup = true;
    bool DefaultCanClear = true;
    bool DefaultCanRestore = true;

    bool operator==(const TKsUserRightBoxes&) const = default;
};
uint32_t BuildUserRights(const TKsUserRightBoxes& Boxes);
TKsUserRightBoxes UserRightBoxes(uint32_t Rights);

// The fields the user dialog shows and a save sends (MergeChangedFields), by their labels: the
// full name, the login, the group (its id and domain go together) and each of the seven rights'
// boxes on its own, by its caption, so that two consoles that changed different boxes do not
// conflict, and a bit the dialog does not show never counts as a change.
const std::vector<TKsMergedField<TKsUserStruct>>& UserFields();

// The digest text of Password that the server keeps and a login sends (at most
// 127 characters kept of the profile store's text).
std::string UserPasswordDigest(const std::string& Password);

// What a user's backups occupy on the server.
struct TKsUserOccupation {
    int64_t Backups = 0;
    int64_t Files = 0;
    int64_t Versions = 0;
    int64_t Total = 0;
    int64_t Stored = 0;
};
// Whether Links let UserID back up into their backup: the backup is his own, not one another
// user shares with him to restore from.
bool IsBackupWriter(const TKsUsersBackupsAssociations& Links, int64_t UserID);
// Adds one backup's complete and partial counters to Occupation.
void AddBackupOccupation(TKsUserOccupation& Occupation, const TKsBackupExStruct& Extended);
// The line of the backups shared with a user apart from his own.
std::string SharedOccupationText(const TKsUserOccupation& Shared);

// Whether User can administer the server (enabled, with the administrator right).
bool CanAdministerServer(const TKsUserStruct& User);
// Whether the user UserID is the one user of Users who can administer the server: the server
// refuses his deletion and a change that takes that from him, since nobody could administer
// it afterwards (only a reset of the catalog would).
bool IsLastAdministrator(const TKsUserStructs& Users, int64_t UserID);
// What the console says, before asking anything, to a deletion of the last administrator and
// to a save that takes the administrator right from him.
inline constexpr char kLastAdministratorDeleteText[] =
    "Impossible de supprimer l'utilisateur \"%s\" : c'est le dernier administrateur du serveur de sauvegarde, "
    "et sans lui plus personne ne pourrait l'administrer.\r\nDonnez d'abord le droit d'administration \xE0 un "
    "autre utilisateur.";
inline constexpr char kLastAdministratorRightText[] =
    "Cet utilisateur est le dernier administrateur du serveur de sauvegarde : sans ce droit, plus personne ne "
    "pourrait l'administrer. Donnez d'abord le droit d'administration \xE0 un autre utilisateur.";

inline constexpr char kConfirmPasswordPrompt[] = "Confirmez le nouveau mot de passe: ";
inline constexpr char kPasswordMismatchText[] = "Le mot de passe et sa confirmation ne sont pas identiques.";

class TUserForm : public TKsTypingDialog {
    Q_OBJECT
public:
    // User: nullptr for a new user. Editing reads the user's backups and their
    // extended records (the occupation) through linkgate.
    TUserForm(const TKsConnectionSettings& Settings, const TKsGroupStructs& Groups, const TKsUserStruct* User,
              const TKsActionsHistoryStructs& History, int64_t Session, QWidget* Parent = nullptr);

    // Reads the server's groups first (those another console made since the tree's last load
    // among them): none, or a failed read, the error and false. Otherwise the new-user dialog
    // over them, modal, with the group GroupID selected (the first one when no group has it);
    // true when the user was saved.
    static bool ExecuteNew(const TKsConnectionSettings& Settings, int64_t Session, int64_t GroupID = -1);
    // The edit dialog, modal; when saved, true and User holds what was sent with
    // the server's id.
    // The groups are read from the server as it opens; Groups, the tree's, stand in when they
    // cannot be. Gone, when given, is set to whether the server no longer has the user (the
    // read as it opens, or the save, was refused so): the tree then drops him.
    static bool ExecuteEdit(const TKsConnectionSettings& Settings, TKsUserStruct& User, const TKsGroupStructs& Groups,
                            const TKsActionsHistoryStructs& History, int64_t Session, bool* Gone = nullptr);

    bool Saved() const { return FSaved != 0; }
    const TKsUserStruct& User() const { return FUser; }
    bool AutoLogin() const { return FAutoLogin; }
    const std::string& NewPassword() const { return FNewPassword; }

    // The password input box, prefilled with the password typed before, then a second one
    // to type it again; true on OK when both agree (a mismatch is said and keeps the password
    // typed before).
    bool AskNewPassword();
    // Selects the group GroupID in the list; false, the selection as it was, when no group has it.
    bool SelectGroup(int64_t GroupID);
    void RefreshChart();

    QTabWidget* pgUsers;
    QWidget* tsGeneral;
    QWidget* tsStats;
    QWidget* tsRights;
    QWidget* tsPassword;
    QWidget* tsBrowseBackups;
    QWidget* tsAdvanced;
    TKsTextEdit* lbeFullName;
    TKsTextEdit* lbeUserName;
    TKsFieldNote* lblFullNameNote;
    TKsFieldNote* lblUserNameNote;
    // A new user's password and its confirmation; hidden when editing (the password page
    // sets a new one).
    QWidget* pnNewPassword;
    TKsTextEdit* lbeNewPassword;
    TKsTextEdit* lbeNewPasswordConfirm;
    TKsFieldNote* lblNewPasswordNote;
    QLabel* lblGroupExt;
    QComboBox* cmbParentGroup;
    QGroupBox* gbServerOccupation;
    QLabel* lblVersionsCount;
    QLabel* lblFileCount;
    QLabel* lblSize;
    QLabel* lblSharedSize;
    QComboBox* cmbStatsViewMode;
    QChartView* ServerStatsChart;
    QCheckBox* cbCanCreateBackup;
    QCheckBox* cbCanModifyBackup;
    QCheckBox* cbCanRemoveBackup;
    QCheckBox* cbAdminRights;
    QCheckBox* cbDefaultCanBackup;
    QCheckBox* cbDefaultCanClear;
    QCheckBox* cbDefaultCanRestore;
    QPushButton* btnAttribNewPassword;
    QPushButton* btnExploreBackups;
    QLabel* lblObjectID;
    QPushButton* btnValidate;
    QPushButton* btnCancel;

protected:
    void showEvent(QShowEvent* Event) override;
    bool HasTyping() const override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    QWidget* MakeGeneralPage();
    QWidget* MakeStatsPage();
    QWidget* MakeRightsPage();
    QWidget* MakePasswordPage();
    QWidget* MakeBrowsePage();
    QWidget* MakeAdvancedPage();
    void ShowUser();
    // Adds the user's stored group to the groups shown when they do not hold it (another
    // console moved him into a group made since they were read): read from the server, else
    // named by the domain his record holds. His group is shown whatever the list holds, and
    // kept unless the administrator chooses another.
    void KeepStoredGroup();
    void ShowOccupation();
    void ShowRights(uint32_t Rights);
    TKsUserRightBoxes CheckedRights() const;
    const TKsGroupStruct* SelectedGroup() const;
    void FormShow();
    void btnValidateClick();
    void btnCancelClick();
    void cmbParentGroupChange();
    // False when the key is dropped.
    bool lbeUserNameKeyPress(char32_t Key);
    void lbeFullNameChange();
    void btnAttribNewPasswordClick();
    bool Ask(TKsMessageKind Kind, TKsMessageButtons Buttons, const char* Text, TKsMessageAnswer Yes);
    bool Refuse(const std::string& Text);
    // The save of OK, in this order: the checks (a group chosen, TakeTypedPassword,
    // CheckLoginUnique, CheckAdministratorKept), the questions (ConfirmUserChanges), then
    // SendUser of ChangedUser. True when the server stored the user; false when a step refused
    // (said) or the administrator stopped it, the dialog then kept as it is.
    bool SaveUser();
    // A new user's password and its confirmation agree (a mismatch is said at the field), and
    // the password typed, if any, is the one to send; an edit sets it on the password page.
    bool TakeTypedPassword();
    // Login is no other member's of Group, in any case: the members are read (unread, nothing
    // is saved: said), and a name taken is refused.
    bool CheckLoginUnique(const TKsGroupStruct& Group, const std::string& Login);
    // An edit that takes the administrator right from the one user who has it is refused before
    // anything is sent (a list of users that cannot be read lets it go to the server, which
    // refuses it all the same).
    bool CheckAdministratorKept();
    // The questions: "root" of the administrators' group without the administrator right, a
    // user moved to another group, and a new user without a password, who then types one
    // (AskNewPassword; none is refused). False when the administrator stops the save.
    bool ConfirmUserChanges(const TKsGroupStruct& Group, const std::string& Login);
    // FUser with what this dialog holds: of an edit only the fields it changed, so that
    // RereadAndMerge keeps what another console changed; the whole record of a new user.
    TKsUserStruct ChangedUser(const TKsGroupStruct& Group, const std::string& Login) const;
    // Sends Mine, read again and merged when editing (RereadAndMerge: a user deleted meanwhile
    // is said as such), with the digest of the new password if there is one; then FUser holds
    // what was sent with the server's id. False when the server refused (said) or the
    // administrator kept the other console's values.
    bool SendUser(const TKsUserStruct& Mine);

    TKsActionsHistoryStructs FHistory;
    bool FAutoLogin = false;
    std::string FNewPassword;
    TKsGroupStructs FGroups;
    // The server no longer has the user edited: a save was refused so.
    bool FGone = false;
    // What the last save sent when its wait was given up: the server may store it still.
    std::optional<TKsUserStruct> FGivenUp;
    bool FEditing = false;
    TKsUserStruct FUser{};
    int64_t FSession = -1;
    TKsConnectionSettings FSettings{};
    uint8_t FSaved = 0;
    // The fields and the new password as shown first: Escape asks before it throws away
    // anything typed since.
    QStringList FShown;
    std::string FShownPassword;
};
