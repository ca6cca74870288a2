/*
 * Builds, checks and saves the storage account dialog's record, and turns a chosen folder into the
 * access string that names it to the server. A picked or typed folder goes through BuildLocation,
 * which splits and encodes it into FLocation; SaveAccount checks the fields, merges an edit with
 * the server's current record and sends the result. FAccount stays the base of comparison until
 * the server accepts a save. A request given up midway leaves a copy of what was sent, which the
 * next save uses to avoid making the account twice. The free functions at the top hold the path,
 * text and occupation rules and need no dialog.
 */
#include "StorageAccountFormUnit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksExceptions.h"
#include "ksFieldChecks.h"
#include "ksRecordMerge.h"
#include "ksRereadMerge.h"
#include "ksTextEdit.h"
#include "ksLinkLabel.h"
#include "ksQtText.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksThreadLoaders.h"
#include "ksUtils.h"
#include "ksVaultHome.h"
#include "liblinkgateintf.h"

namespace {

// 1024 x 1024 x 1024 bytes. StorageOccupation compares strictly below it, so a volume with exactly
// this much free is judged by its share alone.
constexpr int64_t kFewSpaceBytes = 1073741824;
// Both size captions also serve as the labels' first text, so the labels hold a bare "%s" until
// ShowAccount formats them; the frame around them is hidden until then.
constexpr char kTotalSizeCaption[] = "Taille totale du volume : %s";
constexpr char kSizeLeftCaption[] = "Taille restante sur le volume : %s";
// The bar's own text says what its figure is: the share of the whole volume taken, whoever
// took it, not of the account's files.
constexpr char kOccupationFormat[] = "%p % du volume utilis\xE9s";

// Clears the whole field first, so nothing of a longer earlier text stays behind the new one, then
// copies at most N - 1 bytes, so the last byte is a terminating zero. A field of 8 bytes takes 7
// bytes of text; the rest is cut without notice, which is why callers check lengths beforehand.
template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    std::memset(Field, 0, N);
    std::memcpy(Field, Text.data(), std::min(Text.size(), N - 1));
}

QLabel* MakeLabel(const std::string& Text, QWidget* Parent)
{
    return new QLabel(TextToQString(Text), Parent);
}

// Word wrap lets these long hints follow the dialog's width. The label belongs to Parent, which
// deletes it.
TKsLinkLabel* MakeLinkLabel(const char* Name, const std::string& Caption, QWidget* Parent)
{
    auto* label = new TKsLinkLabel(Parent);
    label->setObjectName(QLatin1String(Name));
    label->SetCaption(Caption);
    label->setWordWrap(true);
    return label;
}

// The fields the dialog shows, by their labels.
const std::vector<TKsMergedField<TKsStorageAccountStruct>>& AccountFields()
{
    // Built once, on the first call. Each entry pairs a reader, which gives the text up to the
    // terminator, with a copier, which moves the whole array; SaveAccount hands the list to
    // RereadAndMerge. An editable field added to the dialog needs an entry here to take part in
    // the merge.
    static const std::vector<TKsMergedField<TKsStorageAccountStruct>> fields = {
        {"Nom du compte de stockage", [](const TKsStorageAccountStruct& A) { return CharArrayToString(A.Name); },
         [](TKsStorageAccountStruct& To, const TKsStorageAccountStruct& From) {
             std::memcpy(To.Name, From.Name, sizeof To.Name);
         }},
        {"Localisation du compte", [](const TKsStorageAccountStruct& A) { return CharArrayToString(A.Path); },
         [](TKsStorageAccountStruct& To, const TKsStorageAccountStruct& From) {
             std::memcpy(To.Path, From.Path, sizeof To.Path);
         }},
    };
    return fields;
}

} // namespace

