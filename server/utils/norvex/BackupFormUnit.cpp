/*
 * Shows one backup to an administrator and sends back what is changed: its storage account, the
 * users linked to it with their rights, or its deletion or detachment. ExecuteEdit reads the
 * backup and its runs, then builds the form, whose constructor makes the pages before loading
 * roots, users and links into them; FormShow fills in the rest at the first display. Edits stay in
 * the users model and the account list until SaveBackup checks them and SaveChanges sends them one
 * request at a time. The stored files are read on demand by a loader with two threads.
 */
#include "BackupFormUnit.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "CheckBackupStorageFormUnit.h"
#include "SelectUserFormUnit.h"
#include "StorageAccountFormUnit.h"
#include "UserBackupPropertiesFormUnit.h"
#include "ksClock.h"
#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksEventRecords.h"
#include "ksFieldChecks.h"
#include "ksLinkLabel.h"
#include "ksNorvexViewRules.h"
#include "ksQtText.h"
#include "ksRecordMerge.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksThreadLoaders.h"
#include "ksUtils.h"

namespace {

// Text of the state, date and summary labels until FormShow replaces it. It remains where FormShow
// has nothing to put, as for the dates and sizes of an empty backup.
constexpr char kNotAvailable[] = "(Non disponible)";

QLabel* MakeLabel(const char* Name, const std::string& Text, QWidget* Parent)
{
    auto* label = new QLabel(TextToQString(Text), Parent);
    // The fixed captions pass a null name and get no object name.
    if (Name != nullptr) {
        label->setObjectName(QLatin1String(Name));
    }
    return label;
}

QPushButton* MakeButton(const char* Name, const std::string& Caption, QWidget* Parent)
{
    auto* button = new QPushButton(TextToQString(Caption), Parent);
    button->setObjectName(QLatin1String(Name));
    // Qt makes a push button inside a dialog auto-default, which lets it take over the default
    // role when it gets the focus. This is switched off so that the role stays with btnOK, to
    // which the constructor gives it.
    button->setAutoDefault(false);
    return button;
}

int64_t SumCounters(int64_t A, int64_t B)
{
    return A + B;
}

// Login, or the user's id when the server did not list him: a blank name would pass for a
// real one.
std::string LoginOrIdText(const std::string& Login, int64_t UserID)
{
    // User 42 without a known login is shown as "#42".
    return Login.empty() ? FormatShown("#%d", UserID) : Login;
}

std::string RowLoginText(const TKsUserBackupAssociationWrapper& Row)
{
    return LoginOrIdText(Row.Login, Row.UserID);
}

// Mirrors a node of the store and everything below it into the view's model.
void AddFileNodes(TBackupForm::TFilesModel& Model, TBackupForm::TFilesModel::TNode* Parent, const TKsPathTreeNode& Node)
{
    // The model node keeps the address of the store's node, not a copy, so the store must not be
    // cleared or rebuilt while the model still holds nodes. The parent goes in first because its
    // children are added under the node returned here.
    TBackupForm::TFilesModel::TNode* added = Model.AddChild(Parent, &Node);
    for (const auto& child : Node.Children()) {
        AddFileNodes(Model, added, *child);
    }
}

// Reads the stored files of every root and builds the store from them, off the GUI thread:
// a backup of 100,000 files takes the server longer to list than a GUI pause may last. The
// store is handed over when RunThreadLoader returns (the thread is joined by then).
//
// A second thread lists the roots one after the other while this one builds the store of
// each root listed, so the store of a root is built while the server lists the next. The
// files go into the store straight from the list: the store keeps what it needs of each
// (its FileID, FVP, EAD and path components), so no path list with a copy of every file is
// made for it.
class TBackupFilesLoader final : public TThreadLoader {
public:
    TBackupFilesLoader(const TKsConnectionSettings& Settings, int64_t Session, const TKsRootsOfBackupStructs& Roots,
                       TKsPathTree& Tree)
        : TThreadLoader(Settings, Session), FRoots(Roots), FTree(Tree)
    {
    }
    // The thread is ended here and not left to the base class: Execute uses Outcome and the two
    // references, which are gone by the time a base destructor runs.
    ~TBackupFilesLoader() override { StopAndJoin(); }

    // The first root list that failed; read once RunThreadLoader returned.
    TKsRequestOutcome Outcome;

protected:
    void Execute() override
    {
        // Declared first, so it is destroyed last: its work at the end of Execute comes after the
        // lister has been joined and the local lists have been freed.
        TDoneOnExit done(*this);
        // One slot for each root, sized before the lister starts, so the vector never reallocates
        // while the two threads use it. Slot r belongs to FRoots[r].
        std::vector<TKsBackupFileStructs> lists(FRoots.size());
        std::mutex listsLock;              // guards lists and listed
        std::condition_variable listReady; // signalled on listsLock when listed grows
        size_t listed = 0;
        // The first failed list is kept in Outcome (judged on this thread, where the
        // gateway's text of it is) and the roots after it are not asked for: the tree is not
        // shown then. The count grows for every root, so the builder below never waits for a
        // root in vain.
        std::thread lister([&] {
            for (size_t r = 0; r < FRoots.size(); ++r) {
                TKsBackupFileStructs files;
                // After a failure the remaining turns of the loop hand over empty lists without a
                // request. With three roots and a failure on the second, the third is not asked
                // for, yet listed still reaches 3.
                if (!Outcome.Failed()) {
                    try {
                        uint32_t result = KSB_SUCCESS;
                        LoadRootFiles(Settings, files, false, Session, FRoots[r].ID, 0, true, &result);
                        if (!IsSuccess(result)) {
                            Outcome.Take(result, Settings, Session);
                        }
                    } catch (...) {
                        files.clear();
                    }
                }
                {
                    const std::lock_guard<std::mutex> guard(listsLock);
                    // The slot is filled and the count raised under one lock, so whoever sees
                    // listed above r also sees the finished list r.
                    lists[r] = std::move(files);
                    ++listed;
                }
                // One notification is enough, since the builder is the only thread that waits on
                // this condition.
                listReady.notify_one();
            }
        });
        // The lister is joined however the building ends.
        struct TJoin {
            std::thread& Thread;
            // Destroying a std::thread that is still joinable ends the program. This object is
            // declared after the thread and the data it uses, so it joins first, also when an
            // exception leaves the loop below.
            ~TJoin() { Thread.join(); }
        } join{lister};
        for (size_t r = 0; r < FRoots.size(); ++r) {
            const TKsRootOfBackupStruct& root = FRoots[r];
            // The root's node is made before its list is waited for, so a root without files still
            // appears in the tree, and the roots keep the order of FRoots.
            TKsPathTreeNode* node = AddRootNode(FTree, CharArrayToString(root.LocalPath), root.Class != 0, root.ID);
            TKsBackupFileStructs files;
            {
                std::unique_lock<std::mutex> guard(listsLock);
                // Lists arrive in root order, so a count above r means that list r is there: root
                // 0 needs listed to be at least 1, root 2 at least 3. The test also covers a list
                // that was ready before the wait began, whose notification found nobody waiting.
                listReady.wait(guard, [&] { return listed > r; });
                files = std::move(lists[r]);
            }
            // The files are inserted after the lock is released, so the lister can hand over the
            // next root meanwhile.
            for (const TKsBackupFileStruct& file : files) {
                InsertPathIntoTree(FTree, *node, file);
            }
        }
    }

private:
    // References to the form's own members: both must outlive the loader, and the tree must be
    // left alone by the GUI thread until the loader has ended.
    const TKsRootsOfBackupStructs& FRoots;
    TKsPathTree& FTree;
};

// The fields of the backup record the dialog changes, by their labels.
const std::vector<TKsMergedField<TKsBackupStruct>>& BackupFields()
{
    // Each entry holds a label, a reader that gives the value as text, a setter that copies the
    // field from one record to another, and the way the value is shown. SaveChanges hands the list
    // to the merge, so another backup setting made editable here needs its own entry.
    static const std::vector<TKsMergedField<TKsBackupStruct>> fields = {
        {"Compte de stockage", [](const TKsBackupStruct& B) { return std::to_string(B.AccountID); },
         [](TKsBackupStruct& To, const TKsBackupStruct& From) { To.AccountID = From.AccountID; }, ShownAsId("compte")},
    };
    return fields;
}

// The rights of one user's link to the backup, by their labels.
std::vector<TKsMergedField<TKsUserBackupAssociationStruct>> AssociationFields(const std::string& Who)
{
    using TLink = TKsUserBackupAssociationStruct;
    // The readers give "1" or "0", and this turns that text into the wording for a box. The list
    // is built anew for each user because the labels contain his name, unlike the static list of
    // BackupFields.
    const auto shownBox = [](const std::string& Value) { return BoxValueText(Value == "1"); };
    return {
        {FormatShown("Sauvegarde par %s", Who), [](const TLink& L) { return std::string(L.CanBackup ? "1" : "0"); },
         [](TLink& To, const TLink& From) { To.CanBackup = From.CanBackup; }, shownBox},
        {FormatShown("Restauration par %s", Who), [](const TLink& L) { return std::string(L.CanRestore ? "1" : "0"); },
         [](TLink& To, const TLink& From) { To.CanRestore = From.CanRestore; }, shownBox},
        {FormatShown("R\xE9initialisation par %s", Who),
         [](const TLink& L) { return std::string(L.CanClear ? "1" : "0"); },
         [](TLink& To, const TLink& From) { To.CanClear = From.CanClear; }, shownBox},
    };
}

} // namespace

