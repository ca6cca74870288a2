#pragma once
// The backup properties dialog: the state of one backup of the server, its stored files as a
// tree, its storage folder and account, and the users linked to it with their rights. The
// console may change the account and the linked users (sent on OK), delete or detach the
// backup (sent at once), and ask the server to check the backup's storage.
//
// Saving sends the deletions of links before the new or changed links, so that a user removed
// and added again in one visit stays linked. The first request refused ends the save with a
// box naming what was not saved, and the dialog stays open; what went through is no longer
// pending, so that OK again sends only the rest. Links that could not be read are said and
// cannot be changed: an empty list is never taken for a backup without users. Likewise users
// not read show their ids, and a file tree not read whole is said and not shown.

#include <QColor>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ksConsoleUtils.h"
#include "ksSessionGuard.h"
#include "ksStringsToVirtualTree.h"
#include "ksTreeModel.h"
#include "ksTypingDialog.h"
#include "liblinkgateintf.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTreeView;
class TKsLinkLabel;

// One row of the linked users.
struct TKsUserBackupAssociationWrapper {
    std::string Login; // user@group, or the user alone; empty for a user the server did not list
    int64_t ID = -1;   // the association, -1 until stored
    int64_t UserID = -1;
    int64_t BackupID = -1;
    uint8_t CanBackup = 0;
    uint8_t CanClear = 0;
    uint8_t CanRestore = 0;
    uint8_t Modified = 0; // added or changed in this dialog
};

// The state line of a backup whose runs are whole but whose last restore is not.
inline constexpr char kRestoreFailedStateText[] =
    "Sauvegarde OK, mais la derni\xE8re restauration n'a pas abouti.";

// The state line of a backup and its colour.
struct TKsBackupStateText {
    std::string Text;
    QColor Color;
};
// The state as the last run left it (BackupState, validated as IsBackupValidated finds with
// History's record of the backup's last run when it holds one, else the server's flag). An
// empty backup whose every operation History holds (nullptr: not read) without a run was never
// run, and says so; a validated one whose last restore in History did not end whole says that
// too (kRestoreFailedStateText).
TKsBackupStateText BackupStateText(const TKsBackupStruct& Backup, const TKsActionsHistoryStructs* History = nullptr);
// "%d racine(s), %d fichier(s), %d version(s), %s (%s stockés)", counts of complete and
// partial files summed.
std::string BackupSummaryText(size_t RootCount, const TKsBackupExStruct& Extended);
// "Compression: %d %%" of the summed sizes, rounded to the nearest (ties to even); empty when
// nothing is stored.
std::string BackupCompressionText(const TKsBackupExStruct& Extended);

// The box of a backup asked for by its id that the server no longer has (with the id).
inline constexpr char kBackupGoneText[] =
    "La sauvegarde #%d n'existe plus : elle a \xE9t\xE9 supprim\xE9\x65 du serveur.";

// The question before a backup is moved to another storage account (the names of the account it
// leaves and of the one it goes to): the files it stored stay where they are.
inline constexpr char kAccountChangeText[] =
    "Les fichiers d\xE9j\xE0 sauvegard\xE9s restent dans le compte de stockage \"%s\" : ils ne sont pas "
    "d\xE9plac\xE9s. Dans le compte \"%s\", la sauvegarde ne les trouvera pas, et ses ex\xE9\x63utions et "
    "restaurations \xE9\x63houeront tant qu'ils n'y auront pas \xE9t\xE9 d\xE9plac\xE9s.\r\n\r\nChanger "
    "le compte de stockage de la sauvegarde ?";

// What the wait window of the dialog's save says while it waits on the server.
inline constexpr char kBackupSaveWaitText[] = "Enregistrement de la sauvegarde sur le serveur...";

class TBackupForm : public TKsTypingDialog {
    Q_OBJECT
public:
    using TUsersModel = TKsTreeModel<TKsUserBackupAssociationWrapper>;
    using TFilesModel = TKsTreeModel<const TKsPathTreeNode*>;

    // Reads the backup's lists from the server (users of every group, roots, linked users), and
    // the backup's storage account when Accounts lacks it (ReadListedAccount).
    TBackupForm(QWidget* Owner, const TKsBackupExStruct& Extended, const TKsBackupStruct& Backup,
                const TKsStorageAccountStructs& Accounts, int64_t Session, const TKsConnectionSettings& Settings);

    // Reads BackupID (and its figures as UserID sees them) and shows the dialog modally; true
    // when something was sent that the caller's view must reload for (a link, a deletion, a
    // detachment). An error box and false when the backup cannot be read. The storage accounts
    // are read from the server as it opens; Accounts, the tree's, stand in when they cannot be.
    static bool ExecuteEdit(const TKsConnectionSettings& Settings, const TKsStorageAccountStructs& Accounts,
                            int64_t BackupID, int64_t UserID, int64_t Session);

    bool Changed() const { return FChanged != 0; }
    // The operations that tell how the backup's last run ended, as read before the dialog shows
    // (of an empty backup, all of them); not set when they could not be read.
    void SetRuns(TKsActionsHistoryStructs Runs) { FRuns = std::move(Runs); }
    const TKsBackupStruct& Backup() const { return FBackup; }
    TUsersModel& UsersModel() { return FUsersModel; }
    TFilesModel& FilesModel() { return FFilesModel; }

