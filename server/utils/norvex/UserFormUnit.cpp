/*
 * Runs the dialog that creates or edits one user, with the rules it needs for proposing logins,
 * packing rights into bits and summing storage. ExecuteNew and ExecuteEdit read what the form
 * needs from the server, then show it modally. SaveUser is a chain of checks and questions that
 * stops at the first refusal; after it ChangedUser builds the record and SendUser merges it, for
 * an edit, with the server's current one and sends it. FUser is the record the dialog started from
 * and the baseline of those comparisons, so a save replaces it only once the send has succeeded.
 */
#include "UserFormUnit.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "BackupFormUnit.h"
#include "StatsUtils.h"
#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksFieldChecks.h"
#include "ksTextEdit.h"
#include "ksLinkLabel.h"
#include "ksLockObject.h"
#include "ksNorvexViewRules.h"
#include "ksQtText.h"
#include "ksRecordMerge.h"
#include "ksRereadMerge.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksThreadLoaders.h"
#include "ksUtils.h"
#include "profilestore.h"

namespace {

// A hex escape takes in every hex digit that follows it, so a letter from a to f after an accent
// is itself escaped: a plain e after \xE9 would be read as part of the number.
constexpr char kNoGroup[] = "Impossible d'ajouter un utilisateur car il n'existe encore aucun groupe "
                            "auquel le lier.\r\n"
                            "Cr\xE9\x65z d'abord un groupe puis ajoutez ensuite un utilisateur.";
constexpr char kNoPassword[] = "Impossible de continuer car aucun mot de passe n'a \xE9t\xE9 "
                               "sp\xE9\x63ifi\xE9 pour l'utilisateur.";

constexpr char kUserRemovedMeanwhile[] = "Impossible d'enregistrer : l'utilisateur a \xE9t\xE9 supprim\xE9 "
                                         "depuis l'ouverture de ce dialogue. Rien n'a \xE9t\xE9 enregistr\xE9.";

// Bits of the rights word (bit 0 is the lowest).
constexpr uint32_t kRightEnabled = 0;
// No box shows this bit or kRightEnabled; BuildUserRights sets both whatever is ticked.
constexpr uint32_t kRightAlwaysSet = 1;
constexpr uint32_t kRightCreateBackup = 2;
constexpr uint32_t kRightModifyBackup = 3;
constexpr uint32_t kRightRemoveBackup = 4;
constexpr uint32_t kRightAdmin = 5;
// From here on a set bit is a refusal, the reverse of the bits above: the matching box is ticked
// when the bit is clear.
constexpr uint32_t kRefuseBackup = 7;
constexpr uint32_t kRefuseClear = 8;
constexpr uint32_t kRefuseRestore = 9;

// The captions of the rights' boxes, which a question about a box changed elsewhere names.
constexpr char kCanCreateBackupCaption[] = "Autoris\xE9 \xE0 cr\xE9\x65r des sauvergardes";
constexpr char kCanModifyBackupCaption[] = "Autoris\xE9 \xE0 modifier ses sauvegardes";
constexpr char kCanRemoveBackupCaption[] = "Autoris\xE9 \xE0 supprimer ses sauvegardes";
constexpr char kAdminRightsCaption[] = "Droits d'administration";
constexpr char kDefaultCanBackupCaption[] = "Autoris\xE9 \xE0 sauvegarder";
constexpr char kDefaultCanClearCaption[] = "Autoris\xE9 \xE0 r\xE9initialiser ses sauvegardes";
constexpr char kDefaultCanRestoreCaption[] = "Autoris\xE9 \xE0 restaurer ses sauvegardes";

// Rights is signed in the record; the bit work is done on the unsigned value. RightsOf and
// SetRights are also the accessor pair that UserFields gives to MergedBit.
uint32_t RightsOf(const TKsUserStruct& User)
{
    return static_cast<uint32_t>(User.Rights);
}

void SetRights(TKsUserStruct& User, uint32_t Rights)
{
    User.Rights = static_cast<int32_t>(Rights);
}

TKsLinkLabel* MakeHint(const std::string& Caption, QWidget* Parent)
{
    auto* label = new TKsLinkLabel(Parent);
    label->SetCaption(Caption);
    label->setWordWrap(true);
    return label;
}

// Name may be null, for fixed captions that need no object name.
QLabel* MakeLabel(const char* Name, const std::string& Caption, QWidget* Parent)
{
    auto* label = new QLabel(TextToQString(Caption), Parent);
    if (Name != nullptr) {
        label->setObjectName(QLatin1String(Name));
    }
    return label;
}

QCheckBox* MakeCheckBox(const char* Name, const std::string& Caption, bool Checked, QWidget* Parent)
{
    auto* box = new QCheckBox(TextToQString(Caption), Parent);
    box->setObjectName(QLatin1String(Name));
    box->setChecked(Checked);
    return box;
}

} // namespace

// Proposes a login: a single word is taken whole, otherwise the first letter is joined to all that
// follows the first blank, without blanks. "Jean Marie Dupont" has its first blank at 4, so "J"
// and "MarieDupont" give "jmariedupont"; "Dupont" gives "dupont". An empty name has no blank and
// gives an empty login, so at(0) is reached only on text that holds something.
std::string MakeLoginFromFullName(const std::string& Name)
{
    // By characters, not bytes: the first letter of "\xC9lise" is one character in either
    // encoding.
    const QString trimmed = TextToQString(Trim(Name));
    QString login;
    const qsizetype blank = trimmed.indexOf(QLatin1Char(' '));
    if (blank < 0) {
        login = trimmed;
    } else {
        // A character outside the basic plane takes two QChar, a high surrogate first; taking one
        // would leave half a character in the login.
        login = trimmed.left(trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1);
        for (qsizetype i = blank + 1; i < trimmed.size(); ++i) {
            if (trimmed.at(i) != QLatin1Char(' ')) {
                login.append(trimmed.at(i));
            }
        }
    }
    // ASCII letters only are lowered, as the server compares logins.
    for (QChar& c : login) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) {
            c = QChar(c.unicode() - u'A' + u'a');
        }
    }
    return QStringToText(login);
}

// Tells whether a key typed in the login field may go in. The "@" is not accepted: the domain
// after it comes from the group and is shown by lblGroupExt.
bool IsLoginKeyAccepted(char32_t Key)
{
    // What the proposal from a full name can hold may be typed too: accented letters and
    // blanks besides ASCII.
    if (Key == U'\b' || Key == U' ' || (Key >= U'0' && Key <= U'9') || QChar::isLetter(Key)) {
        return true;
    }
    // The order of the tests matters. Without the limit of 128 the cast would cut larger code
    // points, so that U+2021 would pass as 0x21, "!"; and strchr finds the terminating zero too,
    // so key 0 has to be ruled out.
    return Key < 128 && Key != 0 && std::strchr("!#$%&*,-.:_~", static_cast<char>(Key)) != nullptr;
}