// Gives the home folder when the address in use is this machine's own, and an empty string
// otherwise. The redirect host, when set, decides alone: Host "localhost" with a redirect to
// another machine counts as remote. Case is ignored for the names, and any address starting with
// "127." counts as local.
std::string LocalServerHome(const TKsConnectionSettings& Settings)
{
    const bool redirected = Settings.RedirectHost[0] != '\0';
    const std::string host = LowerCase(CharArrayToString(redirected ? Settings.RedirectHost : Settings.Host));
    const bool local = host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
    return local ? VaultHomeFolder() : std::string();
}

// Cuts an absolute folder into the root and the path below it, without slashes at either end:
// "/srv/backups/" gives "/" and the 11 characters from index 1 to 11, "srv/backups". An empty or
// relative folder gives false with both outputs empty. The outputs are cleared before Folder is
// read, so neither may be the same string as Folder.
bool SplitDrivePath(const std::string& Folder, std::string& VolumeRoot, std::string& SubPath)
{
    VolumeRoot.clear();
    SubPath.clear();
    if (Folder.empty() || Folder.front() != '/') {
        return false;
    }
    VolumeRoot = "/";
    const size_t first = Folder.find_first_not_of('/');
    // A folder made of slashes alone is the root itself: SubPath stays empty and the split still
    // succeeds.
    if (first != std::string::npos) {
        SubPath = Folder.substr(first, Folder.find_last_not_of('/') + 1 - first);
    }
    return true;
}

TKsAccessStringKey MakeAccessStringKey(const std::string& Key, const std::string& Value)
{
    return TKsAccessStringKey{Key, Value};
}

TKsAccessStringsKeyArray AccessStringKeysFromArray(std::initializer_list<TKsAccessStringKey> Keys)
{
    return TKsAccessStringsKeyArray(Keys);
}

// Parses the string, sets the one key and builds it anew. Result is written last, so it may be the
// same string as AccessString, as BuildDriveAccessString does.
void SetAccessStringValue(const std::string& AccessString, const std::string& Key, const std::string& Value,
                          std::string& Result)
{
    TKsAccessStringsKeyArray items = ParseAccessString(AccessString);
    SetAccessStringKey(items, Key, Value);
    Result = BuildAccessString(items);
}

// Assembles the keys in a fixed order, then sets "sm" according to Flags; with neither flag the
// key is not added here. The work is done in a local string, so if a step throws, Result keeps its
// former value.
void BuildDriveAccessString(const std::string& VolumeRoot, const std::string& SubPath, const std::string& SValue,
                            std::string& Result, int32_t Flags)
{
    std::string text = BuildAccessString(AccessStringKeysFromArray({
        MakeAccessStringKey("p", "win-native"),
        MakeAccessStringKey("fm", "bydrivepath"),
        MakeAccessStringKey("fv", VolumeRoot),
        MakeAccessStringKey("sp", SubPath),
        MakeAccessStringKey("s", SValue),
    }));
    if ((Flags & kDriveAccessDiskFree) != 0) {
        SetAccessStringValue(text, "sm", "df", text);
    }
    // Applied after the disk-free flag, so when both are given "a" is the last value set for "sm".
    if ((Flags & kDriveAccessAny) != 0) {
        SetAccessStringValue(text, "sm", "a", text);
    }
    Result = text;
}

// Prefers the folder worked out from the access string; the record's DisplayLocation is the
// fallback when the path does not resolve.
std::string AccountFolderText(const TKsStorageAccountStruct& Account)
{
    std::string folder;
    return ResolveAccountPath(CharArrayToString(Account.Path), folder) ? folder
                                                                       : CharArrayToString(Account.DisplayLocation);
}

// Gives "Name (folder)", or the name alone when no folder is known, so that no empty brackets are
// shown.
std::string AccountEntryText(const TKsStorageAccountStruct& Account)
{
    const std::string folder = AccountFolderText(Account);
    return folder.empty() ? CharArrayToString(Account.Name)
                          : FormatShown("%s (%s)", CharArrayToString(Account.Name), folder);
}