TKsBackupStateText BackupStateText(const TKsBackupStruct& Backup, const TKsActionsHistoryStructs* History)
{
    // Used when History is null, so that the validation test always gets a history to look at. The
    // two finer distinctions below test History itself and are left out when it is null.
    const TKsActionsHistoryStructs none;
    switch (BackupState(Backup, IsBackupValidated(Backup, History != nullptr ? *History : none))) {
    case TKsBackupState::Validated:
        // A validated backup is still shown in red when its last restore failed: the restore's
        // outcome takes precedence over the good state of the data.
        if (History != nullptr && IsLastRestoreFailed(*History, Backup.ID)) {
            return {kRestoreFailedStateText, QColor(Qt::red)};
        }
        return {"Sauvegarde OK.", QColor(Qt::darkGreen)};
    case TKsBackupState::Empty:
        // Empty covers two cases: no backup run in the history means that it was never run, while
        // a run found there means that it was emptied since. Without a history the text falls back
        // on the plain "vide", which claims neither.
        if (History != nullptr && LastBackupRun(*History, Backup.ID) == nullptr) {
            return {"Sauvegarde jamais ex\xE9\x63ut\xE9\x65.", QColor(Qt::blue)};
        }
        return {"Sauvegarde vide.", QColor(Qt::blue)};
    case TKsBackupState::Failed:
        break;
    }
    return {"Sauvegarde non termin\xE9\x65 correctement.", QColor(Qt::red)};
}

std::string BackupSummaryText(size_t RootCount, const TKsBackupExStruct& Extended)
{
    // Each figure adds the complete and the partial part: 120 complete and 5 partial files are
    // shown as 125. The number of roots comes from the caller, because the extended record is not
    // used for it.
    return FormatShown("%d racine(s), %d fichier(s), %d version(s), %s", RootCount,
                       SumCounters(Extended.Complete.FileCount, Extended.Partial.FileCount),
                       SumCounters(Extended.Complete.VersionCount, Extended.Partial.VersionCount),
                       SizeAndStoredText(SumCounters(Extended.Complete.TotalSize, Extended.Partial.TotalSize),
                                         SumCounters(Extended.Complete.StoredSize, Extended.Partial.StoredSize)));
}

std::string BackupCompressionText(const TKsBackupExStruct& Extended)
{
    const int64_t total = SumCounters(Extended.Complete.TotalSize, Extended.Partial.TotalSize);
    // Avoids a division by zero; a backup without data gets an empty label instead of a
    // percentage.
    if (total <= 0) {
        return {};
    }
    const double stored = static_cast<double>(SumCounters(Extended.Complete.StoredSize, Extended.Partial.StoredSize));
    // The share of space saved: a total of 1000 with 250 stored gives (1 - 0.25) * 100 = 75.
    // nearbyint rounds by the current mode, by default to the nearest integer with halves to the
    // even one, so 12.5 is shown as 12.
    const double percent = (1.0 - stored / static_cast<double>(total)) * 100.0;
    return FormatShown("Compression: %d %%", static_cast<int64_t>(std::nearbyint(percent)));
}

// Builds the whole dialog, then loads into it, then connects the buttons. The loads need the
// widgets to exist, because a failed load disables some of them. A failure does not stop the
// construction: it is noted, and FormShow reports it once the dialog is on screen.
TBackupForm::TBackupForm(QWidget* Owner, const TKsBackupExStruct& Extended, const TKsBackupStruct& Backup,
                         const TKsStorageAccountStructs& Accounts, int64_t Session,
                         const TKsConnectionSettings& Settings)
    : TKsTypingDialog(Owner), pcMain(new QTabWidget(this)), FSession(Session), FAccounts(Accounts), FSettings(Settings),
      FExtended(Extended), FBackup(Backup)
{
    setObjectName(QStringLiteral("BackupForm"));
    pcMain->setObjectName(QStringLiteral("pcMain"));
    btnDetach = MakeButton("btnDetach", "&D\xE9tacher", this);
    btnDelete = MakeButton("btnDelete", "&Supprimer", this);
    btnOK = MakeButton("btnOK", "&OK", this);
    btnCancel = MakeButton("btnCancel", "&Annuler", this);
    // Enter saves, as in the other dialogs, unless another button or the user list has the focus.
    btnOK->setDefault(true);

    // pcMain is created in the initialiser list because these functions use it as the parent of
    // their pages.
    tsGlobal = MakeGlobalPage();
    tsUserAttribs = MakeUsersPage();
    tsBrowseContent = new QWidget(pcMain);
    tsBrowseContent->setObjectName(QStringLiteral("tsBrowseContent"));
    tsStorage = MakeStoragePage();
    tsAdvanced = MakeAdvancedPage();
    pcMain->addTab(tsGlobal, TextToQString("G\xE9n\xE9ral"));
    pcMain->addTab(tsUserAttribs, QStringLiteral("Attributions"));
    pcMain->addTab(tsBrowseContent, TextToQString("Exploration des donn\xE9\x65s"));
    pcMain->addTab(tsStorage, QStringLiteral("Stockage"));
    pcMain->addTab(tsAdvanced, TextToQString("Avanc\xE9"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnDetach);
    buttons->addWidget(btnDelete);
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(pcMain, 1);
    whole->addLayout(buttons);
    resize(520, 460);

    pcMain->setCurrentWidget(tsGlobal);
    // The roots first: their request opens a lost session again for the loads after it.
    const int64_t backupId = FBackup.ID;
    const TKsRequestOutcome roots = RunSessionLoad(
        FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result) {
            LoadRootsOfBackup(Settings, FRoots, Session, backupId, Result);
        });
    // Without the roots FormShow leaves the summary unavailable and the files button disabled,
    // since a list of no roots would look like a backup without any.
    FRootsKnown = !roots.Failed();
    NoteLoadFailure(roots);
    // Without every user the rows of the users not read show their ids, and none can be added.
    const TKsRequestOutcome users = RunSessionLoad(
        FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result) {
            LoadAllUsers(Settings, FAllUsers, Session, Result);
        });
    FUsersKnown = !users.Failed();
    NoteLoadFailure(users);
    // The backup's own account, made or set by another console since the list was read, is
    // shown and kept as it is.
    if (std::none_of(FAccounts.begin(), FAccounts.end(),
                     [this](const TKsStorageAccountStruct& Account) { return Account.AccountID == FBackup.AccountID; })) {
        // Added at the end of the form's own list, so the positions of the accounts before it do
        // not change.
        FAccounts.push_back(ReadListedAccount(FSettings, FSession, FBackup.AccountID));
    }
    // The entries are added in the order of FAccounts, and a position in the box is later used as
    // an index into that list by ConfirmAccountChange and SaveChanges. Sorting or filtering either
    // one alone would save the wrong account.
    for (const TKsStorageAccountStruct& account : FAccounts) {
        cmbAccounts->addItem(TextToQString(AccountEntryText(account)));
    }
    ElideLongEntries(cmbAccounts);
    // Qt selects the first entry when a filled box had none, which would look like a change of
    // account. The selection is cleared first, and only the backup's own account is then selected;
    // an index of -1 is treated as no change when saving.
    cmbAccounts->setCurrentIndex(-1);
    for (size_t i = 0; i < FAccounts.size(); ++i) {
        if (FAccounts[i].AccountID == FBackup.AccountID) {
            cmbAccounts->setCurrentIndex(static_cast<int>(i));
            break;
        }
    }
    // After the users have been loaded, because each row looks up its login in FAllUsers when it
    // is made.
    LoadAssociations();
    if (!FUsersKnown) {
        btnAddUserLinked->setEnabled(false);
    }

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
    connect(btnDetach, &QPushButton::clicked, this, [this] { btnDetachClick(); });
    connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
    connect(btnShowFilesForBackup, &QPushButton::clicked, this, [this] { btnShowFilesForBackupClick(); });
    connect(btnAddUserLinked, &QPushButton::clicked, this, [this] { btnAddUserLinkedClick(); });
    connect(btnDeleteUserLinked, &QPushButton::clicked, this, [this] { btnDeleteUserLinkedClick(); });
    connect(UsersLinked, &QTreeView::doubleClicked, this, [this] { UsersLinkedDblClick(); });
}

