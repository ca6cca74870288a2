/*
 * Builds and runs the modal dialog that gives a server its first storage account, group and
 * administrator. A click on OK runs ApplyConfiguration, which checks the input with CheckTyped,
 * builds the records with MakeFirstRecords and has StoreFirstRecords send them on a loader, so the
 * widgets are read only before and after the server calls. The records must be stored in order,
 * since the group carries the account's id and the user the group's. A step that fails comes back
 * as a TSetupFailure, its box is shown, and the dialog stays open for another try.
 * ExecuteFirstRunSetup hands the password out only when everything was stored.
 */
#include "ConfigNorvexFormUnit.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "StorageAccountFormUnit.h"
#include "ksClock.h"
#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksExceptions.h"
#include "ksLinkLabel.h"
#include "ksQtText.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"
#include "profilestore.h"

namespace {

// A hex escape takes in every hex digit that follows it, so the "fa" after \xE9 is spelled
// \x66\x61: written plainly, "\xE9fa" would be read as one escape too large for a char. The same
// holds for the other texts here that have \x63, \x64 or \x65.
constexpr char kAccountName[] = "Compte de sauvegarde par d\xE9\x66\x61ut";
constexpr char kGroupDomain[] = "norvex";
// The digest length announced to ksbHashObject. The buffer in MakeFirstRecords is one byte longer
// and starts zeroed, so that a digest of the full 254 still ends in a zero.
constexpr int kHashCapacity = 254;

// Copies Text into a fixed field of a record, cut to N - 1 bytes so that a final zero remains:
// with N = 8, "kestrum@kestrum" becomes "kestrum". N comes from the array's type, so a pointer
// does not compile here.
template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    // Zeroing the whole field gives the text its end and leaves nothing of a longer earlier text
    // behind a shorter one.
    std::memset(Field, 0, N);
    std::memcpy(Field, Text.data(), std::min(Text.size(), N - 1));
}

// Parent owns the label. Word wrap makes the label's height depend on its width, which the
// constructor counts on when it asks the layout for its height at 579.
TKsLinkLabel* MakeLinkLabel(const char* Name, const std::string& Caption, QWidget* Parent)
{
    auto* label = new TKsLinkLabel(Parent);
    label->setObjectName(QLatin1String(Name));
    label->SetCaption(Caption);
    label->setWordWrap(true);
    return label;
}

bool IsBlankOrControl(char c)
{
    // Without the cast, a platform with signed chars would see bytes from 0x80 up as negative and
    // take them for blanks: \xE9 would be -23 instead of 233.
    return static_cast<unsigned char>(c) <= 32;
}

// Moves two indices inwards over bytes up to 32 and keeps what lies between, inner blanks
// included: "\t a b " gives "a b". A text of nothing but such bytes ends with first equal to last
// and gives an empty one.
std::string Trimmed(const std::string& Text)
{
    size_t first = 0;
    size_t last = Text.size();
    while (first < last && IsBlankOrControl(Text[first])) {
        ++first;
    }
    while (last > first && IsBlankOrControl(Text[last - 1])) {
        --last;
    }
    return Text.substr(first, last - first);
}

// Closes the session on every path out of the set-up.
class TSessionGuard {
public:
    // Settings are kept by reference, so they must outlive the guard; the session must already be
    // open.
    TSessionGuard(const TKsConnectionSettings& Settings, int64_t Session) : FSettings(Settings), FSession(Session) {}
    ~TSessionGuard() { ksbCloseSession(FSettings, FSession); }
    // A copy would close the same session a second time.
    TSessionGuard(const TSessionGuard&) = delete;
    TSessionGuard& operator=(const TSessionGuard&) = delete;

private:
    const TKsConnectionSettings& FSettings;
    int64_t FSession;
};

// The first records of a server never configured: the default storage account over Location,
// the group "norvex" and its administrator "root" with the digest of Password. The group's
// account and the user's group are the ids the server gives those (StoreFirstRecords).
struct TFirstRecords {
    // The braces initialise each record, so a field that MakeFirstRecords does not set holds no
    // random bytes when it is sent.
    TKsStorageAccountStruct Account{};
    TKsGroupStruct Group{};
    TKsUserStruct User{};
};