// Always gives a record that can be listed: a failed read yields one with a placeholder name, such
// as "Compte de stockage #12 (non lu)", instead of an error, so one unreadable account does not
// spoil a list.
TKsStorageAccountStruct ReadListedAccount(TKsConnectionSettings& Settings, int64_t& Session, int64_t AccountID)
{
    TKsStorageAccountStruct account{};
    const TKsRequestOutcome read =
        RunSessionRequest(Settings, Session, [&](const TKsConnectionSettings& Connection, int64_t Current) {
            return ksbGetStorageAccountInformation(Connection, AccountID, &account, Current);
        });
    if (read.Failed()) {
        // The failed call may have filled part of the record, so it is emptied before the
        // placeholder name goes in.
        account = TKsStorageAccountStruct{};
        CopyToCharArray(account.Name, FormatShown("Compte de stockage #%d (non lu)", AccountID));
    }
    // Set after both outcomes, because the reset above drops the number the caller needs to
    // recognise the account.
    account.AccountID = AccountID;
    return account;
}

// Gives an empty string when Location fits, else the message with the folder's size and the
// longest one allowed. One byte of the field is kept for the terminator. With a location 10 bytes
// over the room and a folder of 120, the limit told is 110; the inner minimum keeps the unsigned
// subtraction from going below zero.
std::string StorageLocationLengthProblem(const std::string& Folder, const std::string& Location)
{
    constexpr size_t kPathRoom = sizeof(TKsStorageAccountStruct::Path) - 1;
    if (Location.size() <= kPathRoom) {
        return "";
    }
    // The access string grows with the folder byte for byte: what it holds beyond the room is
    // what the folder must lose.
    const size_t longest = Folder.size() - std::min(Folder.size(), Location.size() - kPathRoom);
    return FormatShown("Ce dossier est trop long pour un compte de stockage : %d octets, au plus %d ; un caract\xE8re "
                       "accentu\xE9 en compte deux.",
                       Folder.size(), longest);
}

// Works in doubles so the ratio is not cut to a whole number. For 40 GiB with 5 GiB free, 35 / 40
// is 87.5, rounded to 88 percent, and a free share of 0.125 raises no warning; with 4 GiB free the
// share is 0.1 and the warning is set. Percent is not bounded here: ShowAccount does that.
TKsStorageOccupation StorageOccupation(int64_t TotalSize, int64_t FreeSpace)
{
    TKsStorageOccupation occupation;
    // A volume that reports no total (the server could not read it, or only part of it) has no
    // share to show; dividing by it would show nonsense.
    if (TotalSize <= 0) {
        return occupation;
    }
    const double total = static_cast<double>(TotalSize);
    const double free = static_cast<double>(FreeSpace);
    occupation.Available = true;
    occupation.Percent = static_cast<int>(std::nearbyint((total - free) / total * 100.0));
    occupation.FewSpace = FreeSpace < kFewSpaceBytes || free / total <= 0.1;
    return occupation;
}