QWidget* TBackupForm::MakeGlobalPage()
{
    auto* page = new QWidget(pcMain);
    page->setObjectName(QStringLiteral("tsGlobal"));
    lblBackupStatut = MakeLabel("lblBackupStatut", kNotAvailable, page);
    QFont bold = lblBackupStatut->font();
    bold.setBold(true);
    lblBackupStatut->setFont(bold);
    lblLastBackupDate = MakeLabel("lblLastBackupDate", kNotAvailable, page);
    lblLastBackupDateExact = MakeLabel("lblLastBackupDateExact", kNotAvailable, page);
    lblSummarry = MakeLabel("lblSummarry", kNotAvailable, page);
    lblSummarry2 = MakeLabel("lblSummarry2", kNotAvailable, page);
    btnShowFilesForBackup = MakeButton("btnShowFilesForBackup", "&Afficher les fichiers", page);
    btnTest = MakeButton("btnTest", "&Tester", page);

    DirTree = new QTreeView(page);
    DirTree->setObjectName(QStringLiteral("DirTree"));
    DirTree->setHeaderHidden(true);
    DirTree->setUniformRowHeights(true);
    DirTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QStyle* style = QApplication::style();
    // The position in this list is the image index: 0 is blank, 1 a folder and 2 a file.
    FFilesModel.SetImages({QIcon(), style->standardIcon(QStyle::SP_DirIcon), style->standardIcon(QStyle::SP_FileIcon)});
    // Data points into FPathTree, so the text is read from the store each time the view asks for
    // it. LoadFileTree therefore empties this model before it touches the store.
    FFilesModel.OnGetText = [](const TFilesModel::TNode& Node, int) { return GetItemTrackerText(*Node.Data); };
    FFilesModel.OnGetImageIndex = [](const TFilesModel::TNode& Node, int Column) {
        // -1 means no image and is what any column but the first gets.
        int image = -1;
        if (Column == 0) {
            GetItemTrackerImageIndex(*Node.Data, TKsItemImageKind::Normal, image);
        }
        return image;
    };
    DirTree->setModel(&FFilesModel);

    auto* state = new QVBoxLayout;
    for (QLabel* label : {lblBackupStatut, lblLastBackupDate, lblLastBackupDateExact, lblSummarry, lblSummarry2}) {
        state->addWidget(label);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnShowFilesForBackup);
    buttons->addStretch();
    buttons->addWidget(btnTest);
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(state);
    layout->addWidget(DirTree, 1);
    layout->addLayout(buttons);
    layout->addStretch();
    return page;
}

QWidget* TBackupForm::MakeUsersPage()
{
    auto* page = new QWidget(pcMain);
    page->setObjectName(QStringLiteral("tsUserAttribs"));
    lblUsersHint = new TKsLinkLabel(page);
    lblUsersHint->setObjectName(QStringLiteral("lblUsersHint"));
    lblUsersHint->SetCaption(
        "<b>Attribution de la sauvegarde: </b> La liste ci-dessous \xE9num\xE8re les utilisateurs partageant la "
        "sauvegarde. Il n'est pas conseill\xE9 que plusieurs utilisateurs partagent la m\xEAme sauvegarde, sauf si "
        "un seul poss\xE8\x64\x65 des droits de sauvegarde. La sauvegarde doit \xEAtre poss\xE8\x64\xE9\x65 au moins "
        "par "
        "un utilisateur.");
    lblUsersHint->setWordWrap(true);

    UsersLinked = new QTreeView(page);
    UsersLinked->setObjectName(QStringLiteral("UsersLinked"));
    UsersLinked->setRootIsDecorated(false);
    UsersLinked->setSelectionMode(QAbstractItemView::ExtendedSelection);
    UsersLinked->setSelectionBehavior(QAbstractItemView::SelectRows);
    UsersLinked->setEditTriggers(QAbstractItemView::NoEditTriggers);
    UsersLinked->setExpandsOnDoubleClick(false);
    // The columns share the width by the resize rule; its rounding must not bring a scroll bar.
    UsersLinked->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The order of these titles must match the cases of UsersLinkedGetText and the four widths set
    // in UsersLinkedResize.
    FUsersModel.SetColumns({"Utilisateur :", "Sauvegarde :", "Restauration :", "R\xE9initialisation :"});
    FUsersModel.SetImages({QIcon(), QIcon(ConsolePicture("user.png"))});
    FUsersModel.OnGetText = [this](const TUsersModel::TNode& Node, int Column) {
        return UsersLinkedGetText(Node, Column);
    };
    FUsersModel.OnGetImageIndex = [](const TUsersModel::TNode&, int Column) { return Column == 0 ? 1 : -1; };
    UsersLinked->setModel(&FUsersModel);
    // Left on, Qt would widen the last column to fill the view and override the width
    // UsersLinkedResize gives it.
    UsersLinked->header()->setStretchLastSection(false);
    // Both are watched: the view receives the keys and its viewport the resize that eventFilter
    // acts on.
    UsersLinked->installEventFilter(this);
    UsersLinked->viewport()->installEventFilter(this);

    btnAddUserLinked = MakeButton("btnAddUserLinked", "&Ajouter", page);
    btnDeleteUserLinked = MakeButton("btnDeleteUserLinked", "&Supprimer", page);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnAddUserLinked);
    buttons->addWidget(btnDeleteUserLinked);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lblUsersHint);
    layout->addWidget(UsersLinked, 1);
    layout->addLayout(buttons);
    return page;
}