// Needs no server, so it runs on the GUI thread before the loader starts.
// Group.DefaultStorageAccount and User.GroupID are left for StoreFirstRecords, as their ids do not
// exist yet.
TFirstRecords MakeFirstRecords(const std::string& Location, const std::string& Password)
{
    char hash[kHashCapacity + 1] = {};
    // The password is hashed exactly as typed, outer blanks included: " abc" is four bytes.
    // CheckTyped trims only to see whether anything was typed, so a later login has to give the
    // same blanks.
    ksbHashObject(Password.data(), static_cast<int32_t>(Password.size()), hash, kHashCapacity);

    TFirstRecords records;
    TKsStorageAccountStruct& account = records.Account;
    // -1 stands for a record that has no id yet; StoredAccountId and StoredGroupId give the same
    // value for "not found".
    account.AccountID = -1;
    // Names in the catalog are UTF-8, as the console sends what is typed; these are its own
    // Latin-1 words.
    PutText(account.Name, Latin1ToUtf8(kAccountName));
    // Location is the access string from CheckTyped and goes in unconverted. StoredAccountId
    // compares this field with what the server holds, so a change in how the string is built would
    // keep an earlier try's account from being found.
    PutText(account.Path, Location);
    TKsGroupStruct& group = records.Group;
    group.GroupID = -1;
    PutText(group.GroupDomain, kGroupDomain);
    PutText(group.Description, Latin1ToUtf8("Utilisateurs du syst\xE8me de sauvegarde"));
    group.DefaultUserMask = 255;
    TKsUserStruct& user = records.User;
    user.UserID = -1;
    PutText(user.UserName, "root");
    PutText(user.UserFullName, Latin1ToUtf8("Administrateur du syst\xE8me de sauvegarde"));
    PutText(user.PasswordHash, hash);
    user.Rights = 63;
    user.GraceStartDate = LocalNowSeconds();
    return records;
}

// The step of the set-up that failed.
enum class TSetupFailure { None, NoAnswer, NoSession, Account, Group, User };

// The id of the account with Account's name and path that an earlier try stored, else -1.
int64_t StoredAccountId(const TKsConnectionSettings& Settings, int64_t Session, const TKsStorageAccountStruct& Account)
{
    // The list starts empty: if nothing is loaded, the loop does not run and -1 makes the caller
    // store the account.
    TKsStorageAccountStructs accounts;
    LoadStorageAccounts(Settings, accounts, Session);
    for (const TKsStorageAccountStruct& existing : accounts) {
        // Name and path must both match, byte for byte. The name is the same in every try, so it
        // alone would take an account over another folder: after a try with one folder, a second
        // try with a different one finds nothing here and stores its own account.
        if (std::strcmp(existing.Name, Account.Name) == 0 && std::strcmp(existing.Path, Account.Path) == 0) {
            return existing.AccountID;
        }
    }
    return -1;
}

// The id of the group "norvex" that an earlier try stored, else -1.
int64_t StoredGroupId(const TKsConnectionSettings& Settings, int64_t Session)
{
    TKsGroupStructs groups;
    LoadGroups(Settings, groups, Session);
    for (const TKsGroupStruct& existing : groups) {
        if (SameText(existing.GroupDomain, kGroupDomain)) {
            return existing.GroupID;
        }
    }
    return -1;
}

// Stores Records in a session of the built-in SystemUser, closed on every path out, in order:
// the account, the group with its id, the user with the group's; the first step that fails.
// What an earlier try left is taken again: the server refuses a second group "norvex" and would
// keep a second account. Runs on the loader's thread.
TSetupFailure StoreFirstRecords(TKsConnectionSettings& Settings, const TKsUserSettings& SystemUser,
                                TFirstRecords& Records)
{
    // Asked first so that a server that does not answer gets its own message, with host and port,
    // instead of the one for a refused session.
    if (!IsSuccess(ksbTestConnection(Settings))) {
        return TSetupFailure::NoAnswer;
    }
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, SystemUser.UserName, "", -1, 0);
    TKsOpenSessionResult opened{};
    ksbOpenSessionEx(&opened, &Settings, request);
    // Returns before the guard exists, as there is no session to close.
    if (opened.Success == 0) {
        return TSetupFailure::NoSession;
    }
    const int64_t session = opened.SessionID;
    // From here each return closes the session, still on the loader's thread. The guard needs its
    // name: an unnamed temporary would close the session at the end of this very line.
    TSessionGuard closing(Settings, session);

    int64_t accountId = StoredAccountId(Settings, session, Records.Account);
    // An id found above skips the call, through the short-circuit of &&. With account 7 stored
    // earlier, nothing is sent and the group gets 7; with -1 the record is sent and accountId
    // receives the new id.
    if (accountId == -1 && !IsSuccess(ksbUpdateStorageAccount(Settings, &Records.Account, &accountId, session))) {
        return TSetupFailure::Account;
    }
    int64_t groupId = StoredGroupId(Settings, session);
    // Has to stand between the two updates: accountId is settled only after the first, and the
    // second sends the group with it.
    Records.Group.DefaultStorageAccount = accountId;
    if (groupId == -1 && !IsSuccess(ksbUpdateGroup(Settings, &Records.Group, &groupId, session))) {
        return TSetupFailure::Group;
    }
    Records.User.GroupID = groupId;
    int64_t userId = -1;
    // No search for an earlier user comes first: this is the last record, so a try that succeeded
    // here had nothing left to repeat.
    if (!IsSuccess(ksbUpdateUser(Settings, &Records.User, &userId, session))) {
        return TSetupFailure::User;
    }
    return TSetupFailure::None;
}