// A null Account means a new one. The pages must be made before ShowAccount and the connections,
// since they create the widgets both of these use. The record is copied, so the caller's stays
// untouched while the dialog is open.
TStorageAccountForm::TStorageAccountForm(const TKsConnectionSettings& Settings, const TKsStorageAccountStruct* Account,
                                         int64_t Session, QWidget* Parent)
    : TKsTypingDialog(Parent), pcStorage(new QTabWidget(this)),
      btnValidate(new QPushButton(QStringLiteral("&Valider"), this)),
      btnCancel(new QPushButton(QStringLiteral("&Annuler"), this)), FSession(Session), FSettings(Settings)
{
    setObjectName(QStringLiteral("StorageAccountForm"));
    pcStorage->setObjectName(QStringLiteral("pcStorage"));
    btnValidate->setObjectName(QStringLiteral("btnValidate"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnValidate->setDefault(true);

    tsGeneral = MakeGeneralPage();
    tsStorageOccupation = MakeOccupationPage();
    tsAdvanced = MakeAdvancedPage();
    pcStorage->addTab(tsGeneral, TextToQString("G\xE9n\xE9ral"));
    pcStorage->addTab(tsStorageOccupation, QStringLiteral("Occupation du volume de stockage"));
    pcStorage->addTab(tsAdvanced, TextToQString("Avanc\xE9"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnValidate);
    buttons->addWidget(btnCancel);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(pcStorage, 1);
    whole->addLayout(buttons);
    resize(460, 380);

    // The number a new account carries until the server gives it one; SaveAccount puts the real
    // one in its place.
    FAccount.AccountID = -1;
    if (Account != nullptr) {
        FEditing = true;
        FAccount = *Account;
        // Keeps the stored access string as it is, so saving without choosing another folder sends
        // the same location back.
        FLocation = FAccount.Path;
        ShowAccount();
    }
    pcStorage->setCurrentWidget(tsGeneral);
    lbeStorageAccountName->setFocus();

    connect(btnValidate, &QPushButton::clicked, this, [this] { btnValidateClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnBrowse, &QPushButton::clicked, this, [this] { btnBrowseClick(); });
    connect(btnManuelAdd, &QPushButton::clicked, this, [this] { btnManuelAddClick(); });
}

QWidget* TStorageAccountForm::MakeGeneralPage()
{
    auto* page = new QWidget(pcStorage);
    page->setObjectName(QStringLiteral("tsGeneral"));
    lblNameHint =
        MakeLinkLabel("lblNameHint",
                      "<b>Nom du compte de stockage: </b> Le nom du compte sert \xE0 identifier de mani\xE8re "
                      "humaine un lieu de stockage de sauvegardes.",
                      page);
    lbeStorageAccountName = new TKsTextEdit(page, sizeof(TKsStorageAccountStruct::Name));
    lbeStorageAccountName->setObjectName(QStringLiteral("lbeStorageAccountName"));
    lblNameNote = new TKsFieldNote("lblNameNote", page);
    WatchFieldLength(lbeStorageAccountName, lblNameNote);
    lblPathHint =
        MakeLinkLabel("lblPathHint",
                      "<b>Localisation du compte: </b> Les donn\xE9\x65s des sauvegardes seront stock\xE9\x65s "
                      "\xE0 l'emplacement d\xE9\x66ini ci-dessous.<br>Par cons\xE9quent, il est crucial de "
                      "choisir un p\xE9riph\xE9rique fiable et s\xE9\x63uris\xE9 (par exemple, un disque RAID "
                      "tol\xE9rant aux pannes).",
                      page);
    lbeStorageAccountPath = new TKsTextEdit(page);
    lbeStorageAccountPath->setObjectName(QStringLiteral("lbeStorageAccountPath"));
    // Not typed into directly: a folder comes in through the two buttons, so it passes through
    // BuildLocation, where it is encoded and its length checked.
    lbeStorageAccountPath->setReadOnly(true);
    lblPathNote = new TKsFieldNote("lblPathNote", page);
    btnBrowse = new QPushButton(QStringLiteral("&Parcourir"), page);
    btnBrowse->setObjectName(QStringLiteral("btnBrowse"));
    btnManuelAdd = new QPushButton(QStringLiteral("Ajout manuel"), page);
    btnManuelAdd->setObjectName(QStringLiteral("btnManuelAdd"));

    auto* pathButtons = new QHBoxLayout;
    pathButtons->addStretch();
    pathButtons->addWidget(btnBrowse);
    pathButtons->addWidget(btnManuelAdd);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lblNameHint);
    layout->addWidget(MakeLabel("Nom du compte de stockage :", page));
    layout->addWidget(lbeStorageAccountName);
    layout->addWidget(lblNameNote);
    layout->addSpacing(12);
    layout->addWidget(lblPathHint);
    layout->addWidget(MakeLabel("Localisation du compte :", page));
    layout->addWidget(lbeStorageAccountPath);
    layout->addWidget(lblPathNote);
    layout->addLayout(pathButtons);
    layout->addStretch();
    return page;
}

// Stacks two frames, one explaining that no figures exist and one showing them; ShowAccount makes
// exactly one of them visible.
QWidget* TStorageAccountForm::MakeOccupationPage()
{
    auto* page = new QWidget(pcStorage);
    page->setObjectName(QStringLiteral("tsStorageOccupation"));
    pnStorageOccupationNotAvailable = new QFrame(page);
    pnStorageOccupationNotAvailable->setObjectName(QStringLiteral("pnStorageOccupationNotAvailable"));
    auto* notAvailable =
        MakeLabel("Impossible de visualiser l'espace occup\xE9 et l'espace restant sur le "
                  "p\xE9riph\xE9rique de stockage, car l'op\xE9ration a \xE9\x63hou\xE9\x65 ou qu'elle "
                  "n'est pas applicable au volume utilis\xE9. ",
                  pnStorageOccupationNotAvailable);
    notAvailable->setWordWrap(true);
    (new QVBoxLayout(pnStorageOccupationNotAvailable))->addWidget(notAvailable);

    pnStorageOccupationAvailable = new QFrame(page);
    pnStorageOccupationAvailable->setObjectName(QStringLiteral("pnStorageOccupationAvailable"));
    lblTotalSize = MakeLabel(kTotalSizeCaption, pnStorageOccupationAvailable);
    lblTotalSize->setObjectName(QStringLiteral("lblTotalSize"));
    lblSizeLeft = MakeLabel(kSizeLeftCaption, pnStorageOccupationAvailable);
    lblSizeLeft->setObjectName(QStringLiteral("lblSizeLeft"));
    pbOccupation = new QProgressBar(pnStorageOccupationAvailable);
    pbOccupation->setObjectName(QStringLiteral("pbOccupation"));
    // With this range the bar's value is itself a percentage, so the "%p" in its format prints the
    // same figure as StorageOccupation's.
    pbOccupation->setRange(0, 100);
    pbOccupation->setFormat(TextToQString(kOccupationFormat));
    lblWarnFewDiskSpace =
        MakeLinkLabel("lblWarnFewDiskSpace",
                      "<b>Attention: </b> le volume exploit\xE9 par le compte de stockage ne comporte plus qu'un "
                      "gigaoctet de libre ou moins de 10% d'espace disque pour stocker les donn\xE9\x65s "
                      "sauvegard\xE9\x65s. Ce manque de place peut provoquer l'impossibilit\xE9 de valider les futures "
                      "sauvegardes. ",
                      pnStorageOccupationAvailable);
    auto* available = new QVBoxLayout(pnStorageOccupationAvailable);
    available->addWidget(lblTotalSize);
    available->addWidget(lblSizeLeft);
    available->addWidget(MakeLabel("Occupation :", pnStorageOccupationAvailable));
    available->addWidget(pbOccupation);
    available->addWidget(lblWarnFewDiskSpace);
    available->addStretch();

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(pnStorageOccupationNotAvailable);
    layout->addWidget(pnStorageOccupationAvailable);
    // Hidden until ShowAccount has real figures to put in it.
    pnStorageOccupationAvailable->setVisible(false);
    return page;
}

// Shows the raw access string and the account's number for information; nothing here is read back
// on a save.
QWidget* TStorageAccountForm::MakeAdvancedPage()
{
    auto* page = new QWidget(pcStorage);
    page->setObjectName(QStringLiteral("tsAdvanced"));
    lblVSAAccessPathLabel = MakeLabel("Cha\xEEne d'acc\xE8s au volume :", page);
    lblVSAAccessPathLabel->setObjectName(QStringLiteral("lblVSAAccessPathLabel"));
    mmVSAPath = new QPlainTextEdit(page);
    mmVSAPath->setObjectName(QStringLiteral("mmVSAPath"));
    mmVSAPath->setReadOnly(true);
    lblObjectID = MakeLabel(kObjectIdCaption, page);
    lblObjectID->setObjectName(QStringLiteral("lblObjectID"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lblVSAAccessPathLabel);
    layout->addWidget(mmVSAPath, 1);
    layout->addWidget(lblObjectID);
    return page;
}

// Copies FAccount into the widgets of all three pages. The name and path fields hold the text
// shown to the user, while the advanced page holds the access string as stored.
void TStorageAccountForm::ShowAccount()
{
    lbeStorageAccountName->SetText(FAccount.Name);
    lbeStorageAccountPath->SetText(AccountFolderText(FAccount));
    mmVSAPath->setPlainText(TextToQString(FAccount.Path));
    lblObjectID->setText(TextToQString(ObjectIdCaption(FAccount.AccountID)));

    const TKsStorageOccupation occupation = StorageOccupation(FAccount.TotalSize, FAccount.FreeSpace);
    pnStorageOccupationNotAvailable->setVisible(!occupation.Available);
    pnStorageOccupationAvailable->setVisible(occupation.Available);
    if (!occupation.Available) {
        return;
    }
    lblTotalSize->setText(TextToQString(FormatShown(kTotalSizeCaption, FormatByteSize(FAccount.TotalSize))));
    lblSizeLeft->setText(TextToQString(FormatShown(kSizeLeftCaption, FormatByteSize(FAccount.FreeSpace))));
    // A volume reporting more free space than its total gives a negative percentage, for example
    // -20 for 120 free out of 100. QProgressBar ignores a value outside its range, so it is
    // brought back to 0 to 100 first.
    pbOccupation->setValue(std::clamp(occupation.Percent, 0, 100));
    lblWarnFewDiskSpace->setVisible(occupation.FewSpace);
}

bool TStorageAccountForm::ExecuteNew(const TKsConnectionSettings& Settings, int64_t Session)
{
    TStorageAccountForm form(Settings, nullptr, Session);
    form.exec();
    return form.Saved();
}

// Gives false without opening the dialog when the record cannot be read. Account is changed only
// after a successful save, so on a cancel the caller keeps what it had.
bool TStorageAccountForm::ExecuteEdit(const TKsConnectionSettings& Settings, TKsStorageAccountStruct& Account,
                                      int64_t Session)
{
    // The server's record now: another console may have changed it since Account was read.
    TKsStorageAccountStruct current{};
    const int64_t accountId = Account.AccountID;
    if (!ReadDialogRecord(Settings, Session, [&](const TKsConnectionSettings& Connection, int64_t Current) {
            return ksbGetStorageAccountInformation(Connection, accountId, &current, Current);
        })) {
        return false;
    }
    TStorageAccountForm form(Settings, &current, Session);
    form.exec();
    if (form.Saved()) {
        Account = form.FAccount;
    }
    return form.Saved();
}

void TStorageAccountForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Running FormShow again then would take half-typed text as the starting state and
    // return to the first tab.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

// Prepares the dialog as it opens. The occupation and advanced tabs are hidden for a new account,
// which has no figures, access string or number yet.
void TStorageAccountForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
    pcStorage->setCurrentWidget(tsGeneral);
    pcStorage->setTabVisible(pcStorage->indexOf(tsStorageOccupation), FEditing);
    pcStorage->setTabVisible(pcStorage->indexOf(tsAdvanced), FEditing);
    // Taken last, once the fields hold their starting text: HasTyping compares against this state
    // to tell whether the user changed something.
    FShown = TypedState(this);
}

bool TStorageAccountForm::HasTyping() const
{
    return TypedState(this) != FShown;
}

void TStorageAccountForm::btnValidateClick()
{
    // The dialog closes only when the save succeeds; FSaved is set before accept so that the
    // Execute functions report it.
    if (RunSave([this] { return SaveAccount(); })) {
        FSaved = 1;
        accept();
    }
}

void TStorageAccountForm::btnCancelClick()
{
    reject();
}

void TStorageAccountForm::btnBrowseClick()
{
    // The dialog box works on a copy, so FPendingFolder changes only when a folder is confirmed;
    // the last one chosen is offered as the starting point.
    std::string folder = FPendingFolder;
    if (KsDialogs().SelectFolder(this, GetApplicationTitle(), folder)) {
        FPendingFolder = folder;
        BuildLocation();
    }
}

// Takes a typed path the same way as a browsed one. Here the text may be relative, a case
// BuildLocation handles by leaving the location empty.
void TStorageAccountForm::btnManuelAddClick()
{
    std::string folder = FPendingFolder;
    if (KsDialogs().InputBox(this, GetApplicationTitle(), "Entrez le chemin \xE0 un r\xE9pertoire existant :", false,
                             folder)) {
        FPendingFolder = folder;
        BuildLocation();
    }
}

// Turns FPendingFolder into FLocation and shows it. "/srv/backups" becomes an access string with
// "fv" set to "/", "sp" to "srv/backups" and "sm" to "df". If encoding throws, the error is shown
// and the field and FLocation stay as they were.
void TStorageAccountForm::BuildLocation()
{
    std::string volumeRoot;
    std::string subPath;
    std::string location;
    // A relative folder names no place the server could find: no location, so that a save
    // asks for one.
    if (SplitDrivePath(FPendingFolder, volumeRoot, subPath)) {
        try {
            BuildDriveAccessString(volumeRoot, subPath, "", location, kDriveAccessDiskFree);
        } catch (const EKsException& Error) {
            KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                                   Error.Message());
            return;
        }
    }
    // Set before the length check, so that a refused folder is visible beside the note that
    // explains the refusal.
    lbeStorageAccountPath->SetText(FPendingFolder);
    // A folder the record cannot hold is refused whole, never kept cut: the location stays as
    // it was and a save is refused the same way until another folder is chosen.
    if (const std::string tooLong = StorageLocationLengthProblem(FPendingFolder, location); !tooLong.empty()) {
        FLongFolder = tooLong;
        lblPathNote->Say(tooLong);
        return;
    }
    // From here the folder fits, so an earlier refusal no longer blocks a save. A relative folder
    // also gets here, with an empty location that SaveAccount turns down.
    FLongFolder.clear();
    FLocation = location;
    FFolder = location.empty() ? std::string() : FPendingFolder;
    lblPathNote->Say(StorageFolderProblem(FFolder, LocalServerHome(FSettings)));
}

// Gives true only once the server has accepted the record. The local checks come first, so a wrong
// field costs no request; then an abandoned creation is looked up, an edit is merged, and the
// result is sent.
bool TStorageAccountForm::SaveAccount()
{
    ShowFieldLength(lbeStorageAccountName, lblNameNote);
    if (const std::string problem = StorageNameProblem(lbeStorageAccountName->Text()); !problem.empty()) {
        return RefuseField(lbeStorageAccountName, lblNameNote, problem);
    }
    // Must be checked on its own: FLocation still holds the previous location, and without this
    // test the save would quietly keep it while the field shows the refused folder.
    if (!FLongFolder.empty()) {
        return RefuseField(btnBrowse, lblPathNote, FLongFolder);
    }
    if (const std::string problem = StorageFolderProblem(FFolder, LocalServerHome(FSettings)); !problem.empty()) {
        return RefuseField(btnBrowse, lblPathNote, problem);
    }
    if (FLocation.empty()) {
        KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                               "Vous devez entrer un chemin d 'acc\xE8s.");
        return false;
    }
    // An earlier creation was given up without a known result, so the server may have made the
    // account. If it is found, FEditing becomes true and the code below updates it instead of
    // creating a second one.
    if (!FEditing && FNewAbandoned && !AdoptAbandonedNew()) {
        return false;
    }
    // The changes go into a copy, because FAccount must remain the record as last read, against
    // which the merge tells what this dialog changed.
    TKsStorageAccountStruct account = FAccount;
    PutText(account.Name, lbeStorageAccountName->Text());
    PutText(account.Path, FLocation);
    if (FEditing) {
        // Read again: what another console changed meanwhile is kept, only what this dialog
        // changed goes on top of it, and a field both changed is said first.
        const int64_t accountId = FAccount.AccountID;
        // An empty result stops the save and leaves the dialog open. FGivenUp, when set, is the
        // edit sent by an abandoned request, which the server may already hold.
        const std::optional<TKsStorageAccountStruct> merged = RereadAndMerge(
            this, FSettings, FSession, FAccount, account, AccountFields(),
            [accountId](const TKsConnectionSettings& Settings, int64_t Session, TKsStorageAccountStruct& Current) {
                return ksbGetStorageAccountInformation(Settings, accountId, &Current, Session);
            },
            {}, nullptr, FGivenUp ? &*FGivenUp : nullptr);
        if (!merged) {
            return false;
        }
        account = *merged;
    }
    int64_t newId = -1;
    const TKsRequestOutcome outcome =
        RunSessionRequest(FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session) {
            return ksbUpdateStorageAccount(Settings, &account, &newId, Session);
        });
    // A refused save leaves the dialog open, saying why (the server's reason for a folder that
    // cannot hold backups among them), with nothing of it taken as saved.
    if (outcome.Failed()) {
        // An abandoned request may still have been carried out, so what was sent is remembered: a
        // creation for AdoptAbandonedNew to search for, an edit for the next merge. Other failures
        // record nothing.
        if (outcome.Abandoned && !FEditing) {
            FNewAbandoned = true;
            FAbandonedNew = account;
        } else if (outcome.Abandoned) {
            FGivenUp = account;
        }
        ShowSaveFailure(this, FSettings, outcome);
        return false;
    }
    FAccount = account;
    // newId matters for a creation only; an edited account keeps its own number.
    FAccount.AccountID = FEditing ? FAccount.AccountID : newId;
    FGivenUp.reset();
    return true;
}