// Packs the boxes into the rights word. With the boxes as a new user's page shows them, bits 0 to
// 4 are set and the word is 0x1F; ticking AdminRights adds bit 5 and gives 0x3F; unticking
// DefaultCanClear instead adds bit 8 and gives 0x11F. Bits that are not named here come out as 0.
uint32_t BuildUserRights(const TKsUserRightBoxes& Boxes)
{
    uint32_t rights = 0;
    rights = TKsBitFieldWriter::SetBit(rights, kRightEnabled, true);
    rights = TKsBitFieldWriter::SetBit(rights, kRightAlwaysSet, true);
    rights = TKsBitFieldWriter::SetBit(rights, kRightCreateBackup, Boxes.CanCreateBackup);
    rights = TKsBitFieldWriter::SetBit(rights, kRightModifyBackup, Boxes.CanModifyBackup);
    rights = TKsBitFieldWriter::SetBit(rights, kRightRemoveBackup, Boxes.CanRemoveBackup);
    rights = TKsBitFieldWriter::SetBit(rights, kRightAdmin, Boxes.AdminRights);
    rights = TKsBitFieldWriter::SetBit(rights, kRefuseBackup, !Boxes.DefaultCanBackup);
    rights = TKsBitFieldWriter::SetBit(rights, kRefuseClear, !Boxes.DefaultCanClear);
    return TKsBitFieldWriter::SetBit(rights, kRefuseRestore, !Boxes.DefaultCanRestore);
}

// The inverse of BuildUserRights for the seven boxes. The two bits without a box and any unnamed
// bit are dropped, so unpacking a word and packing it again may not give the same word;
// ChangedUser allows for that.
TKsUserRightBoxes UserRightBoxes(uint32_t Rights)
{
    TKsUserRightBoxes boxes;
    boxes.CanCreateBackup = TKsBitFieldReader::IsBitSet(Rights, kRightCreateBackup);
    boxes.CanModifyBackup = TKsBitFieldReader::IsBitSet(Rights, kRightModifyBackup);
    boxes.CanRemoveBackup = TKsBitFieldReader::IsBitSet(Rights, kRightRemoveBackup);
    boxes.AdminRights = TKsBitFieldReader::IsBitSet(Rights, kRightAdmin);
    boxes.DefaultCanBackup = !TKsBitFieldReader::IsBitSet(Rights, kRefuseBackup);
    boxes.DefaultCanClear = !TKsBitFieldReader::IsBitSet(Rights, kRefuseClear);
    boxes.DefaultCanRestore = !TKsBitFieldReader::IsBitSet(Rights, kRefuseRestore);
    return boxes;
}

// Describes to RereadAndMerge the fields this dialog can change: a caption, a reader that gives
// the value as text, and a copier from one record to another. A new editable field needs an entry
// here to take part in the merge. The password digest has none, since SendUser puts it on after
// the merge. The list is built at the first call and shared by later ones.
const std::vector<TKsMergedField<TKsUserStruct>>& UserFields()
{
    static const std::vector<TKsMergedField<TKsUserStruct>> fields = {
        {"Nom complet", [](const TKsUserStruct& U) { return CharArrayToString(U.UserFullName); },
         [](TKsUserStruct& To, const TKsUserStruct& From) {
             std::memcpy(To.UserFullName, From.UserFullName, sizeof To.UserFullName);
         }},
        {"Nom de connexion", [](const TKsUserStruct& U) { return CharArrayToString(U.UserName); },
         [](TKsUserStruct& To, const TKsUserStruct& From) {
             std::memcpy(To.UserName, From.UserName, sizeof To.UserName);
         }},
        {"Groupe d'appartenance", [](const TKsUserStruct& U) { return std::to_string(U.GroupID); },
         [](TKsUserStruct& To, const TKsUserStruct& From) {
             // The record holds both the group's id and its domain; they travel together, or the
             // user would carry one group's id with another group's domain.
             To.GroupID = From.GroupID;
             std::memcpy(To.GroupDomain, From.GroupDomain, sizeof To.GroupDomain);
         },
         ShownAsId("groupe")},
        MergedBit<TKsUserStruct>(kCanCreateBackupCaption, kRightCreateBackup, RightsOf, SetRights),
        MergedBit<TKsUserStruct>(kCanModifyBackupCaption, kRightModifyBackup, RightsOf, SetRights),
        MergedBit<TKsUserStruct>(kCanRemoveBackupCaption, kRightRemoveBackup, RightsOf, SetRights),
        MergedBit<TKsUserStruct>(kAdminRightsCaption, kRightAdmin, RightsOf, SetRights),
        MergedBit<TKsUserStruct>(kDefaultCanBackupCaption, kRefuseBackup, RightsOf, SetRights, false),
        MergedBit<TKsUserStruct>(kDefaultCanClearCaption, kRefuseClear, RightsOf, SetRights, false),
        MergedBit<TKsUserStruct>(kDefaultCanRestoreCaption, kRefuseRestore, RightsOf, SetRights, false),
    };
    return fields;
}

// Turns a password into the text kept in PasswordHash. The buffer starts zeroed and is one byte
// longer than the size passed to the hash call, so the text read from it is terminated. The result
// is then cut to one less than the field's size, which leaves room for the terminator when
// SendUser copies it.
std::string UserPasswordDigest(const std::string& Password)
{
    char digest[255] = {};
    ksbHashObject(Password.data(), static_cast<int32_t>(Password.size()), digest, 254);
    std::string text(digest);
    return text.substr(0, sizeof(TKsUserStruct::PasswordHash) - 1);
}

// True when one of the links gives this user the right to back up. No link at all, or a link
// without CanBackup, gives false, which ShowOccupation counts as a backup merely shared with him.
bool IsBackupWriter(const TKsUsersBackupsAssociations& Links, int64_t UserID)
{
    return std::any_of(Links.begin(), Links.end(), [UserID](const TKsUserBackupAssociationStruct& Link) {
        return Link.UserID == UserID && Link.CanBackup;
    });
}

// Adds one backup to the sums: its complete and partial counters go into the same totals, while
// the backup counts once. With 10 complete files and 3 partial ones, Files grows by 13 and Backups
// by 1.
void AddBackupOccupation(TKsUserOccupation& Occupation, const TKsBackupExStruct& Extended)
{
    ++Occupation.Backups;
    for (const TKsContentCounters& counters : {Extended.Complete, Extended.Partial}) {
        Occupation.Files += counters.FileCount;
        Occupation.Versions += counters.VersionCount;
        Occupation.Total += counters.TotalSize;
        Occupation.Stored += counters.StoredSize;
    }
}