QWidget* TBackupForm::MakeStoragePage()
{
    auto* page = new QWidget(pcMain);
    page->setObjectName(QStringLiteral("tsStorage"));
    lblStorageLocation = MakeLabel("lblStorageLocation", kNotAvailable, page);
    lblStorageLocation->setWordWrap(true);
    // A plain QLabel has no click signal, so eventFilter turns the mouse release into
    // lblStorageLocationClick.
    lblStorageLocation->installEventFilter(this);
    cmbAccounts = new QComboBox(page);
    cmbAccounts->setObjectName(QStringLiteral("cmbAccounts"));
    auto* note = MakeLabel(nullptr,
                           "Attention: si vous changez le compte de stockage utilis\xE9 dans cette interface, vous "
                           "devrez d\xE9placer manuellement cette sauvegarde dans le nouveau compte de stockage "
                           "choisi.",
                           page);
    note->setWordWrap(true);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(MakeLabel(nullptr, "Dossier de stockage :", page));
    layout->addWidget(lblStorageLocation);
    layout->addSpacing(12);
    layout->addWidget(MakeLabel(nullptr, "Compte de stockage utilis\xE9 :", page));
    layout->addWidget(cmbAccounts);
    layout->addWidget(note);
    layout->addStretch();
    return page;
}

QWidget* TBackupForm::MakeAdvancedPage()
{
    auto* page = new QWidget(pcMain);
    page->setObjectName(QStringLiteral("tsAdvanced"));
    lblServerIdentifierValue = MakeLabel("lblServerIdentifierValue", kObjectIdCaption, page);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lblServerIdentifierValue);
    layout->addStretch();
    return page;
}

// Reads everything the form needs before it is made, so a backup that cannot be read ends in a
// message and no dialog. Returns whether something was changed on the server, as the form noted
// it, and false after a failed read.
bool TBackupForm::ExecuteEdit(const TKsConnectionSettings& Settings, const TKsStorageAccountStructs& Accounts,
                              int64_t BackupID, int64_t UserID, int64_t Session)
{
    TKsBackupStruct backup{};
    TKsBackupExStruct extended{};
    TKsActionsHistoryStructs runs;
    bool runsRead = false;
    uint32_t foundExtended = 0;
    // Local copies go through the requests and then into the form, so the form works with the
    // connection and session that the reading ended with and not with those the caller passed.
    TKsConnectionSettings settings = Settings;
    int64_t session = Session;
    const TKsRequestOutcome found =
        RunSessionRequest(settings, session, [&](const TKsConnectionSettings& Connection, int64_t Current) {
            const uint32_t result = ksbGetBackupInformation(Connection, BackupID, &backup, Current);
            if (IsSuccess(result)) {
                foundExtended = ksbGetBackupInformationEx(Connection, UserID, BackupID, &extended, Current);
            }
            if (IsSuccess(foundExtended)) {
                // The operations of every user since a day before this user's last run: the last
                // run may be another user's. Of an empty backup all of them, which tell a backup
                // never run from one emptied since (its last-run date is then only the day it
                // was given to this user). Not read, the state falls back on the server's flag.
                constexpr int64_t kEveryUser = -2;
                const bool ran = !backup.Cleared;
                uint32_t read = 0;
                LoadUserEvents(Connection, ran ? 0 : kEventsHistoryEveryDate, runs, kEveryUser, Current,
                               LocalSecondsToDateTime(ran ? extended.BackupDate - kSecondsPerDay : 0), &read);
                runsRead = IsSuccess(read);
            }
            // Only the first request decides whether the whole read failed. The result of the
            // extended one is kept in foundExtended and judged after the call, with a message of
            // its own.
            return result;
        });
    if (found.Failed()) {
        std::string text;
        // The code sits in the low 16 bits of the result; the mask drops the rest, so 0x00010226
        // is compared as 0x0226.
        if ((found.Result & 0xFFFFu) == kObjectNotFoundCode) {
            // A report outlives its backup: the backup was deleted since.
            text = FormatShown(kBackupGoneText, BackupID);
        } else if (found.SessionLost || IsServerUnreachable(found.Result)) {
            text = LoadFailureText(settings, found);
        } else {
            text = FormatShown("Impossible d'obtenir des informations sur la sauvegarde #%d.", BackupID);
        }
        KsDialogs().MessageBox(nullptr, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), text);
        return false;
    }
    if (!IsSuccess(foundExtended)) {
        KsDialogs().MessageBox(
            nullptr, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
            FormatShown("Impossible d'obtenir des informations \xE9tendues sur la sauvegarde #%d.", BackupID));
        return false;
    }
    TBackupForm form(nullptr, extended, backup, ReadDialogList(settings, session, Accounts, LoadStorageAccounts),
                     session, settings);
    // Runs that were not read are not handed over, so FRuns stays empty and BackupStateText
    // receives a null history. Passing an empty list instead would show a backup as never run when
    // nothing is known about it.
    if (runsRead) {
        form.SetRuns(std::move(runs));
    }
    form.exec();
    return form.Changed();
}

void TBackupForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // Qt can show the same dialog more than once, for instance after it was hidden. FormShow sends
    // a request and records the starting state, so it runs on the first display only, while the
    // column widths are set again each time.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
    UsersLinkedResize();
}

bool TBackupForm::HasTyping() const
{
    // The links added, removed or changed are typing too, though no field shows them.
    return TypedState(this) != FShownState || !CollectAssociations(true).empty() ||
           !CollectDeletedAssociations().empty();
}

bool TBackupForm::eventFilter(QObject* Watched, QEvent* Event)
{
    // Resizes are taken from the viewport and keys from the view itself. Returning true stops the
    // event there; anything not handled goes on to the base class.
    if (Watched == UsersLinked->viewport() && Event->type() == QEvent::Resize) {
        // The viewport's own size: the view's resize event comes before its viewport is laid out.
        UsersLinkedResize();
    } else if (Watched == UsersLinked) {
        if (Event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(Event)->key();
            if (key == Qt::Key_Delete) {
                // Goes through the button, whose click() does nothing while it is disabled, so the
                // key cannot remove rows when the links could not be loaded.
                btnDeleteUserLinked->click();
                return true;
            }
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                UsersLinkedDblClick();
                // Consumed here, because an Enter that went on to the dialog would press the
                // default button and save.
                return true;
            }
        }
    } else if (Watched == lblStorageLocation && Event->type() == QEvent::MouseButtonRelease) {
        lblStorageLocationClick();
        return true;
    }
    return QDialog::eventFilter(Watched, Event);
}

void TBackupForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
    pcMain->setTabVisible(pcMain->indexOf(tsBrowseContent), false);
    // Taken once the constructor has selected the backup's account, so that this selection does
    // not count as typing. HasTyping compares the later state of the fields with this one.
    FShownState = TypedState(this);

    const TKsBackupStateText state = BackupStateText(FBackup, FRuns ? &*FRuns : nullptr);
    lblBackupStatut->setText(TextToQString(state.Text));
    QPalette palette = lblBackupStatut->palette();
    palette.setColor(QPalette::WindowText, state.Color);
    lblBackupStatut->setPalette(palette);
    btnShowFilesForBackup->setEnabled(!FBackup.Cleared && FRootsKnown);
    lblServerIdentifierValue->setText(TextToQString(ObjectIdCaption(FBackup.ID)));

    // For an empty backup the whole block is skipped: dates, sizes and storage folder keep their
    // placeholder, and no storage request is sent.
    if (!FBackup.Cleared) {
        // A user linked to the backup has no last-run date until a run of his: the catalog then
        // gives its zero date, which is no moment to show.
        if (FExtended.BackupDate <= DateTimeToLocalSeconds(0)) {
            lblLastBackupDate->setText(TextToQString("Jamais ex\xE9\x63ut\xE9\x65 par cet utilisateur."));
            lblLastBackupDateExact->clear();
        } else {
            const TDateTime date = LocalSecondsToDateTime(FExtended.BackupDate);
            lblLastBackupDate->setText(TextToQString(FormatTimeAgo(date, Now())));
            lblLastBackupDateExact->setText(TextToQString(FormatShown("Date exacte: %s", FormatDateTimeDefault(date))));
        }
        if (FRootsKnown) {
            lblSummarry->setText(TextToQString(BackupSummaryText(FRoots.size(), FExtended)));
        }
        lblSummarry2->setText(TextToQString(BackupCompressionText(FExtended)));

        TKsBackupStorageInfosStruct info{};
        const int64_t backupId = FBackup.ID;
        const TKsRequestOutcome found =
            RunSessionRequest(FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session) {
                return ksbGetBackupStorageInformation(Settings, backupId, &info, Session);
            });
        NoteLoadFailure(found);
        // A failed request and an empty answer end the same way, in the text for an unavailable
        // location. The underline and the hand cursor are given to a real location only, as the
        // sign that it can be clicked.
        const std::string location = found.Failed() ? std::string() : CharArrayToString(info.ShellLocation);
        if (!location.empty()) {
            lblStorageLocation->setText(TextToQString(location));
            QFont underlined = lblStorageLocation->font();
            underlined.setUnderline(true);
            lblStorageLocation->setFont(underlined);
            lblStorageLocation->setCursor(Qt::PointingHandCursor);
        } else {
            lblStorageLocation->setText(QStringLiteral("(Adresse de stockage indisponible)"));
        }
    }
    // The tree stays hidden until the files are asked for with btnShowFilesForBackup.
    DirTree->hide();
    // Reported last, when the page is filled in. Failures from the constructor and from the
    // storage request above end in this single message.
    if (FLoadFailure.Failed()) {
        ShowLoadFailure(this, FSettings, FLoadFailure);
    }
}

void TBackupForm::NoteLoadFailure(const TKsRequestOutcome& Outcome)
{
    // Keeps the first failure only. When the server goes away during the roots request, the later
    // loads fail as well, and the administrator gets one message about the first instead of one
    // for each.
    if (Outcome.Failed() && !FLoadFailure.Failed()) {
        FLoadFailure = Outcome;
    }
}

// Fills the users list with the links the server holds and keeps the same links in
// FLoadedAssociations. That copy is the reference for saving: CollectDeletedAssociations compares
// the rows with it, and MergeOthersRights uses it to tell what was changed here.
void TBackupForm::LoadAssociations()
{
    FUsersModel.Clear();
    const int64_t backupId = FBackup.ID;
    const TKsRequestOutcome loaded = RunSessionLoad(
        FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result) {
            LoadUsersOfBackup(Settings, FLoadedAssociations, Session, backupId, Result);
        });
    FAssociationsKnown = !loaded.Failed();
    if (!FAssociationsKnown) {
        // An empty list saved would unlink every user the server did not list: the links
        // are shown as unknown and cannot be changed in this visit.
        NoteLoadFailure(loaded);
        UsersLinked->setEnabled(false);
        btnAddUserLinked->setEnabled(false);
        btnDeleteUserLinked->setEnabled(false);
        return;
    }
    for (const TKsUserBackupAssociationStruct& association : FLoadedAssociations) {
        // Modified is 0 because these rows equal what the server holds; saving skips them until
        // they are edited.
        AddAssociationNode(association, 0);
    }
}

// Gives an empty text for a user missing from FAllUsers, which is what happens for all of them
// when the users could not be loaded. RowLoginText then shows his id instead.
std::string TBackupForm::UserLoginText(int64_t UserID) const
{
    std::string userName;
    std::string groupName;
    if (TSelectUserForm::FindUserNames(FAllUsers, userName, groupName, UserID)) {
        return JoinUserAndDomain(userName, groupName);
    }
    return {};
}

void TBackupForm::AddAssociationNode(const TKsUserBackupAssociationStruct& Association, uint8_t Modified)
{
    TKsUserBackupAssociationWrapper row;
    // The login is looked up once and kept in the row, so drawing the list does not search the
    // users again.
    row.Login = UserLoginText(Association.UserID);
    row.ID = Association.ID;
    row.UserID = Association.UserID;
    row.BackupID = Association.BackupID;
    row.CanBackup = Association.CanBackup ? 1 : 0;
    row.CanClear = Association.CanClear ? 1 : 0;
    row.CanRestore = Association.CanRestore ? 1 : 0;
    row.Modified = Modified;
    FUsersModel.AddChild(nullptr, std::move(row));
}

std::string TBackupForm::UsersLinkedGetText(const TUsersModel::TNode& Node, int Column) const
{
    switch (Column) {
    case 0:
        return RowLoginText(Node.Data);
    case 1:
        return YesNoText(Node.Data.CanBackup != 0);
    case 2:
        // Reinitialisation is the last column although the row stores CanClear before CanRestore;
        // the titles in MakeUsersPage set the order.
        return YesNoText(Node.Data.CanRestore != 0);
    case 3:
        return YesNoText(Node.Data.CanClear != 0);
    default:
        return {};
    }
}

void TBackupForm::UsersLinkedResize()
{
    const int width = UsersLinked->viewport()->width();
    // Half the width goes to the user and a sixth to each right. At 400 pixels this gives 200 and
    // three times 67 (66.67 rounded), 401 in all, one more than the viewport.
    UsersLinked->setColumnWidth(0, width / 2);
    for (int column = 1; column < 4; ++column) {
        UsersLinked->setColumnWidth(column, static_cast<int>(std::lround(width / 6.0)));
    }
}

std::vector<TBackupForm::TUsersModel::TNode*> TBackupForm::SelectedUserNodes() const
{
    std::vector<TUsersModel::TNode*> nodes;
    // selectedRows gives one index for each fully selected row, so a row is not returned once per
    // column. The pointers belong to the model and hold until their node is removed.
    for (const QModelIndex& index : UsersLinked->selectionModel()->selectedRows()) {
        if (TUsersModel::TNode* node = FUsersModel.NodeAt(index)) {
            nodes.push_back(node);
        }
    }
    return nodes;
}

bool TBackupForm::ShowError(const std::string& Text)
{
    KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), Text);
    return false;
}

// Asks before the account is changed, since the data is not moved by it. True means that the save
// may go on, which includes the cases where nothing is selected or the account is the one the
// backup already has.
bool TBackupForm::ConfirmAccountChange()
{
    const int chosen = cmbAccounts->currentIndex();
    if (chosen < 0 || static_cast<size_t>(chosen) >= FAccounts.size() ||
        FAccounts[static_cast<size_t>(chosen)].AccountID == FBackup.AccountID) {
        return true;
    }
    // The id, as in "#12", stands until the loop finds the account's name.
    std::string previous = FormatShown("#%d", FBackup.AccountID);
    for (const TKsStorageAccountStruct& account : FAccounts) {
        if (account.AccountID == FBackup.AccountID) {
            previous = CharArrayToString(account.Name);
        }
    }
    const std::string text =
        FormatShown(kAccountChangeText, previous, CharArrayToString(FAccounts[static_cast<size_t>(chosen)].Name));
    return KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                                  text) == TKsMessageAnswer::Yes;
}