// Looks for the account an abandoned creation may have made. It gives false only when the list
// cannot be loaded; true means the save may go on, whether or not an account was found. When none
// is found the flag stays set, so a later attempt looks again.
bool TStorageAccountForm::AdoptAbandonedNew()
{
    TKsStorageAccountStructs accounts;
    const TKsRequestOutcome listed = RunSessionLoad(
        FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result) {
            LoadStorageAccounts(Settings, accounts, Session, Result);
        });
    // Without the list there is no telling whether the account exists, so the save stops rather
    // than risk a duplicate.
    if (listed.Failed()) {
        ShowSaveFailure(this, FSettings, listed, true, true);
        return false;
    }
    // The newest account with what was sent: the server numbers new accounts upwards.
    const TKsStorageAccountStruct* made = nullptr;
    // Compares with what was sent, not with the fields, which the user may have changed since. If
    // accounts 12 and 15 both match, 15 is taken.
    for (const TKsStorageAccountStruct& account : accounts) {
        if (CharArrayToString(account.Name) == CharArrayToString(FAbandonedNew.Name) &&
            CharArrayToString(account.Path) == CharArrayToString(FAbandonedNew.Path) &&
            (made == nullptr || account.AccountID > made->AccountID)) {
            made = &account;
        }
    }
    if (made != nullptr) {
        // From now on the dialog edits the found account. Its record becomes the merge base, so
        // changes typed after the abandoned attempt are treated as edits to it.
        FEditing = true;
        FAccount = *made;
        FNewAbandoned = false;
    }
    return true;
}