// What the box of a set-up that failed at Failure (not None) says, the server being Host:Port.
std::string SetupFailureText(TSetupFailure Failure, const std::string& Host, int32_t Port)
{
    // There is no default, so a compiler that warns about unhandled enumerators can point here
    // when a step is added to TSetupFailure. None leads to the empty text at the end.
    switch (Failure) {
    case TSetupFailure::None:
        break;
    case TSetupFailure::NoAnswer:
        return FormatShown("Le serveur ne r\xE9ponds pas.\r\nAssurez-vous que le service est bien d\xE9marr\xE9 sur "
                           "%s:%d puis recommencez.",
                           Host, Port);
    case TSetupFailure::NoSession:
        return "Impossible de se connecter en tant qu'administrateur syst\xE8me.\r\nV\xE9rifiez que le serveur "
               "n'est pas d\xE9j\xE0 configur\xE9, puis recommencez.";
    case TSetupFailure::Account:
        return "Impossible de cr\xE9\x65r le compte de sauvegarde.";
    case TSetupFailure::Group:
        return "Impossible de cr\xE9\x65r le groupe d'utilisateurs.";
    case TSetupFailure::User:
        return "Impossible de cr\xE9\x65r l'utilisateur.";
    }
    return {};
}

} // namespace

void MakePublicConnectionSettings(const std::string& Host, int32_t Port, TKsConnectionSettings& Settings,
                                  TKsUserSettings& User)
{
    // Zeroed as raw memory, so what is not set below stays zero; the same is done for User. Both
    // structures must therefore remain plain data, without members that have constructors.
    std::memset(&Settings, 0, sizeof(Settings));
    PutText(Settings.Host, Host);
    Settings.Port = Port;
    std::memset(&User, 0, sizeof(User));
    PutText(User.UserName, "kestrum@kestrum");
}

bool ExecuteFirstRunSetup(const std::string& Host, int32_t Port, std::string& Password)
{
    // Cleared first, so that a set-up given up leaves an empty password and not the caller's
    // earlier one.
    Password.clear();
    TConfigNorvexForm form(Port, Host);
    // The result of exec is not used: Done is true only after an OK whose records were all stored,
    // however the dialog was closed.
    form.exec();
    if (form.Done()) {
        Password = form.ChosenPassword();
    }
    return form.Done();
}