    // The multiple-backup check: true when at most one user would hold the backup right with
    // CanBackup proposed for the association AssocID (-1: a row not yet stored, whose own
    // right is not set), or when the administrator accepts more.
    bool ConfirmBackupRights(bool CanBackup, int64_t AssocID);
    void AddAssociationNode(const TKsUserBackupAssociationStruct& Association, uint8_t Modified);
    // The associations of the rows (only the modified ones when OnlyModified).
    std::vector<TKsUserBackupAssociationStruct> CollectAssociations(bool OnlyModified) const;
    // The loaded associations that no row carries any more, in load order.
    std::vector<TKsUserBackupAssociationStruct> CollectDeletedAssociations() const;

    QTabWidget* pcMain;
    QWidget* tsGlobal;
    QWidget* tsUserAttribs;
    QWidget* tsBrowseContent;
    QWidget* tsStorage;
    QWidget* tsAdvanced;
    QLabel* lblBackupStatut;
    QLabel* lblLastBackupDate;
    QLabel* lblLastBackupDateExact;
    QLabel* lblSummarry;
    QLabel* lblSummarry2;
    QPushButton* btnShowFilesForBackup;
    QTreeView* DirTree;
    QPushButton* btnTest;
    TKsLinkLabel* lblUsersHint;
    QTreeView* UsersLinked;
    QPushButton* btnAddUserLinked;
    QPushButton* btnDeleteUserLinked;
    QLabel* lblStorageLocation;
    QComboBox* cmbAccounts;
    QLabel* lblServerIdentifierValue;
    QPushButton* btnDetach;
    QPushButton* btnDelete;
    QPushButton* btnOK;
    QPushButton* btnCancel;

    // The handlers, public so that tests and the screenshots drive them as a click would.
    void btnOKClick();
    // Sends what the dialog changed; false, with the reason said, when anything of it was not saved.
    bool SaveBackup();
    void btnCancelClick();
    void btnDeleteClick();
    void btnDetachClick();
    void btnTestClick();
    void btnShowFilesForBackupClick();
    void lblStorageLocationClick();
    void btnAddUserLinkedClick();
    void btnDeleteUserLinkedClick();
    void UsersLinkedDblClick();

protected:
    void showEvent(QShowEvent* Event) override;
    bool HasTyping() const override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    QWidget* MakeGlobalPage();
    QWidget* MakeUsersPage();
    QWidget* MakeStoragePage();
    QWidget* MakeAdvancedPage();
    void FormShow();
    void LoadAssociations();
    // Keeps the first failed load of the dialog, said once it shows.
    void NoteLoadFailure(const TKsRequestOutcome& Outcome);
    // user@group of a user of FAllUsers, empty for a user the server did not list.
    std::string UserLoginText(int64_t UserID) const;
    // Sends the account change, the deletions and the changed links, in this order, up to the
    // first failure; "" when all went through, else what was not saved and why.
    std::string SaveChanges();
    // Before the changed rights of links read at the opening are sent: the links as the server
    // has them now, each right this dialog did not change taken from there, and a right
    // changed here and elsewhere asked about. "" to go on; else why nothing more is sent
    // (Send, which runs one request, said No or failed).
    std::string MergeOthersRights(const std::function<bool(const std::function<uint32_t()>&)>& Send);
    void LoadFileTree();
    std::string UsersLinkedGetText(const TUsersModel::TNode& Node, int Column) const;
    void UsersLinkedResize();
    std::vector<TUsersModel::TNode*> SelectedUserNodes() const;
    bool ShowError(const std::string& Text);
    // True when the account chosen is the backup's own, or when the administrator accepts the
    // move (kAccountChangeText).
    bool ConfirmAccountChange();
    // Deletes (true) or detaches the backup behind the wait window: what the server answered.
    TKsRequestOutcome RemoveBackup(bool Delete);

    int64_t FSession = -1;
    TKsStorageAccountStructs FAccounts;
    TKsUsersBackupsAssociations FLoadedAssociations; // as stored: deleted or added ones follow the saves
    bool FAssociationsKnown = true;
    bool FRootsKnown = true; // else the summary and the file tree are not offered
    bool FUsersKnown = true; // else no user can be added
    TKsRequestOutcome FLoadFailure;
    TKsUserStructs FAllUsers;
    TKsConnectionSettings FSettings{};
    TKsBackupExStruct FExtended{};
    std::optional<TKsActionsHistoryStructs> FRuns;
    TKsRootsOfBackupStructs FRoots;
    TKsBackupStruct FBackup{};
    uint8_t FChanged = 0;
    // A store of this dialog was given up (its wait), and may still land: what a later save
    // that sends nothing says.
    bool FSaveGivenUp = false;
    // What the last store of the backup's record sent when its wait was given up.
    std::optional<TKsBackupStruct> FGivenUp;

    TUsersModel FUsersModel;
    TKsPathTree FPathTree;
    TFilesModel FFilesModel;
    bool FShown = false;
    // What the fields held once shown (TypedState), for Escape to tell whether anything changed.
    QStringList FShownState;
};