// Warns when more than one user could write to the backup once the proposal is applied. CanBackup
// is the proposed right and AssocID the stored link it is for, or -1 for a row the server does not
// hold yet. True when there is nothing to warn about or the administrator accepts.
bool TBackupForm::ConfirmBackupRights(bool CanBackup, int64_t AssocID)
{
    // A proposal for a row not yet stored is counted here. With one row that already has the
    // right, the count goes from 1 to 2 and the question is asked; with no such row it stays at 1.
    int count = AssocID == -1 && CanBackup ? 1 : 0;
    for (int row = 0; row < FUsersModel.TopLevelCount(); ++row) {
        const TKsUserBackupAssociationWrapper& node = FUsersModel.TopLevel(row)->Data;
        // -1 names no row: every row not yet stored carries it, and the proposal is counted
        // above already, so such rows count by their own right.
        if (AssocID != -1 && node.ID == AssocID) {
            // For a stored link the proposed right replaces the one in the row. Giving the right
            // to link 7 while link 9 already has it counts 1 + 1 and asks; if link 9 lacks it, the
            // count is 1.
            count += CanBackup ? 1 : 0;
        } else {
            count += node.CanBackup != 0 ? 1 : 0;
        }
        if (count > 1) {
            return KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo,
                                          GetApplicationTitle(),
                                          "Attention ! Il n'est pas souhaitable que plusieurs utilisateurs puissent "
                                          "sauvegarder la m\xEAme sauvegarde.\r\n"
                                          "Il est vivement conseill\xE9 de n'utiliser l'association multiple que "
                                          "pour faire de la restauration de masse.\r\n"
                                          "Continuer ?") == TKsMessageAnswer::Yes;
        }
    }
    return true;
}

// Turns the rows back into the server's records. With OnlyModified, rows unchanged since they were
// loaded or last stored are left out, so an empty result means that no right is waiting to be
// saved.
std::vector<TKsUserBackupAssociationStruct> TBackupForm::CollectAssociations(bool OnlyModified) const
{
    std::vector<TKsUserBackupAssociationStruct> associations;
    for (int row = 0; row < FUsersModel.TopLevelCount(); ++row) {
        const TKsUserBackupAssociationWrapper& node = FUsersModel.TopLevel(row)->Data;
        if (OnlyModified && node.Modified == 0) {
            continue;
        }
        TKsUserBackupAssociationStruct association{};
        association.ID = node.ID;
        association.UserID = node.UserID;
        association.BackupID = node.BackupID;
        association.CanBackup = node.CanBackup != 0;
        association.CanClear = node.CanClear != 0;
        association.CanRestore = node.CanRestore != 0;
        associations.push_back(association);
    }
    return associations;
}

std::vector<TKsUserBackupAssociationStruct> TBackupForm::CollectDeletedAssociations() const
{
    std::vector<TKsUserBackupAssociationStruct> deleted;
    for (const TKsUserBackupAssociationStruct& loaded : FLoadedAssociations) {
        bool kept = false;
        for (int row = 0; row < FUsersModel.TopLevelCount() && !kept; ++row) {
            // Matched by link id and not by user. With links 4 and 5 loaded and rows 5 and -1
            // left, link 4 is reported as deleted, even if the row with -1 is a new link for the
            // same user. A row that was added and removed again was never loaded and so is not
            // reported.
            kept = FUsersModel.TopLevel(row)->Data.ID == loaded.ID;
        }
        if (!kept) {
            deleted.push_back(loaded);
        }
    }
    return deleted;
}

// Adds a link to the list only; the server hears of it when the dialog is saved. The user, the
// rights and the warning come first, and cancelling any of them leaves the list as it was.
void TBackupForm::btnAddUserLinkedClick()
{
    if (FAllUsers.empty()) {
        KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::Ok, GetApplicationTitle(),
                               "Impossible d'ajouter un droit \xE0 un utilisateur car aucun utilisateur n'a \xE9t\xE9 "
                               "trouv\xE9 sur le serveur.");
        return;
    }
    TKsUserStructs selected;
    if (!TSelectUserForm::SelectUsers(FAllUsers, selected) || selected.empty()) {
        return;
    }
    // One user is linked at a time: if several come back, the first is taken.
    const TKsUserStruct& user = selected.front();
    // A new link proposes every right; the multiple-backup check still applies.
    bool canBackup = true;
    bool canRestore = true;
    bool canReinit = true;
    if (!TUserBackupPropertiesForm::EditUserBackupRights(canBackup, canRestore, canReinit)) {
        return;
    }
    if (!ConfirmBackupRights(canBackup, -1)) {
        return;
    }
    TKsUserBackupAssociationStruct association{};
    // -1 marks a link the server has not numbered yet. SaveChanges puts the server's id in its
    // place after storing it.
    association.ID = -1;
    association.UserID = user.UserID;
    association.BackupID = FBackup.ID;
    association.CanBackup = canBackup;
    association.CanRestore = canRestore;
    association.CanClear = canReinit;
    for (int row = 0; row < FUsersModel.TopLevelCount(); ++row) {
        // Looks at the rows still in the list, so a user removed during this visit can be added
        // again, while a second row for a listed user is refused.
        if (FUsersModel.TopLevel(row)->Data.UserID == user.UserID) {
            ShowError(FormatShown("Impossible de cr\xE9\x65r une nouvelle association pour \"%s\".\r\n"
                             "L'association existe d\xE9j\xE0.",
                             CharArrayToString(user.UserName)));
            return;
        }
    }
    AddAssociationNode(association, 1);
}

// Edits the rights of each selected row in turn, with one dialog per row. The rows change at once
// and are marked for the next save.
void TBackupForm::UsersLinkedDblClick()
{
    for (TUsersModel::TNode* node : SelectedUserNodes()) {
        TKsUserBackupAssociationWrapper& row = node->Data;
        bool canBackup = row.CanBackup != 0;
        bool canRestore = row.CanRestore != 0;
        bool canReinit = row.CanClear != 0;
        if (!TUserBackupPropertiesForm::EditUserBackupRights(canBackup, canRestore, canReinit)) {
            // Cancelling one user's rights leaves him unchanged and goes on with the next selected
            // one.
            continue;
        }
        // Asked only when the backup right goes from off to on; keeping or removing it cannot add
        // a second writer. A refusal ends the whole round: this row and those after it stay as
        // they are, and rows already edited keep their new rights.
        if (row.CanBackup == 0 && canBackup && !ConfirmBackupRights(true, row.ID)) {
            return;
        }
        row.CanBackup = canBackup ? 1 : 0;
        row.CanRestore = canRestore ? 1 : 0;
        row.CanClear = canReinit ? 1 : 0;
        row.Modified = 1;
    }
    // The rows were changed directly and not through the model, so the view has to be told to draw
    // them again.
    UsersLinked->viewport()->update();
}

// Takes the rows off the list and sends nothing. CollectDeletedAssociations finds the missing
// links at the next save, so leaving the dialog without saving keeps them on the server.
void TBackupForm::btnDeleteUserLinkedClick()
{
    // Removed from the end so that the rows still to remove keep their nodes.
    std::vector<TUsersModel::TNode*> nodes = SelectedUserNodes();
    std::sort(nodes.begin(), nodes.end(), [](const auto* A, const auto* B) { return A->Row > B->Row; });
    for (TUsersModel::TNode* node : nodes) {
        FUsersModel.RemoveNode(node);
    }
}

void TBackupForm::btnOKClick()
{
    // The dialog closes only when everything was saved; after a refusal it stays open with the
    // rest still pending.
    if (RunSave([this] { return SaveBackup(); })) {
        accept();
    }
}