// Only keeps the target and builds the window; the server is first contacted on OK. Each widget
// has a parent and each layout belongs to a widget or to another layout, so Qt deletes them with
// the dialog.
TConfigNorvexForm::TConfigNorvexForm(int32_t Port, const std::string& Host, QWidget* Parent)
    : QDialog(Parent), FTargetPort(Port), FTargetHost(Host)
{
    setObjectName(QStringLiteral("ConfigNorvexForm"));
    lblNeverConfigured = MakeLinkLabel(
        "lblNeverConfigured",
        "<b>Le logiciel n'a jamais \xE9t\xE9 configur\xE9 et celui-ci doit \xEAtre param\xE8tr\xE9 maintenant.\r\n</b>",
        this);
    gbConfigAdmin = new QGroupBox(TextToQString("Configuration de l'identit\xE9 de l'administrateur : "), this);
    gbConfigAdmin->setObjectName(QStringLiteral("gbConfigAdmin"));
    lblConfigUserPassword = MakeLinkLabel(
        "lblConfigUserPassword",
        "Le groupe d'utilisateurs <b>\"norvex\"</b> va \xEAtre cr\xE9\xE9 et l'utilisateur <b>\"root@norvex\"</b> va "
        "\xEAtre ajout\xE9 comme administrateur du r\xE9seau de sauvegarde. Vous utiliserez ce login pour vous "
        "reconnecter et g\xE9rer les \xE9l\xE9ments du logiciel. Choisissez maintenant le mot de passe de cet "
        "utilisateur :\r\n\r\n",
        gbConfigAdmin);
    // The password lands in the user record's hash, which holds what the profile store hashes.
    lbePassword = new TKsTextEdit(gbConfigAdmin, sizeof(TKsUserSettings::Password));
    lbePassword->setObjectName(QStringLiteral("lbePassword"));
    lbePassword->setEchoMode(QLineEdit::Password);
    // Typed twice: a typo in a masked field would lock out the only administrator.
    lbePasswordConfirm = new TKsTextEdit(gbConfigAdmin, sizeof(TKsUserSettings::Password));
    lbePasswordConfirm->setObjectName(QStringLiteral("lbePasswordConfirm"));
    lbePasswordConfirm->setEchoMode(QLineEdit::Password);
    auto* adminLayout = new QVBoxLayout(gbConfigAdmin);
    adminLayout->addWidget(lblConfigUserPassword);
    adminLayout->addWidget(new QLabel(QStringLiteral("Mot de passe de \"root@norvex\" :"), gbConfigAdmin));
    adminLayout->addWidget(lbePassword);
    adminLayout->addWidget(new QLabel(QStringLiteral("Confirmez le mot de passe :"), gbConfigAdmin));
    adminLayout->addWidget(lbePasswordConfirm);

    gbConfigStorageAccount = new QGroupBox(QStringLiteral("Configuration du compte de stockage : "), this);
    gbConfigStorageAccount->setObjectName(QStringLiteral("gbConfigStorageAccount"));
    lblStorageAccountLabel = MakeLinkLabel(
        "lblStorageAccountLabel",
        "Le compte de stockage par d\xE9\x66\x61ut accueille les donn\xE9\x65s sauvegard\xE9\x65s des utilisateurs. "
        "Choisissez un r\xE9pertoire situ\xE9 sur un support de stockage <b>fiable</b> (le mieux \xE9tant un "
        "volume RAID) et pouvant contenir <b>suffisamment de donn\xE9\x65s</b> utilisateur : ",
        gbConfigStorageAccount);
    lbeStorageAccount = new TKsTextEdit(gbConfigStorageAccount);
    lbeStorageAccount->setObjectName(QStringLiteral("lbeStorageAccount"));
    btnBrowse = new QPushButton(QStringLiteral("&Parcourir..."), gbConfigStorageAccount);
    btnBrowse->setObjectName(QStringLiteral("btnBrowse"));
    auto* folderLine = new QHBoxLayout;
    folderLine->addWidget(lbeStorageAccount, 1);
    folderLine->addWidget(btnBrowse);
    auto* storageLayout = new QVBoxLayout(gbConfigStorageAccount);
    storageLayout->addWidget(lblStorageAccountLabel);
    storageLayout->addWidget(
        new QLabel(TextToQString("Dossier de stockage par d\xE9\x66\x61ut :"), gbConfigStorageAccount));
    storageLayout->addLayout(folderLine);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(ConsolePicture("wait.png").scaledToHeight(40, Qt::SmoothTransformation));
    lbeReplications = MakeLinkLabel(
        "lbeReplications",
        "Il est de votre responsabilit\xE9 d'assurer la s\xE9\x63urit\xE9 des donn\xE9\x65s sauvegard\xE9\x65s et de "
        "la base de donn\xE9\x65s interne au logiciel. Il est <b>vivement conseill\xE9</b> de mettre en place des "
        "proc\xE9\x64ures de replication des donn\xE9\x65s coupl\xE9\x65s \xE0 des sauvegardes r\xE9guli\xE8res de la "
        "base de donn\xE9\x65s. Pour plus d'informations, vous pouvez consulter la <link>section \"Support\"</link> "
        "de notre site Internet. \r\n\r\n\r\n",
        this);
    auto* replications = new QHBoxLayout;
    replications->addWidget(Image1, 0, Qt::AlignTop);
    replications->addWidget(lbeReplications, 1);

    btnOK = new QPushButton(QStringLiteral("&OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("&Annuler"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);

    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(8, 8, 8, 8);
    whole->setSpacing(4);
    adminLayout->setSpacing(2);
    storageLayout->setSpacing(2);
    whole->addWidget(lblNeverConfigured);
    whole->addWidget(gbConfigAdmin);
    whole->addWidget(gbConfigStorageAccount);
    whole->addLayout(replications);
    whole->addLayout(buttons);
    // 579 x 399 with the small dialog font of the original; taller when this desktop's font
    // needs it, so that every explanation reads whole.
    setFixedWidth(579);
    // Asked only once the layout is filled, since wrapped labels need more lines in a narrow
    // window. A needed height of 520 gives 520, one of 350 gives 399, and so does the -1 of a
    // layout whose height does not depend on its width.
    setFixedHeight(std::max(399, whole->heightForWidth(579)));

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnBrowse, &QPushButton::clicked, this, [this] { btnBrowseClick(); });
    connect(lbeReplications, &TKsLinkLabel::LinkClicked, this, [this] { lbeReplicationsLinkClick(); });
}

void TConfigNorvexForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // A spontaneous show event comes from the window system, for instance when a minimised window
    // is restored; the title is set only when the program itself shows the dialog.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TConfigNorvexForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
}