std::string SharedOccupationText(const TKsUserOccupation& Shared)
{
    return FormatShown("Sauvegardes d'autres utilisateurs partag\xE9\x65s avec lui sans droit de sauvegarde : %d, "
                       "%s (stock\xE9 : %s), non compt\xE9\x65s ci-dessus.",
                       Shared.Backups, FormatByteSize(Shared.Total), FormatByteSize(Shared.Stored));
}

// Builds the pages first, because the filling below writes into their widgets, then fills them for
// a new user (User null) or an existing one. For an existing user the filling reads from the
// server, so FSettings and FSession must be set by then.
TUserForm::TUserForm(const TKsConnectionSettings& Settings, const TKsGroupStructs& Groups, const TKsUserStruct* User,
                     const TKsActionsHistoryStructs& History, int64_t Session, QWidget* Parent)
    : TKsTypingDialog(Parent), pgUsers(new QTabWidget(this)),
      btnValidate(new QPushButton(QStringLiteral("&Valider"), this)),
      btnCancel(new QPushButton(QStringLiteral("&Annuler"), this)), FGroups(Groups), FSession(Session),
      FSettings(Settings)
{
    setObjectName(QStringLiteral("UserForm"));
    pgUsers->setObjectName(QStringLiteral("pgUsers"));
    btnValidate->setObjectName(QStringLiteral("btnValidate"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnValidate->setDefault(true);

    tsGeneral = MakeGeneralPage();
    tsStats = MakeStatsPage();
    tsRights = MakeRightsPage();
    tsPassword = MakePasswordPage();
    tsBrowseBackups = MakeBrowsePage();
    tsAdvanced = MakeAdvancedPage();
    pgUsers->addTab(tsGeneral, TextToQString("G\xE9n\xE9ral"));
    pgUsers->addTab(tsStats, QStringLiteral("Statistiques"));
    pgUsers->addTab(tsRights, QStringLiteral("Droits"));
    pgUsers->addTab(tsPassword, QStringLiteral("Mot de passe"));
    pgUsers->addTab(tsBrowseBackups, TextToQString("Exploration des donn\xE9\x65s"));
    pgUsers->addTab(tsAdvanced, TextToQString("Avanc\xE9"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnValidate);
    buttons->addWidget(btnCancel);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(pgUsers, 1);
    whole->addLayout(buttons);
    // Tall enough for the chart's upright dates to show whole.
    resize(560, 560);

    // Stands for a user who has no id yet; SendUser sends it as it is when creating one.
    FUser.UserID = -1;
    if (User == nullptr) {
        // The login follows the full name until a key is pressed in the login field.
        FAutoLogin = true;
        for (const TKsGroupStruct& group : FGroups) {
            cmbParentGroup->addItem(TextToQString(
                FormatShown("%s (%s)", CharArrayToString(group.Description), CharArrayToString(group.GroupDomain))));
        }
        pgUsers->setTabEnabled(pgUsers->indexOf(tsStats), false);
        // The combo's change signal is connected only further down, so the label after the login
        // is filled by hand for the first group.
        if (!FGroups.empty()) {
            cmbParentGroup->setCurrentIndex(0);
            lblGroupExt->setText(TextToQString("@" + CharArrayToString(FGroups.front().GroupDomain)));
        }
        gbServerOccupation->setVisible(false);
    } else {
        FEditing = true;
        FUser = *User;
        FHistory = History;
        ShowUser();
    }
    // A new user's password is typed on the general page; an existing user's is replaced through
    // the button of the password page.
    pnNewPassword->setVisible(!FEditing);
    pgUsers->setTabVisible(pgUsers->indexOf(tsAdvanced), FEditing);
    pgUsers->setCurrentWidget(tsGeneral);
    lbeFullName->setFocus();

    // The filter sees a key before the edit does, which is what lets eventFilter drop a refused
    // character.
    lbeUserName->installEventFilter(this);
    // Connected after the filling, so that setting texts and rows above runs no handler; ShowUser
    // calls the handlers it needs itself.
    connect(btnValidate, &QPushButton::clicked, this, [this] { btnValidateClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(cmbParentGroup, &QComboBox::currentIndexChanged, this, [this] { cmbParentGroupChange(); });
    connect(lbeFullName, &QLineEdit::textChanged, this, [this] { lbeFullNameChange(); });
    connect(btnAttribNewPassword, &QPushButton::clicked, this, [this] { btnAttribNewPasswordClick(); });
    connect(btnExploreBackups, &QPushButton::clicked, this, [this] { btnAttribNewPasswordClick(); });
    connect(cmbStatsViewMode, &QComboBox::currentIndexChanged, this, [this] { RefreshChart(); });
}

QWidget* TUserForm::MakeGeneralPage()
{
    auto* page = new QWidget(pgUsers);
    page->setObjectName(QStringLiteral("tsGeneral"));
    // The size is that of the record's array into which ChangedUser copies the text; the login
    // below follows the same rule.
    lbeFullName = new TKsTextEdit(page, sizeof(TKsUserStruct::UserFullName));
    lbeFullName->setObjectName(QStringLiteral("lbeFullName"));
    lbeUserName = new TKsTextEdit(page, sizeof(TKsUserStruct::UserName));
    lbeUserName->setObjectName(QStringLiteral("lbeUserName"));
    lblFullNameNote = new TKsFieldNote("lblFullNameNote", page);
    WatchFieldLength(lbeFullName, lblFullNameNote);
    lblUserNameNote = new TKsFieldNote("lblUserNameNote", page);
    WatchFieldLength(lbeUserName, lblUserNameNote);
    // Both password fields and their note sit in one panel, so the constructor can show or hide
    // them as a whole.
    pnNewPassword = new QWidget(page);
    pnNewPassword->setObjectName(QStringLiteral("pnNewPassword"));
    lbeNewPassword = new TKsTextEdit(pnNewPassword);
    lbeNewPassword->setObjectName(QStringLiteral("lbeNewPassword"));
    lbeNewPassword->setEchoMode(QLineEdit::Password);
    lbeNewPasswordConfirm = new TKsTextEdit(pnNewPassword);
    lbeNewPasswordConfirm->setObjectName(QStringLiteral("lbeNewPasswordConfirm"));
    lbeNewPasswordConfirm->setEchoMode(QLineEdit::Password);
    lblNewPasswordNote = new TKsFieldNote("lblNewPasswordNote", pnNewPassword);
    auto* password = new QFormLayout(pnNewPassword);
    password->setContentsMargins(0, 0, 0, 0);
    password->addRow(MakeLabel(nullptr, "Mot de passe :", pnNewPassword), lbeNewPassword);
    password->addRow(MakeLabel(nullptr, "Confirmation du mot de passe :", pnNewPassword), lbeNewPasswordConfirm);
    password->addRow(lblNewPasswordNote);
    lblGroupExt = MakeLabel("lblGroupExt", "", page);
    cmbParentGroup = new QComboBox(page);
    cmbParentGroup->setObjectName(QStringLiteral("cmbParentGroup"));

    auto* login = new QHBoxLayout;
    login->addWidget(lbeUserName, 1);
    login->addWidget(lblGroupExt);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(MakeHint("<b>Nom complet: </b>il sert \xE0 identifier "
                               "pr\xE9\x63is\xE9ment l'utilisateur du "
                               "syst\xE8me de sauvegarde.",
                               page));
    layout->addWidget(MakeLabel(nullptr,
                                "Nom complet (Nom et pr\xE9nom utilisateur / "
                                "d\xE9signation du poste...) :",
                                page));
    layout->addWidget(lbeFullName);
    layout->addWidget(lblFullNameNote);
    layout->addSpacing(8);
    layout->addWidget(MakeHint("<b>Nom de connexion: </b> unique et accol\xE9 au domaine de "
                               "groupe il consitue le nom "
                               "de connexion de l'utilisateur du syst\xE8me de sauvegarde.",
                               page));
    layout->addWidget(MakeLabel(nullptr, "Nom unique de connexion au syst\xE8me :", page));
    layout->addLayout(login);
    layout->addWidget(lblUserNameNote);
    layout->addSpacing(8);
    layout->addWidget(MakeHint("<b>Groupe d'appartenance: </b> sp\xE9\x63ifie le "
                               "groupe auquel cet utilisateur est "
                               "attach\xE9 (changer ce groupe modifie le nom de "
                               "connexion de l'utilisateur)",
                               page));
    layout->addWidget(MakeLabel(nullptr, "Groupe d'appartenance :", page));
    layout->addWidget(cmbParentGroup);
    layout->addSpacing(8);
    layout->addWidget(pnNewPassword);
    layout->addStretch();
    return page;
}

// Lays out the storage figures above the activity chart. The labels stay empty until
// ShowOccupation fills them, which happens only for an existing user.
QWidget* TUserForm::MakeStatsPage()
{
    auto* page = new QWidget(pgUsers);
    page->setObjectName(QStringLiteral("tsStats"));
    gbServerOccupation = new QGroupBox(QStringLiteral("Occupation serveur"), page);
    gbServerOccupation->setObjectName(QStringLiteral("gbServerOccupation"));
    lblFileCount = MakeLabel("lblFileCount", "", gbServerOccupation);
    lblVersionsCount = MakeLabel("lblVersionsCount", "", gbServerOccupation);
    lblSize = MakeLabel("lblSize", "", gbServerOccupation);
    lblSharedSize = MakeLabel("lblSharedSize", "", gbServerOccupation);
    lblSharedSize->setWordWrap(true);
    // Hidden until ShowOccupation finds backups shared with the user.
    lblSharedSize->setVisible(false);
    auto* occupation = new QVBoxLayout(gbServerOccupation);
    occupation->addWidget(lblFileCount);
    occupation->addWidget(lblVersionsCount);
    occupation->addWidget(lblSize);
    occupation->addWidget(lblSharedSize);

    auto* usage = new QGroupBox(QStringLiteral("Utilisation serveur"), page);
    cmbStatsViewMode = new QComboBox(usage);
    cmbStatsViewMode->setObjectName(QStringLiteral("cmbStatsViewMode"));
    // The row order matters: RefreshChart passes the row number, 0 to 4, to FillActivityChart as
    // the criterion. Moving an entry here would put a caption over another entry's figures.
    for (const char* mode : {"Transactions", "Activit\xE9 (fichiers trait\xE9s)", "Fichiers ajout\xE9s",
                             "Fichiers supprim\xE9s", "Erreurs sur fichiers"}) {
        cmbStatsViewMode->addItem(TextToQString(mode));
    }
    cmbStatsViewMode->setCurrentIndex(0);
    // The view takes ownership of the chart, so nothing here deletes it.
    ServerStatsChart = new QChartView(new QChart, usage);
    ServerStatsChart->setObjectName(QStringLiteral("ServerStatsChart"));
    ServerStatsChart->setMinimumHeight(280);
    auto* criterion = new QHBoxLayout;
    criterion->addWidget(MakeLabel(nullptr, "Crit\xE8re :", usage));
    criterion->addWidget(cmbStatsViewMode, 1);
    auto* usageLayout = new QVBoxLayout(usage);
    usageLayout->addLayout(criterion);
    usageLayout->addWidget(ServerStatsChart, 1);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(gbServerOccupation);
    layout->addWidget(usage, 1);
    return page;
}

QWidget* TUserForm::MakeRightsPage()
{
    auto* page = new QWidget(pgUsers);
    page->setObjectName(QStringLiteral("tsRights"));
    // The ticks given here are a new user's starting rights; for an existing user ShowRights
    // replaces them. The captions are shared with UserFields, so that a question about a right
    // names it as the page does.
    cbCanCreateBackup = MakeCheckBox("cbCanCreateBackup", kCanCreateBackupCaption, true, page);
    cbCanModifyBackup = MakeCheckBox("cbCanModifyBackup", kCanModifyBackupCaption, true, page);
    cbCanRemoveBackup = MakeCheckBox("cbCanRemoveBackup", kCanRemoveBackupCaption, true, page);
    cbAdminRights = MakeCheckBox("cbAdminRights", kAdminRightsCaption, false, page);
    cbDefaultCanBackup = MakeCheckBox("cbDefaultCanBackup", kDefaultCanBackupCaption, true, page);
    cbDefaultCanClear = MakeCheckBox("cbDefaultCanClear", kDefaultCanClearCaption, true, page);
    cbDefaultCanRestore = MakeCheckBox("cbDefaultCanRestore", kDefaultCanRestoreCaption, true, page);
    auto* layout = new QVBoxLayout(page);
    for (QCheckBox* box : {cbCanCreateBackup, cbCanModifyBackup, cbCanRemoveBackup, cbAdminRights, cbDefaultCanBackup,
                           cbDefaultCanClear, cbDefaultCanRestore}) {
        layout->addWidget(box);
    }
    layout->addStretch();
    return page;
}

QWidget* TUserForm::MakePasswordPage()
{
    auto* page = new QWidget(pgUsers);
    page->setObjectName(QStringLiteral("tsPassword"));
    // The button only collects a password in FNewPassword; it reaches the server when the dialog
    // is validated.
    btnAttribNewPassword = new QPushButton(QStringLiteral("&Attribuer un nouveau mot de passe"), page);
    btnAttribNewPassword->setObjectName(QStringLiteral("btnAttribNewPassword"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(btnAttribNewPassword, 0, Qt::AlignLeft);
    layout->addStretch();
    return page;
}

QWidget* TUserForm::MakeBrowsePage()
{
    auto* page = new QWidget(pgUsers);
    page->setObjectName(QStringLiteral("tsBrowseBackups"));
    btnExploreBackups = new QPushButton(QStringLiteral("Explorer"), page);
    btnExploreBackups->setObjectName(QStringLiteral("btnExploreBackups"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(btnExploreBackups, 0, Qt::AlignLeft);
    layout->addStretch();
    return page;
}

QWidget* TUserForm::MakeAdvancedPage()
{
    auto* page = new QWidget(pgUsers);
    page->setObjectName(QStringLiteral("tsAdvanced"));
    // Only ShowUser puts an id in it; the page stays hidden for a new user, who has none.
    lblObjectID = MakeLabel("lblObjectID", kObjectIdCaption, page);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lblObjectID);
    layout->addStretch();
    return page;
}

// The mask 0x21 joins bit 0 (enabled) and bit 5 (administration), and both must be set. Rights of
// 0x3F give 0x21 and pass; 0x3E, the same user disabled, gives 0x20 and does not.
bool CanAdministerServer(const TKsUserStruct& User)
{
    constexpr int32_t kEnabledAdministrator = 0x001 | 0x020;
    return (User.Rights & kEnabledAdministrator) == kEnabledAdministrator;
}

// True when UserID is an enabled administrator and nobody else in Users is. With administrators 4
// and 9, asking about 4 returns false on reaching 9; with 4 alone it returns true. An empty list,
// or one without any administrator, gives false.
bool IsLastAdministrator(const TKsUserStructs& Users, int64_t UserID)
{
    bool found = false;
    for (const TKsUserStruct& user : Users) {
        if (CanAdministerServer(user)) {
            if (user.UserID != UserID) {
                return false;
            }
            found = true;
        }
    }
    return found;
}

// Fills the pages from FUser. It runs inside the constructor, before the signals are connected, so
// the group label and the chart are refreshed by direct calls.
void TUserForm::ShowUser()
{
    lbeUserName->SetText(CharArrayToString(FUser.UserName));
    lbeFullName->SetText(CharArrayToString(FUser.UserFullName));
    // Must come before the loop: it may add a group to FGroups, and row i of the combo has to
    // stand for FGroups[i].
    KeepStoredGroup();
    int selected = -1;
    for (size_t i = 0; i < FGroups.size(); ++i) {
        cmbParentGroup->addItem(TextToQString(
            FormatShown("%s (@%s)", CharArrayToString(FGroups[i].Description), CharArrayToString(FGroups[i].GroupDomain))));
        // The first match is kept should an id appear twice in the list.
        if (FGroups[i].GroupID == FUser.GroupID && selected < 0) {
            selected = static_cast<int>(i);
        }
    }
    // The combo selects its first row by itself when it receives an item, so the user's own group
    // has to be set explicitly.
    cmbParentGroup->setCurrentIndex(selected);
    cmbParentGroupChange();
    ShowOccupation();
    ShowRights(static_cast<uint32_t>(FUser.Rights));
    RefreshChart();
    lblObjectID->setText(TextToQString(ObjectIdCaption(FUser.UserID)));
    gbServerOccupation->setVisible(true);
}

// Makes sure the user's group is in FGroups even when the list given to the dialog lacks it.
// Without it no row would be selected, and a save would be refused or would force the
// administrator to move the user to another group.
void TUserForm::KeepStoredGroup()
{
    for (const TKsGroupStruct& group : FGroups) {
        if (group.GroupID == FUser.GroupID) {
            return;
        }
    }
    TKsGroupStruct stored{};
    const int64_t groupId = FUser.GroupID;
    const TKsRequestOutcome read =
        RunSessionRequest(FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session) {
            return ksbGetGroupInformation(Settings, groupId, &stored, Session);
        });
    if (read.Failed()) {
        // The user's record names his group's domain: enough to show it and keep it.
        stored = TKsGroupStruct{};
        // The reset above drops anything a failed read left behind. The description stays empty,
        // so the row shows only the domain in its brackets.
        stored.GroupID = groupId;
        std::memcpy(stored.GroupDomain, FUser.GroupDomain, sizeof stored.GroupDomain);
    }
    FGroups.push_back(stored);
}

// Sums the user's backups in two groups: those he may write to, shown as his own, and those only
// shared with him, shown on a separate line. The split depends on his link alone, so a backup with
// two writers counts whole in the figures of both.
void TUserForm::ShowOccupation()
{
    TKsUserOccupation owned;
    TKsUserOccupation shared;
    const int64_t userId = FUser.UserID;
    // A backup whose figures cannot be read fails the whole: a part of the sums is no figure.
    const TKsRequestOutcome outcome =
        RunSessionRequest(FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session) {
            // Cleared inside the callable, so that running it a second time starts from zero
            // instead of adding to the first run's sums.
            owned = shared = TKsUserOccupation{};
            TKsBackupStructs backups;
            uint32_t result = 0;
            LoadBackupsOfUser(Settings, backups, userId, Session, &result);
            if (!IsSuccess(result)) {
                return result;
            }
            // Each backup costs two more requests, one for its counters and one for its links, so
            // opening the dialog takes longer for a user with many backups.
            for (const TKsBackupStruct& backup : backups) {
                TKsBackupExStruct extended{};
                result = ksbGetBackupInformationEx(Settings, userId, backup.ID, &extended, Session);
                if (!IsSuccess(result)) {
                    return result;
                }
                TKsUsersBackupsAssociations links;
                LoadUsersOfBackup(Settings, links, Session, backup.ID, &result);
                if (!IsSuccess(result)) {
                    return result;
                }
                AddBackupOccupation(IsBackupWriter(links, userId) ? owned : shared, extended);
            }
            // With no backup this is still the result of the list's load: a success with both sums
            // at zero.
            return result;
        });
    lblSharedSize->setVisible(false);
    // The labels say that the figures are missing before the failure is shown, and the dialog then
    // opens all the same: the figures play no part in a save.
    if (outcome.Failed()) {
        lblFileCount->setText(TextToQString("Nombre de fichiers stock\xE9s : (Non disponible)"));
        lblVersionsCount->setText(TextToQString("Nombre de versions stock\xE9\x65s : (Non disponible)"));
        lblSize->setText(TextToQString("Volume occup\xE9 : (Non disponible)"));
        ShowLoadFailure(this, FSettings, outcome);
        return;
    }
    lblFileCount->setText(TextToQString(FormatShown("Nombre de fichiers stock\xE9s : %d", owned.Files)));
    lblVersionsCount->setText(TextToQString(FormatShown("Nombre de versions stock\xE9\x65s : %d", owned.Versions)));
    lblSize->setText(TextToQString(FormatShown("Volume occup\xE9 : %s (stock\xE9 : %s)", FormatByteSize(owned.Total),
                                               FormatByteSize(owned.Stored))));
    if (shared.Backups > 0) {
        lblSharedSize->setText(TextToQString(SharedOccupationText(shared)));
        lblSharedSize->setVisible(true);
    }
}

void TUserForm::ShowRights(uint32_t Rights)
{
    const TKsUserRightBoxes boxes = UserRightBoxes(Rights);
    cbCanCreateBackup->setChecked(boxes.CanCreateBackup);
    cbCanModifyBackup->setChecked(boxes.CanModifyBackup);
    cbCanRemoveBackup->setChecked(boxes.CanRemoveBackup);
    cbAdminRights->setChecked(boxes.AdminRights);
    cbDefaultCanBackup->setChecked(boxes.DefaultCanBackup);
    cbDefaultCanClear->setChecked(boxes.DefaultCanClear);
    cbDefaultCanRestore->setChecked(boxes.DefaultCanRestore);
}

// Reads the boxes back in the form BuildUserRights packs, the counterpart of ShowRights.
TKsUserRightBoxes TUserForm::CheckedRights() const
{
    TKsUserRightBoxes boxes;
    boxes.CanCreateBackup = cbCanCreateBackup->isChecked();
    boxes.CanModifyBackup = cbCanModifyBackup->isChecked();
    boxes.CanRemoveBackup = cbCanRemoveBackup->isChecked();
    boxes.AdminRights = cbAdminRights->isChecked();
    boxes.DefaultCanBackup = cbDefaultCanBackup->isChecked();
    boxes.DefaultCanClear = cbDefaultCanClear->isChecked();
    boxes.DefaultCanRestore = cbDefaultCanRestore->isChecked();
    return boxes;
}

// Relies on combo row i standing for FGroups[i], so FGroups must not be reordered or shortened
// once the combo is filled. The pointer goes into that vector and is good only while it does not
// change. Null when no row is selected, which SaveUser refuses.
const TKsGroupStruct* TUserForm::SelectedGroup() const
{
    const int index = cmbParentGroup->currentIndex();
    return index >= 0 && static_cast<size_t>(index) < FGroups.size() ? &FGroups[static_cast<size_t>(index)] : nullptr;
}

void TUserForm::RefreshChart()
{
    int criterion = cmbStatsViewMode->currentIndex();
    // The combo gives -1 when no row is selected; anything outside its five rows falls back to the
    // first criterion.
    if (criterion < 0 || criterion > 4) {
        criterion = 0;
    }
    const int64_t userId = FUser.UserID;
    // FHistory is the list the caller passed in, not read again here; the callback keeps only the
    // entries of the user shown.
    FillActivityChart(
        ServerStatsChart->chart(), FHistory, kChartDays,
        [userId](const TKsActionsHistoryStruct& Item, bool& Accept) { Accept = Item.UserID == userId; },
        static_cast<uint8_t>(criterion));
}

// Selects the first group with this id. When there is none the selection stays as it was, so
// ExecuteNew, which ignores the result, opens on the first group.
bool TUserForm::SelectGroup(int64_t GroupID)
{
    for (size_t i = 0; i < FGroups.size(); ++i) {
        if (FGroups[i].GroupID == GroupID) {
            cmbParentGroup->setCurrentIndex(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

// Reads the groups, then shows an empty form with GroupID selected if the server has it. Returns
// false without showing the form when the groups cannot be read or when there is none to attach a
// user to.
bool TUserForm::ExecuteNew(const TKsConnectionSettings& Settings, int64_t Session, int64_t GroupID)
{
    TKsGroupStructs serverGroups;
    // Copies the load can work on, the arguments being const. The form is built from these, so it
    // carries on with whatever session the load ended with.
    TKsConnectionSettings settings = Settings;
    int64_t session = Session;
    const TKsRequestOutcome outcome = RunSessionLoad(
        settings, session, [&](const TKsConnectionSettings& Connection, int64_t Current, uint32_t* Result) {
            LoadGroups(Connection, serverGroups, Current, Result);
        });
    if (outcome.Failed()) {
        ShowLoadFailure(nullptr, settings, outcome);
        return false;
    }
    if (serverGroups.empty()) {
        KsDialogs().MessageBox(nullptr, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), kNoGroup);
        return false;
    }
    TUserForm form(settings, serverGroups, nullptr, {}, session);
    form.SelectGroup(GroupID);
    form.exec();
    return form.Saved();
}

// Uses User only for its id at first: what is edited is the record read here. After a save User
// holds the record as sent, including what the merge took from the server; otherwise it is
// untouched. Gone may be null; when given, it receives FGone, so the caller can learn that the
// user was found removed while the dialog was open.
bool TUserForm::ExecuteEdit(const TKsConnectionSettings& Settings, TKsUserStruct& User, const TKsGroupStructs& Groups,
                            const TKsActionsHistoryStructs& History, int64_t Session, bool* Gone)
{
    // The server's record now: another console may have changed it since User was read.
    TKsUserStruct current{};
    const int64_t userId = User.UserID;
    if (!ReadDialogRecord(
            Settings, Session,
            [&](const TKsConnectionSettings& Connection, int64_t Current) {
                return ksbGetUserInformation(Connection, &current, userId, Current);
            },
            Gone)) {
        return false;
    }
    TUserForm form(Settings, ReadDialogList(Settings, Session, Groups, LoadGroups), &current, History, Session);
    form.exec();
    if (Gone != nullptr) {
        *Gone = form.FGone;
    }
    if (form.Saved()) {
        User = form.FUser;
    }
    return form.Saved();
}

void TUserForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // FormShow must not run when a minimised window is restored: it would take what has been typed
    // so far as the new reference for HasTyping.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TUserForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
    pgUsers->setTabVisible(pgUsers->indexOf(tsPassword), FEditing);
    pgUsers->setTabVisible(pgUsers->indexOf(tsStats), FEditing);
    pgUsers->setTabVisible(pgUsers->indexOf(tsBrowseBackups), false);
    // Taken last, once the pages hold what the administrator first sees, so that the program's own
    // filling does not count as typing.
    FShown = TypedState(this);
    FShownPassword = FNewPassword;
}

// A password given through the prompts sits in FNewPassword and in no field, so it is compared
// apart from the fields.
bool TUserForm::HasTyping() const
{
    return TypedState(this) != FShown || FNewPassword != FShownPassword;
}

// Returning true swallows the key, so the result of lbeUserNameKeyPress, true when the key is
// accepted, is inverted.
bool TUserForm::eventFilter(QObject* Watched, QEvent* Event)
{
    // Typed characters only: text the program sets, and keys that type nothing
    // (arrows, Enter, Escape), are not filtered.
    if (Watched == lbeUserName && Event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(Event);
        const QString text = key->text();
        // The text of Backspace is below 32 and would fail the test further down, yet deleting by
        // hand must stop the automatic login as typing does.
        if (key->key() == Qt::Key_Backspace) {
            return !lbeUserNameKeyPress('\b');
        }
        // Shortcuts such as Ctrl+C give control characters below 32, and Delete gives 127; both go
        // on to the edit untouched.
        if (text.size() == 1 && text.at(0).unicode() >= 32 && text.at(0).unicode() != 127) {
            return !lbeUserNameKeyPress(text.at(0).unicode());
        }
    }
    return QDialog::eventFilter(Watched, Event);
}

// Stops the automatic login even when the key is then refused: the attempt shows that the login is
// being chosen by hand.
bool TUserForm::lbeUserNameKeyPress(char32_t Key)
{
    FAutoLogin = false;
    return IsLoginKeyAccepted(Key);
}

// Keeps the proposed login in step with the full name, for a new user only; renaming an existing
// user must not change the name he connects with.
void TUserForm::lbeFullNameChange()
{
    if (FEditing) {
        return;
    }
    if (FAutoLogin) {
        lbeUserName->SetText(MakeLoginFromFullName(lbeFullName->Text()));
    } else {
        // Once a login has been typed by hand, the proposal comes back only when both fields are
        // empty. Typing "abc" as login, deleting it and then clearing the full name turns it on
        // again, and the next letter of the full name fills the login.
        FAutoLogin = lbeUserName->Text().empty() && lbeFullName->Text().empty();
    }
}

void TUserForm::cmbParentGroupChange()
{
    const TKsGroupStruct* group = SelectedGroup();
    lblGroupExt->setText(group == nullptr ? QString() : TextToQString("@" + CharArrayToString(group->GroupDomain)));
}

// Asks for a password twice and keeps it in FNewPassword. True also covers an empty entry, so a
// caller that needs a password must test FNewPassword itself, as ConfirmUserChanges does.
bool TUserForm::AskNewPassword()
{
    std::string password = FNewPassword;
    if (!KsDialogs().InputBox(this, GetApplicationTitle(), "Nouveau mot de passe: ", true, password)) {
        return false;
    }
    // Typed blind: a slip would lock the user out with a password nobody knows. No password
    // is none to confirm (an edit keeps the stored one, a new user is refused).
    if (password.empty()) {
        FNewPassword.clear();
        return true;
    }
    std::string confirmation;
    if (!KsDialogs().InputBox(this, GetApplicationTitle(), kConfirmPasswordPrompt, true, confirmation)) {
        return false;
    }
    if (confirmation != password) {
        Refuse(kPasswordMismatchText);
        return false;
    }
    // Reached only when both entries agree; after a Cancel or a mismatch FNewPassword keeps what
    // it held before.
    FNewPassword = password;
    return true;
}

void TUserForm::btnAttribNewPasswordClick()
{
    if (AskNewPassword()) {
        KsDialogs().MessageBox(this, TKsMessageKind::Information, TKsMessageButtons::Ok, GetApplicationTitle(),
                               "Le mot de passe sera mis \xE0 jour \xE0 la "
                               "validation de ce dialogue.");
    }
}

void TUserForm::btnValidateClick()
{
    // A refusal or a failed send leaves the dialog open with its fields as typed, so the
    // administrator can correct them and try again.
    if (RunSave([this] { return SaveUser(); })) {
        FSaved = 1;
        accept();
    }
}

void TUserForm::btnCancelClick()
{
    reject();
}

// Yes is the one answer that counts as agreement, Ok for a box with OK and Cancel; any other
// answer gives false.
bool TUserForm::Ask(TKsMessageKind Kind, TKsMessageButtons Buttons, const char* Text, TKsMessageAnswer Yes)
{
    return KsDialogs().MessageBox(this, Kind, Buttons, GetApplicationTitle(), Text) == Yes;
}

// The result is false on purpose, so that a check can show its message and fail in one return
// statement.
bool TUserForm::Refuse(const std::string& Text)
{
    KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), Text);
    return false;
}

// The order of the chain matters. The local password check comes first, then the checks that read
// from the server, then the questions, so that nobody is asked to confirm a save that would be
// refused. ConfirmUserChanges may still fill FNewPassword, so it has to run before SendUser. None
// of the steps changes FGroups, which keeps the group pointer good throughout.
bool TUserForm::SaveUser()
{
    const TKsGroupStruct* group = SelectedGroup();
    if (group == nullptr) {
        return Refuse(kNoGroup);
    }
    const std::string login = lbeUserName->Text();
    return TakeTypedPassword() && CheckLoginUnique(*group, login) && CheckAdministratorKept() &&
           ConfirmUserChanges(*group, login) && SendUser(ChangedUser(*group, login));
}

bool TUserForm::TakeTypedPassword()
{
    // Clears the note of an earlier attempt before checking again.
    lblNewPasswordNote->Say("");
    if (!FEditing && lbeNewPasswordConfirm->Text() != lbeNewPassword->Text()) {
        return RefuseField(lbeNewPasswordConfirm, lblNewPasswordNote, kPasswordMismatchText);
    }
    // Empty fields leave FNewPassword alone, so a password given at the prompt during an earlier
    // attempt still serves when the save is tried again. For an edit these fields are hidden and
    // ignored.
    if (!FEditing && !lbeNewPassword->Text().empty()) {
        FNewPassword = lbeNewPassword->Text();
    }
    return true;
}

// Refuses a login that another member of the chosen group already has. Whole logins, name and
// domain, are compared in lower case, so "Paul" clashes with "paul" in the same group. Only that
// group's members are read.
bool TUserForm::CheckLoginUnique(const TKsGroupStruct& Group, const std::string& Login)
{
    const std::string joined = LowerCase(JoinUserAndDomain(Login, CharArrayToString(Group.GroupDomain)));
    TKsUserStructs members;
    const int64_t groupId = Group.GroupID;
    // Members that cannot be read leave the name's uniqueness unknown: nothing is saved.
    const TKsRequestOutcome listed = RunSessionLoad(
        FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result) {
            LoadUsersOfGroup(Settings, members, groupId, Session, Result);
        });
    if (listed.Failed()) {
        // The last argument says whether an earlier send of this dialog was given up while
        // waiting.
        ShowSaveFailure(this, FSettings, listed, true, FGivenUp.has_value());
        return false;
    }
    for (const TKsUserStruct& member : members) {
        // The user's own record is skipped, or an edit that keeps the login would clash with
        // itself.
        if (member.UserID != FUser.UserID &&
            LowerCase(JoinUserAndDomain(CharArrayToString(member.UserName), CharArrayToString(member.GroupDomain))) ==
                joined) {
            return Refuse(FormatShown("Impossible de continuer car le nom que vous avez "
                                 "choisi (\"%s\") n'est pas\r\n"
                                 "unique dans le groupe.",
                                 Login));
        }
    }
    return true;
}

// Matters only when an edit takes the administration right from a user who was an enabled
// administrator when the dialog opened; any other save passes without a request.
bool TUserForm::CheckAdministratorKept()
{
    if (FEditing && CanAdministerServer(FUser) && !cbAdminRights->isChecked()) {
        // Said before anything is sent; the server refuses it all the same, whoever asks.
        TKsUserStructs everyone;
        const TKsRequestOutcome all = RunSessionLoad(
            FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result) {
                LoadAllUsers(Settings, everyone, Session, Result);
            });
        // A list that cannot be read does not block the save, since this check only spares the
        // administrator a refusal that would come later.
        if (!all.Failed() && IsLastAdministrator(everyone, FUser.UserID)) {
            return Refuse(kLastAdministratorRightText);
        }
    }
    return true;
}

// Asks about the choices that are allowed but risky. The question about root applies to new and
// existing users alike; after it an edit is asked only about a change of group, and a new user
// only about a missing password.
bool TUserForm::ConfirmUserChanges(const TKsGroupStruct& Group, const std::string& Login)
{
    if (IsAdministratorsGroup(CharArrayToString(Group.GroupDomain)) && SameText(Login, "root") &&
        !cbAdminRights->isChecked() &&
        !Ask(TKsMessageKind::Warning, TKsMessageButtons::YesNo,
             "Le login habituellement utilis\xE9 pour administrer le service "
             "actuellement \xE9\x64it\xE9 ne poss\xE8\x64\x65 "
             "pas les droits d'administration.\r\n"
             "Vous ne pourrez pas administrer directement le service via cette "
             "interface.\r\n"
             "Continuer ?",
             TKsMessageAnswer::Yes)) {
        return false;
    }
    // The group's domain is part of the login, so moving a user changes what he types to connect.
    // An edit ends here: an empty password means that the stored one is kept.
    if (FEditing) {
        return Group.GroupID == FUser.GroupID || Ask(TKsMessageKind::Warning, TKsMessageButtons::YesNo,
                                                     "Attention, vous avez modifi\xE9 le groupe parent de "
                                                     "l'utilisateur. Son nom de connexion au "
                                                     "syst\xE8me va \xEAtre modifi\xE9 et il devra \xEAtre mis \xE0 "
                                                     "jour pour qu'il puisse \xE0 nouveau se "
                                                     "connecter au syst\xE8me de sauvegarde. Continuer ?",
                                                     TKsMessageAnswer::Yes);
    }
    if (!FNewPassword.empty()) {
        return true;
    }
    if (!Ask(TKsMessageKind::Information, TKsMessageButtons::OkCancel,
             "Vous n'avez pas attribu\xE9 de mot de passe \xE0 l'utilisateur. "
             "Vous allez devoir en choisir un "
             "maintenant.",
             TKsMessageAnswer::Ok)) {
        return false;
    }
    // The server refuses a user without a password digest: an empty password goes no further.
    if (!AskNewPassword() || FNewPassword.empty()) {
        return Refuse(kNoPassword);
    }
    return true;
}

// Returns FUser with only the changed fields replaced. Since an untouched field keeps its exact
// bytes, the merge in SendUser does not take it for a change made here. For a new user every field
// is written.
TKsUserStruct TUserForm::ChangedUser(const TKsGroupStruct& Group, const std::string& Login) const
{
    // A name kept as read stays the bytes it was read as.
    TKsUserStruct mine = FUser;
    const std::string fullName = lbeFullName->Text();
    if (!FEditing || Login != CharArrayToString(FUser.UserName)) {
        CopyToCharArray(mine.UserName, Login);
    }
    if (!FEditing || fullName != CharArrayToString(FUser.UserFullName)) {
        CopyToCharArray(mine.UserFullName, fullName);
    }
    if (!FEditing || Group.GroupID != FUser.GroupID) {
        mine.GroupID = Group.GroupID;
        CopyToCharArray(mine.GroupDomain, CharArrayToString(Group.GroupDomain));
    }
    const uint32_t rights = BuildUserRights(CheckedRights());
    // Compares what the boxes say, not the raw words, because the stored word may differ in bits
    // no box shows. A stored 0x1D unpacks and packs again as 0x1F; boxes left alone also give
    // 0x1F, so the two are equal and 0x1D is kept.
    if (!FEditing || rights != BuildUserRights(UserRightBoxes(static_cast<uint32_t>(FUser.Rights)))) {
        mine.Rights = static_cast<int32_t>(rights);
    }
    return mine;
}

// Sends the record, merged first when the user already exists. False leaves FUser as it was, so
// another attempt compares with the same baseline.
bool TUserForm::SendUser(const TKsUserStruct& Mine)
{
    TKsUserStruct user = Mine;
    if (FEditing) {
        // Read again: what another console changed meanwhile is kept, only what this dialog
        // changed goes on top of it, and a field changed on both sides is asked about first.
        const int64_t userId = FUser.UserID;
        // Three records meet here: FUser as opened, Mine, and the one the server has now. If the
        // group was 3 at opening and is still 3 here while the server now says 5, 5 is kept; if
        // only this dialog changed it, its value is used. A send given up earlier is passed along
        // as well. No value means that nothing may be sent.
        const std::optional<TKsUserStruct> merged = RereadAndMerge(
            this, FSettings, FSession, FUser, Mine, UserFields(),
            [userId](const TKsConnectionSettings& Settings, int64_t Session, TKsUserStruct& Current) {
                return ksbGetUserInformation(Settings, &Current, userId, Session);
            },
            kUserRemovedMeanwhile, &FGone, FGivenUp ? &*FGivenUp : nullptr);
        if (!merged) {
            return false;
        }
        user = *merged;
    }
    // Set after the merge, which does not cover the digest. Without a new password the digest
    // already in the record goes back unchanged.
    if (!FNewPassword.empty()) {
        CopyToCharArray(user.PasswordHash, UserPasswordDigest(FNewPassword));
    }
    // The new id comes back through a pointer, which must not point into the packed record.
    int64_t userId = user.UserID;
    // The same call creates and changes: a new user goes in with the id -1, an existing one with
    // his own.
    const TKsRequestOutcome outcome =
        RunSessionRequest(FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session) {
            return ksbUpdateUser(Settings, &user, &userId, Session);
        });
    user.UserID = userId;
    if (outcome.Failed()) {
        // The code is in the low 16 bits of the result, so the upper half is masked off before
        // comparing. A user being created cannot have been removed, hence the test of FEditing.
        FGone = FEditing && (outcome.Result & 0xFFFFu) == kObjectNotFoundCode;
        if (outcome.Abandoned) {
            // The server may still store a send whose wait was given up, so it is kept for the
            // next attempt, which hands it to RereadAndMerge.
            FGivenUp = user;
        }
        ShowSaveFailure(this, FSettings, outcome);
        return false;
    }
    // What was sent becomes the new baseline and is what ExecuteEdit returns. A send given up
    // earlier no longer matters once a later one has succeeded.
    FUser = user;
    FGivenUp.reset();
    return true;
}