bool TBackupForm::SaveBackup()
{
    // Tested only when the links are known: after a failed load the list is empty too, and the
    // account can still be saved then.
    if (FAssociationsKnown && FUsersModel.TopLevelCount() == 0) {
        ShowError("La sauvegarde n'est li\xE9\x65 \xE0 aucun utilisateur. Veuillez lier la sauvegarde \xE0 un "
                  "utilisateur, puis recommencer.");
        return false;
    }
    // Asked before the first request, so a refusal leaves the server untouched.
    if (!ConfirmAccountChange()) {
        return false;
    }
    // The session first, so that a lost one is opened again before anything is saved, and a
    // server that is gone keeps the dialog open with nothing sent.
    const TKsRequestOutcome session =
        RunSessionRequest(
            FSettings, FSession,
            [](const TKsConnectionSettings& Settings, int64_t Session) { return ksbWatchDog(Settings, Session); },
            kBackupSaveWaitText);
    if (session.Failed()) {
        ShowSaveFailure(this, FSettings, session, true, FSaveGivenUp);
        return false;
    }
    const std::string refused = SaveChanges();
    if (!refused.empty()) {
        // Open, so that the administrator sees what is not saved; what was saved is no longer
        // pending and a second OK sends only the rest.
        ShowError(refused);
        return false;
    }
    return true;
}

// Sends the pending changes in a fixed order: account, removed links, a merge with rights changed
// elsewhere, then added and edited links. Returns an empty text when all went through, else the
// message for the first step that did not, and stops there. Each success is recorded in the form
// at once, which is what lets a later call resume with the remainder.
std::string TBackupForm::SaveChanges()
{
    // Each request runs and is judged on the loader's thread, where the gateway's text of its
    // failure is.
    TKsRequestOutcome outcome;
    const auto send = [&](const std::function<uint32_t()>& Request) {
        RunServerCall([&] { outcome.Take(Request(), FSettings, FSession); }, kBackupSaveWaitText);
        return !outcome.Failed();
    };
    // Part: what was not saved; Read: whether the request that failed was a read made before
    // the store. A store whose wait was given up may still be carried out: it is said as every
    // dialog says it, never as not made.
    const auto why = [&](const std::string& Part, bool Read = false) {
        if (outcome.Abandoned && !Read) {
            // Kept in the form and not in this call, so that the failure texts of a later attempt
            // are also told that an earlier store may have gone through.
            FSaveGivenUp = true;
            return SaveFailureText(FSettings, outcome);
        }
        // Three causes are told apart: a read whose wait was given up, a server that cannot be
        // reached, and a request the server refused.
        const std::string cause = outcome.Abandoned ? SaveFailureText(FSettings, outcome, true, FSaveGivenUp)
                                  : IsServerUnreachable(outcome.Result)
                                      ? ServerUnreachableText(FSettings, outcome.Reason)
                                      : SaveRefusedText(outcome.Result, outcome.Reason);
        return FormatShown("%s\r\n%s", Part, cause);
    };

    const int account = cmbAccounts->currentIndex();
    if (account >= 0 && static_cast<size_t>(account) < FAccounts.size() &&
        FAccounts[static_cast<size_t>(account)].AccountID != FBackup.AccountID) {
        const char* const notChanged = "Le compte de stockage de la sauvegarde n'a pas \xE9t\xE9 modifi\xE9.";
        // Read again: the record as the server has it now (another console may have renamed
        // the backup or changed its options), with only the account this dialog changed.
        TKsBackupStruct current{};
        const int64_t backupId = FBackup.ID;
        if (!send([&] { return ksbGetBackupInformation(FSettings, backupId, &current, FSession); })) {
            return why(notChanged, true);
        }
        // Three records go into the merge: the backup as it was loaded, the same with the account
        // chosen here, and the one the server holds now. Starting from the loaded record makes the
        // account the only difference made by this dialog.
        TKsBackupStruct mine = FBackup;
        mine.AccountID = FAccounts[static_cast<size_t>(account)].AccountID;
        std::optional<TKsBackupStruct> changed =
            MergeConfirmed(this, FBackup, mine, current, BackupFields(), FGivenUp ? &*FGivenUp : nullptr);
        // No merged record means no request is sent, so the text is returned without a cause from
        // the server.
        if (!changed) {
            return notChanged;
        }
        int64_t newBackupID = -1;
        if (!send([&] { return ksbUpdateBackupSettings(FSettings, FSession, &*changed, -1, 0, &newBackupID); })) {
            if (outcome.Abandoned) {
                // The record that may have been stored after all; the merge of the next attempt is
                // given it along with the server's current one.
                FGivenUp = *changed;
            }
            return why(notChanged);
        }
        // The stored record becomes the new reference, so a second OK after a later refusal finds
        // no change of account and does not ask or send it again.
        FBackup = *changed;
        FGivenUp.reset();
    }
    // Nothing below may run on unknown links: the account change is kept and the users are left as
    // the server has them.
    if (!FAssociationsKnown) {
        return {};
    }
    // Deletions first: a user removed and added again must end up linked, and the server
    // refuses a second link of one user to one backup. A link deleted or stored is no longer
    // pending, so that an OK after a refusal sends only what is left.
    for (const TKsUserBackupAssociationStruct& deleted : CollectDeletedAssociations()) {
        const int64_t id = deleted.ID;
        if (!send([&] { return ksbDeleteUserBackupAssociation(FSettings, id, FSession); })) {
            const int64_t userId = deleted.UserID;
            return why(FormatShown("L'utilisateur %s n'a pas \xE9t\xE9 retir\xE9 de la sauvegarde.",
                                   LoginOrIdText(UserLoginText(userId), userId)));
        }
        FChanged = 1;
        // This does not disturb the loop, which runs over the separate list returned by
        // CollectDeletedAssociations. Once the link is gone from here, a retry no longer reports
        // it as deleted.
        std::erase_if(FLoadedAssociations,
                      [id](const TKsUserBackupAssociationStruct& Loaded) { return Loaded.ID == id; });
    }
    // A text here means either that the current links could not be read or that the administrator
    // declined to overwrite. A failed outcome marks the first case, and only then is a cause added
    // to the text.
    if (const std::string kept = MergeOthersRights(send); !kept.empty()) {
        return outcome.Failed() ? why(kept, true) : kept;
    }
    for (int row = 0; row < FUsersModel.TopLevelCount(); ++row) {
        TKsUserBackupAssociationWrapper& node = FUsersModel.TopLevel(row)->Data;
        if (node.Modified == 0) {
            continue;
        }
        TKsUserBackupAssociationStruct association{};
        association.ID = node.ID;
        association.UserID = node.UserID;
        association.BackupID = FBackup.ID;
        association.CanBackup = node.CanBackup != 0;
        association.CanClear = node.CanClear != 0;
        association.CanRestore = node.CanRestore != 0;
        int64_t newID = -1;
        if (!send([&] { return ksbUpdateUserBackupAssociation(FSettings, &association, &newID, FSession); })) {
            return why(
                FormatShown("Les droits de l'utilisateur %s sur la sauvegarde n'ont pas \xE9t\xE9 enregistr\xE9s.",
                            RowLoginText(node)));
        }
        FChanged = 1;
        // Cleared after the server accepted the row. If rows 1 and 2 are stored and row 3 is
        // refused, the next OK starts again with row 3.
        node.Modified = 0;
        node.BackupID = FBackup.ID;
        if (node.ID == -1) {
            // The new link takes the server's id and joins the loaded ones, so from now on it
            // behaves like any stored link: an edit updates it and removing its row is seen as a
            // deletion.
            node.ID = newID;
            association.ID = newID;
            FLoadedAssociations.push_back(association);
        }
    }
    return {};
}