void TConfigNorvexForm::keyPressEvent(QKeyEvent* Event)
{
    // Goes through the button, so that Escape and a click take the same path, and returns so that
    // QDialog does not handle the key as well.
    if (Event->key() == Qt::Key_Escape) {
        btnCancel->click();
        return;
    }
    QDialog::keyPressEvent(Event);
}

void TConfigNorvexForm::btnOKClick()
{
    // Set anew by each OK. After a failure the dialog stays open with what was typed, and the
    // administrator can correct it and try again.
    FDone = ApplyConfiguration();
    if (FDone) {
        // Taken before accept ends exec, as ExecuteFirstRunSetup reads it right after. Until a try
        // succeeds it stays empty.
        FChosenPassword = lbePassword->Text();
        accept();
    }
}

void TConfigNorvexForm::btnCancelClick()
{
    reject();
}

void TConfigNorvexForm::btnBrowseClick()
{
    // The folder typed so far is handed to the chooser, and the edit changes only when a folder
    // was chosen.
    std::string folder = lbeStorageAccount->Text();
    if (KsDialogs().SelectFolder(this, GetApplicationTitle(), folder)) {
        lbeStorageAccount->SetText(folder);
    }
}

void TConfigNorvexForm::lbeReplicationsLinkClick()
{
    KsDialogs().OpenWebAddress(kSupportWebAddress);
}

// Its result is false in every case, so that a check can show its box and give up in a single
// return.
bool TConfigNorvexForm::Fail(const std::string& Message)
{
    KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), Message);
    return false;
}

bool TConfigNorvexForm::ApplyConfiguration()
{
    std::string location;
    if (!CheckTyped(location)) {
        return false;
    }
    TFirstRecords records = MakeFirstRecords(location, lbePassword->Text());
    TKsConnectionSettings settings;
    TKsUserSettings systemUser;
    MakePublicConnectionSettings(FTargetHost, FTargetPort, settings, systemUser);
    // The requests run on a loader; the step that failed picks the box shown afterwards.
    TSetupFailure failure = TSetupFailure::None;
    // The lambda works on this function's locals by reference, so the call has to be finished
    // before they are read or go out of scope; failure is read on the next line.
    RunServerCall([&] { failure = StoreFirstRecords(settings, systemUser, records); });
    return failure == TSetupFailure::None || Fail(SetupFailureText(failure, FTargetHost, FTargetPort));
}

bool TConfigNorvexForm::CheckTyped(std::string& Location)
{
    const std::string password = lbePassword->Text();
    // The trimmed copy serves this test alone: three blanks are refused, while " abc " passes and
    // keeps its blanks.
    if (Trimmed(password).empty()) {
        return Fail("Vous devez entrer un mot de passe.");
    }
    if (lbePasswordConfirm->Text() != password) {
        return Fail("Le mot de passe et sa confirmation ne sont pas identiques.");
    }
    const std::string folder = lbeStorageAccount->Text();
    // With an error_code, is_directory does not throw for a path that cannot be examined: it gives
    // false and the box below is shown.
    std::error_code error;
    if (folder.empty() || !std::filesystem::is_directory(folder, error)) {
        return Fail("Le dossier du compte de storage n'existe pas.");
    }
    // The folder is made absolute and then normalised as text, "/data/../save" becoming "/save",
    // so that different spellings of one folder lead to the same Location, on which the search for
    // an earlier account depends.
    std::string volumeRoot;
    std::string subPath;
    // An existing folder given relative to the console's working folder would mean another
    // place to the server: it is taken as the absolute folder it names here.
    SplitDrivePath(std::filesystem::absolute(folder, error).lexically_normal().string(), volumeRoot, subPath);
    // The exception is turned into a box here, because it would otherwise leave through the slot
    // of the OK button, and Qt does not support exceptions thrown across its event handling.
    // Location counts only when the result is true.
    try {
        BuildDriveAccessString(volumeRoot, subPath, "", Location, kDriveAccessDiskFree);
    } catch (const EKsException& Error) {
        return Fail(Error.Message());
    }
    return true;
}