// Before edited rights are stored, reads the links again and merges in what another console
// changed since the load. Send is the caller's way of running a request, so a failure ends up in
// the caller's outcome. Returns an empty text when the rows are ready to be stored, else the
// message to show, with the rows left as they were.
std::string TBackupForm::MergeOthersRights(const std::function<bool(const std::function<uint32_t()>&)>& Send)
{
    bool edited = false;
    for (int row = 0; row < FUsersModel.TopLevelCount(); ++row) {
        const TKsUserBackupAssociationWrapper& node = FUsersModel.TopLevel(row)->Data;
        // New rows do not count: the server holds no earlier rights for them, so there is nothing
        // to merge and the read is spared.
        edited = edited || (node.Modified != 0 && node.ID != -1);
    }
    if (!edited) {
        return {};
    }
    const char* const notSaved = "Les droits des utilisateurs sur la sauvegarde n'ont pas \xE9t\xE9 enregistr\xE9s.";
    TKsUsersBackupsAssociations current;
    const int64_t backupId = FBackup.ID;
    if (!Send([&] {
            uint32_t result = 0;
            LoadUsersOfBackup(FSettings, current, FSession, backupId, &result);
            return result;
        })) {
        return notSaved;
    }
    const auto find = [](const TKsUsersBackupsAssociations& List, int64_t ID) -> const TKsUserBackupAssociationStruct* {
        const auto found = std::find_if(List.begin(), List.end(),
                                        [ID](const TKsUserBackupAssociationStruct& Item) { return Item.ID == ID; });
        // The pointer leads into the list that was searched and holds while that list is
        // unchanged, as both are during the loop below.
        return found == List.end() ? nullptr : &*found;
    };
    std::vector<TKsFieldConflict> conflicts;
    std::vector<std::pair<TKsUserBackupAssociationWrapper*, TKsUserBackupAssociationStruct>> merged;
    for (int row = 0; row < FUsersModel.TopLevelCount(); ++row) {
        TKsUserBackupAssociationWrapper& node = FUsersModel.TopLevel(row)->Data;
        const TKsUserBackupAssociationStruct* read = find(FLoadedAssociations, node.ID);
        const TKsUserBackupAssociationStruct* now = find(current, node.ID);
        // A link removed elsewhere meanwhile is the server's to refuse (566).
        if (node.Modified == 0 || node.ID == -1 || read == nullptr || now == nullptr) {
            continue;
        }
        // Starts from the loaded link and takes the three rights from the row. For a link loaded
        // with backup only, where restore was ticked here and backup was removed elsewhere, read
        // has backup, mine has backup and restore, and now has neither.
        TKsUserBackupAssociationStruct mine = *read;
        mine.CanBackup = node.CanBackup != 0;
        mine.CanRestore = node.CanRestore != 0;
        mine.CanClear = node.CanClear != 0;
        const std::string who = RowLoginText(node);
        std::vector<TKsFieldConflict> rowConflicts;
        merged.emplace_back(&node, MergeChangedFields(*read, mine, *now, AssociationFields(who), rowConflicts));
        // Conflicts are gathered over all users, so that one question covers them instead of one
        // per row.
        conflicts.insert(conflicts.end(), rowConflicts.begin(), rowConflicts.end());
    }
    if (!ConfirmOverwrite(this, conflicts)) {
        return notSaved;
    }
    // The rows are changed only now, after the answer, so a refusal leaves the edits as typed. The
    // node pointers are still good because no row was added or removed meanwhile. Modified stays
    // set, and the caller's loop stores the merged rights.
    for (auto& [node, rights] : merged) {
        node->CanBackup = rights.CanBackup ? 1 : 0;
        node->CanRestore = rights.CanRestore ? 1 : 0;
        node->CanClear = rights.CanClear ? 1 : 0;
    }
    UsersLinked->viewport()->update();
    return {};
}

void TBackupForm::btnCancelClick()
{
    reject();
}

TKsRequestOutcome TBackupForm::RemoveBackup(bool Delete)
{
    // The deletion runs and is judged on the loader's thread, where the gateway's text of its
    // failure is; a session the server lost is opened again before the request is sent again.
    const int64_t backupId = FBackup.ID;
    return RunSessionRequest(
        FSettings, FSession,
        [Delete, backupId](const TKsConnectionSettings& Settings, int64_t Session) {
            return Delete ? ksbDeleteBackup(Settings, backupId, Session) : ksbDetachBackup(Settings, backupId, Session);
        },
        Delete ? "Suppression d'une sauvegarde..." : "D\xE9tachement d'une sauvegarde...");
}

void TBackupForm::btnDeleteClick()
{
    if (KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                               "Etes vous s\xFBr de vouloir supprimer la sauvegarde ?") != TKsMessageAnswer::Yes) {
        return;
    }
    // On a failure the dialog stays open and the backup can still be edited or tried again.
    if (const TKsRequestOutcome outcome = RemoveBackup(true); outcome.Failed()) {
        ShowError(DeleteFailureText(FSettings, outcome, "Impossible de supprimer la sauvegarde.", ""));
        return;
    }
    FChanged = 1;
    // Closes without going through SaveBackup: edits still pending concern a backup that is no
    // longer there and are dropped.
    accept();
}

void TBackupForm::btnDetachClick()
{
    if (KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                               "Etes vous s\xFBr de vouloir d\xE9tacher la sauvegarde ?") != TKsMessageAnswer::Yes) {
        return;
    }
    if (const TKsRequestOutcome outcome = RemoveBackup(false); outcome.Failed()) {
        ShowError(DeleteFailureText(FSettings, outcome, "Impossible de d\xE9tacher la sauvegarde.", ""));
        return;
    }
    FChanged = 1;
    // As after a deletion, the dialog closes without saving what was still pending.
    accept();
}

void TBackupForm::btnTestClick()
{
    TCheckBackupStorageForm::ShowCheckBackupStorage(FSettings, FSession, FBackup.ID);
}

void TBackupForm::btnShowFilesForBackupClick()
{
    // The tree takes the button's place before the loading starts; LoadFileTree puts the button
    // back if it fails.
    DirTree->show();
    btnShowFilesForBackup->hide();
    LoadFileTree();
}

void TBackupForm::LoadFileTree()
{
    const TKsRequestOutcome failure =
        RunSessionLoader(
            FSettings, FSession,
            [this](const TKsConnectionSettings& Settings, int64_t Session) {
                // The model is emptied before the store because its nodes point into it. Both are
                // cleared where the loader is made, so each loader starts from an empty tree and
                // cannot add the roots a second time.
                FFilesModel.Clear();
                FPathTree.Clear();
                return std::make_unique<TBackupFilesLoader>(Settings, Session, FRoots, FPathTree);
            },
            "Chargement des fichiers de la sauvegarde...")
            ->Outcome;
    if (failure.Failed()) {
        // A tree missing the files of a root would pass for a backup without them: none is
        // shown, and the button stays to try again.
        FPathTree.Clear();
        DirTree->hide();
        btnShowFilesForBackup->show();
        ShowLoadFailure(this, FSettings, failure);
        return;
    }
    // The whole tree reaches the view in one reset.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The model is filled on the GUI thread after the loader has ended, so nothing changes the
    // store while its nodes are being mirrored.
    FFilesModel.Fill([this] {
        for (const auto& top : FPathTree.TopLevel()) {
            AddFileNodes(FFilesModel, nullptr, *top);
        }
    });
    for (int row = 0; row < FFilesModel.TopLevelCount(); ++row) {
        // Opens the top level only, so the first folders of each root are visible and deeper ones
        // wait for a click.
        DirTree->expand(FFilesModel.IndexOf(FFilesModel.TopLevel(row)));
    }
    QApplication::restoreOverrideCursor();
}

void TBackupForm::lblStorageLocationClick()
{
    // Only a folder of this machine is handed to the desktop; any other text the server sent
    // opens nothing.
    const std::string location = QStringToText(lblStorageLocation->text());
    std::error_code error;
    // The label's text serves as the path. Its two placeholder texts begin with a parenthesis and
    // so fail the test for a leading slash. The overload with an error code is used so that an
    // unreadable path gives false instead of throwing.
    if (!location.empty() && location.front() == '/' && std::filesystem::is_directory(location, error)) {
        KsDialogs().OpenLocalFolder(location);
    }
}
