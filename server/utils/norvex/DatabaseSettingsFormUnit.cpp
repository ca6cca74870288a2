/*
 * Builds a window of three pages (path, credentials, access kind) that edits how the console
 * reaches its database, and can move the database file itself. Showing the window reloads the
 * controls from the configuration file; edits stay in the controls until OK is clicked. OK first
 * carries out a pending move, then writes the settings, and closes only when the write succeeded.
 * The pages share the chosen path, the path last read from the configuration and the flag of a
 * pending move, which together decide what OK does to the file.
 */
#include "DatabaseSettingsFormUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksFileIdentity.h"
#include "ksProcessLock.h"
#include "ksQtText.h"
#include "ksServerConfig.h"
#include "ksServerConfigUtils.h"
#include "ksServerPaths.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksUtils.h"

namespace {

// Accented letters are written as single-byte escapes. A hex escape swallows every hex digit after
// it, so a following a to f is escaped too: "donn\xE9\x65s" gives "données", while \xE9es would
// read as the escape E9E.
const char* const kCaption = "Param\xE8tres d'acc\xE8s \xE0 la base de donn\xE9\x65s pour le poste actuel";
const char* const kDatabaseFilter = "Bases Orvalis (*.fdb);;Tous les fichiers (*)";
const char* const kServerRunningText =
    "Le serveur de sauvegarde est en cours d'ex\xE9\x63ution : arr\xEAtez-le avant de "
    "d\xE9placer la base de donn\xE9\x65s.";

QLabel* WrappedLabel(const char* Text, QWidget* Parent)
{
    auto* label = new QLabel(TextToQString(Text), Parent);
    label->setWordWrap(true);
    return label;
}

// A labelled edit: the caption above the edit.
QWidget* Labelled(const char* Caption, QWidget* Edit, QWidget* Parent)
{
    // Adding Edit to this layout makes box its parent, whatever parent it was created with, so box
    // deletes it.
    auto* box = new QWidget(Parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(TextToQString(Caption), box);
    label->setBuddy(Edit);
    layout->addWidget(label);
    layout->addWidget(Edit);
    return box;
}

// True when the two names are one file (a link, "..", another spelling).
bool SameFile(const std::string& A, const std::string& B)
{
    if (A == B) {
        return true;
    }
    // The error_code overload does not throw. A target that does not exist yet sets the error and
    // counts as a different file, which lets an ordinary move go ahead.
    std::error_code error;
    return std::filesystem::equivalent(A, B, error) && !error;
}

// Whether the server runs on this computer: its single-instance lock is held. Probed without
// making the lock file: one made here by root would shut out a server running under its own
// account.
bool ServerHoldsItsLock()
{
    // When this throws, the answer is no, and MoveDatabase still has its own check for another
    // process holding the database file open.
    try {
        return TKsProcessLock::IsHeldElsewhere(IncludeTrailingPathDelimiter(QueryServerEtcDir()) +
                                               kKsServerLockFileName);
    } catch (const std::exception&) {
        return false; // no server installation to ask
    }
}

// Copies Source to a temporary file beside Target, with Source's owner, group and mode, and
// renames it over Target once complete: Target is never half written. False with errno.
bool CopyBeside(const std::string& Source, const std::string& Target)
{
    // The temporary file sits in Target's directory because rename cannot cross file systems.
    // mkstemp replaces the six X in place: /b/base.fdb.XXXXXX may become /b/base.fdb.a1B2c3.
    std::string temporary = Target + ".XXXXXX";
    // Only the reserved name is needed: the handle is closed at once and the copy opens the file
    // by name.
    const int handle = ::mkstemp(temporary.data());
    if (handle < 0) {
        return false;
    }
    ::close(handle);
    if (!CopyFileContent(Source, temporary)) {
        // unlink may overwrite errno, so the copy's own error is kept aside and put back for the
        // caller.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    // mkstemp creates the file readable by its owner alone. Owner and mode are set before the
    // rename, so the file never appears under its final name with those restricted rights.
    ApplyIdentity(temporary, FileIdentity(Source));
    // rename replaces an existing Target in one step; on failure Target is left as it was and the
    // temporary file is removed.
    if (::rename(temporary.c_str(), Target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

} // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// Each parent (LeftBand, pcActions, the sheets, pnBottom) must therefore be declared before the
// widgets created in it. Qt parents own their children, so nothing is deleted by hand.
TDatabaseSettingsForm::TDatabaseSettingsForm(QWidget* Parent)
    : QWidget(Parent), LeftBand(new QWidget(this)),
      DbFilePathBtn(new QPushButton(QStringLiteral("Localisation"), LeftBand)),
      DbConnectionParametersBtn(new QPushButton(TextToQString("Param\xE8tres de connexion"), LeftBand)),
      DbAccessKindBtn(new QPushButton(TextToQString("Type d'acc\xE8s"), LeftBand)), pcActions(new QStackedWidget(this)),
      DbAccessSheet(new QWidget(pcActions)),
      rbDBAccessEmbeddedMode(
          new QRadioButton(TextToQString("Acc\xE8s direct via le pilote fourni avec Orvalis"), DbAccessSheet)),
      rbDBServerConnectionMode(
          new QRadioButton(TextToQString("Connexion \xE0 un serveur de base de donn\xE9\x65s externe"), DbAccessSheet)),
      lbeDBHost(new TKsTextEdit(DbAccessSheet)), DbConnectionSheet(new QWidget(pcActions)),
      cbUseDefaultDBSettings(new QCheckBox(TextToQString("Utiliser les param\xE8tres de connexion par d\xE9\x66\x61ut"),
                                           DbConnectionSheet)),
      lbeDbCustomUserName(new TKsTextEdit(DbConnectionSheet)), lbeDbCustomPassword(new TKsTextEdit(DbConnectionSheet)),
      DbPathSheet(new QWidget(pcActions)), lbeDbPath(new QLineEdit(DbPathSheet)),
      btnBrowseForDatabase(new QPushButton(QStringLiteral("&Parcourir la base"), DbPathSheet)),
      btnMoveDatabase(new QPushButton(TextToQString("&D\xE9placer la base"), DbPathSheet)), pnBottom(new QWidget(this)),
      btnOK(new QPushButton(QStringLiteral("&OK"), pnBottom)),
      btnCancel(new QPushButton(QStringLiteral("&Annuler"), pnBottom))
{
    setObjectName(QStringLiteral("DatabaseSettingsForm"));
    NameControls();
    setWindowTitle(TextToQString(kCaption));
    resize(535, 315);
    MakeSideBar();
    MakeAccessSheet();
    MakeConnectionSheet();
    MakePathSheet();
    LayOut();
    ConnectControls();
}

// Gives each control its member name as Qt object name, which is what findChild and style sheet
// selectors match. Renaming a member means changing its string here too.
void TDatabaseSettingsForm::NameControls()
{
    for (auto [widget, name] : std::initializer_list<std::pair<QWidget*, const char*>>{
             {LeftBand, "LeftBand"},
             {DbFilePathBtn, "DbFilePathBtn"},
             {DbConnectionParametersBtn, "DbConnectionParametersBtn"},
             {DbAccessKindBtn, "DbAccessKindBtn"},
             {pcActions, "pcActions"},
             {DbAccessSheet, "DbAccessSheet"},
             {rbDBAccessEmbeddedMode, "rbDBAccessEmbeddedMode"},
             {rbDBServerConnectionMode, "rbDBServerConnectionMode"},
             {lbeDBHost, "lbeDBHost"},
             {DbConnectionSheet, "DbConnectionSheet"},
             {cbUseDefaultDBSettings, "cbUseDefaultDBSettings"},
             {lbeDbCustomUserName, "lbeDbCustomUserName"},
             {lbeDbCustomPassword, "lbeDbCustomPassword"},
             {DbPathSheet, "DbPathSheet"},
             {lbeDbPath, "lbeDbPath"},
             {btnBrowseForDatabase, "btnBrowseForDatabase"},
             {btnMoveDatabase, "btnMoveDatabase"},
             {pnBottom, "pnBottom"},
             {btnOK, "btnOK"},
             {btnCancel, "btnCancel"}}) {
        widget->setObjectName(QString::fromLatin1(name));
    }
}

void TDatabaseSettingsForm::MakeSideBar()
{
    const QStyle* style = QApplication::style();
    DbFilePathBtn->setIcon(style->standardIcon(QStyle::SP_DirIcon));
    DbConnectionParametersBtn->setIcon(style->standardIcon(QStyle::SP_FileDialogInfoView));
    DbAccessKindBtn->setIcon(style->standardIcon(QStyle::SP_DriveNetIcon));
    auto* band = new QVBoxLayout(LeftBand);
    // Auto-exclusive buttons with the same parent behave as one group: checking one unchecks the
    // others, so the band shows which page is open.
    for (QPushButton* button : {DbFilePathBtn, DbConnectionParametersBtn, DbAccessKindBtn}) {
        button->setCheckable(true);
        button->setAutoExclusive(true);
        button->setMinimumHeight(48);
        band->addWidget(button);
    }
    band->addStretch();
    // Wide enough for the longest caption of the buttons.
    int width = 0;
    // Measured after the icons are set, since they count in the size hint. With a widest hint of
    // 170 the band is fixed at 194 pixels.
    for (QPushButton* button : {DbFilePathBtn, DbConnectionParametersBtn, DbAccessKindBtn}) {
        width = std::max(width, button->sizeHint().width());
    }
    LeftBand->setFixedWidth(width + 24);
}

void TDatabaseSettingsForm::MakeAccessSheet()
{
    // Only a starting state; LoadSettings sets both radio buttons from the configuration at each
    // show.
    rbDBAccessEmbeddedMode->setChecked(true);
    auto* access = new QVBoxLayout(DbAccessSheet);
    access->addWidget(rbDBAccessEmbeddedMode);
    access->addWidget(
        WrappedLabel("La base de donn\xE9\x65s est g\xE9r\xE9\x65 directement par Orvalis, vous n'avez pas \xE0 "
                     "installer d'outil tiers.",
                     DbAccessSheet));
    access->addWidget(rbDBServerConnectionMode);
    access->addWidget(
        WrappedLabel("La base de donn\xE9\x65s est g\xE9r\xE9\x65 par une instance du serveur de base de "
                     "donn\xE9\x65s FireBird. Orvalis peut se connecter \xE0 un serveur local ou distant.",
                     DbAccessSheet));
    access->addWidget(Labelled("H\xF4te :", lbeDBHost, DbAccessSheet));
    access->addStretch();
}

void TDatabaseSettingsForm::MakeConnectionSheet()
{
    // The password is a secret: masked, as everywhere else.
    cbUseDefaultDBSettings->setChecked(true);
    lbeDbCustomPassword->setEchoMode(QLineEdit::Password);
    auto* connection = new QVBoxLayout(DbConnectionSheet);
    connection->addWidget(cbUseDefaultDBSettings);
    connection->addWidget(
        WrappedLabel("Si vous d\xE9\x63ochez cette case, vous devrez sp\xE9\x63ifier manuellement les noms "
                     "d'utilisateurs et mot de passe permettant d'acc\xE8\x64\x65r \xE0 la base :",
                     DbConnectionSheet));
    connection->addWidget(Labelled("Nom d'utilisateur :", lbeDbCustomUserName, DbConnectionSheet));
    connection->addWidget(Labelled("Mot de passe :", lbeDbCustomPassword, DbConnectionSheet));
    connection->addStretch();
}

void TDatabaseSettingsForm::MakePathSheet()
{
    lbeDbPath->setReadOnly(true);
    auto* location = new QVBoxLayout(DbPathSheet);
    location->addWidget(Labelled("Chemin d'acc\xE8s \xE0 la base de donn\xE9\x65s :", lbeDbPath, DbPathSheet));
    location->addWidget(
        WrappedLabel("Pour s\xE9lectionner une autre base de donn\xE9\x65s, cliquez sur \"Parcourir\" :", DbPathSheet));
    location->addWidget(btnBrowseForDatabase, 0, Qt::AlignLeft);
    location->addWidget(
        WrappedLabel("Pour d\xE9placer la base de donn\xE9\x65s, cliquez sur \"D\xE9placer\" :", DbPathSheet));
    location->addWidget(btnMoveDatabase, 0, Qt::AlignLeft);
    location->addStretch();
}

// Pages are later chosen by widget, not by index, so the order in which they are added here is
// free. The stretch of 1 gives extra width to the pages and extra height to the body.
void TDatabaseSettingsForm::LayOut()
{
    pcActions->addWidget(DbAccessSheet);
    pcActions->addWidget(DbConnectionSheet);
    pcActions->addWidget(DbPathSheet);

    btnOK->setDefault(true);
    auto* bottom = new QHBoxLayout(pnBottom);
    bottom->addStretch();
    bottom->addWidget(btnOK);
    bottom->addWidget(btnCancel);

    auto* body = new QHBoxLayout;
    body->addWidget(LeftBand);
    body->addWidget(pcActions, 1);
    auto* whole = new QVBoxLayout(this);
    whole->addLayout(body, 1);
    whole->addWidget(pnBottom);
}

// The handlers hang on clicked, which setChecked does not emit. LoadSettings can therefore set the
// boxes without running them, and must call the Update methods itself.
void TDatabaseSettingsForm::ConnectControls()
{
    connect(DbFilePathBtn, &QPushButton::clicked, this, [this] { DbFilePathBtnClick(); });
    connect(DbConnectionParametersBtn, &QPushButton::clicked, this, [this] { DbConnectionParametersBtnClick(); });
    connect(DbAccessKindBtn, &QPushButton::clicked, this, [this] { DbAccessKindBtnClick(); });
    connect(rbDBAccessEmbeddedMode, &QRadioButton::clicked, this, [this] { rbDBAccessEmbeddedModeClick(); });
    connect(rbDBServerConnectionMode, &QRadioButton::clicked, this, [this] { rbDBServerConnectionModeClick(); });
    connect(cbUseDefaultDBSettings, &QCheckBox::clicked, this, [this] { cbUseDefaultDBSettingsClick(); });
    connect(btnBrowseForDatabase, &QPushButton::clicked, this, [this] { btnBrowseForDatabaseClick(); });
    connect(btnMoveDatabase, &QPushButton::clicked, this, [this] { btnMoveDatabaseClick(); });
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
}

void TDatabaseSettingsForm::showEvent(QShowEvent* Event)
{
    QWidget::showEvent(Event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Reloading on those would throw away edits not yet saved.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TDatabaseSettingsForm::FormShow()
{
    LoadSettings();
    // Clicking by code emits clicked as the mouse would, so the window opens on the path page with
    // its button checked.
    DbFilePathBtn->click();
}

void TDatabaseSettingsForm::keyPressEvent(QKeyEvent* Event)
{
    if (Event->key() == Qt::Key_Escape) {
        // Goes through the button so that Escape and Annuler share one path.
        btnCancel->click();
        return;
    }
    QWidget::keyPressEvent(Event);
}

void TDatabaseSettingsForm::SetDatabasePath(const std::string& Path)
{
    // FDatabasePath keeps the raw bytes of the file name and is what gets saved and moved. The
    // read-only edit shows a decoded copy, so a name that does not decode cleanly is still used
    // unchanged.
    FDatabasePath = Path;
    lbeDbPath->setText(QFile::decodeName(QByteArray(Path.data(), static_cast<qsizetype>(Path.size()))));
}

bool TDatabaseSettingsForm::LoadSettings()
{
    // Read into a local first: on failure the controls and the pending move stay as they were.
    TKsDBSettings settings;
    if (!ReadDBAccessSettings(ConfigFileName, settings)) {
        KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::Ok, QStringToText(windowTitle()),
                               "Impossible de lire les donn\xE9\x65s d'acc\xE8s \xE0 la base.");
        return false;
    }
    lbeDBHost->SetText(settings.Server);
    lbeDbCustomUserName->SetText(settings.UserName);
    lbeDbCustomPassword->SetText(settings.Password);
    SetDatabasePath(settings.FilePath);
    // Remembers where the database is now, as the source of a later move; FDatabasePath may change
    // before OK.
    ConfiguredDatabasePath = settings.FilePath;
    // Drops a move chosen in an earlier showing and then cancelled.
    MovePending = false;
    // The access kind is not read as a setting of its own: a blank server name means direct
    // access, any other, such as "localhost", an external server.
    const bool embedded = Trim(settings.Server).empty();
    // Qt refuses to uncheck the checked button of an exclusive group. For an external server, the
    // first call may thus do nothing, and checking the second button is what clears the first.
    rbDBAccessEmbeddedMode->setChecked(embedded);
    rbDBServerConnectionMode->setChecked(!embedded);
    const TKsDBSettings defaults;
    // Both values must match the defaults; a different password alone unticks the box and enables
    // the two edits.
    cbUseDefaultDBSettings->setChecked(settings.UserName == defaults.UserName &&
                                       settings.Password == defaults.Password);
    UpdateCredentialControls();
    UpdateHostControl();
    return true;
}

bool TDatabaseSettingsForm::SaveSettings()
{
    // Starts with the default user name and password, which stay in place when the box is ticked,
    // even if the disabled edits hold other text.
    TKsDBSettings settings;
    if (!cbUseDefaultDBSettings->isChecked()) {
        settings.UserName = lbeDbCustomUserName->Text();
        settings.Password = lbeDbCustomPassword->Text();
    }
    // An empty server is how direct access is recorded, the form LoadSettings reads back.
    settings.Server = rbDBServerConnectionMode->isChecked() ? lbeDBHost->Text() : std::string();
    settings.FilePath = FDatabasePath;
    if (!ConsoleConfig::WriteDBAccessSettings(ConfigFileName, settings)) {
        KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, QStringToText(windowTitle()),
                               "Impossible de sauvegarder les param\xE8tres de base de donn\xE9\x65s.");
        return false;
    }
    return true;
}

void TDatabaseSettingsForm::UpdateCredentialControls()
{
    // Disabled edits keep their text, so ticking the box and unticking it again loses nothing.
    const bool custom = !cbUseDefaultDBSettings->isChecked();
    lbeDbCustomUserName->setEnabled(custom);
    lbeDbCustomPassword->setEnabled(custom);
}

void TDatabaseSettingsForm::UpdateHostControl()
{
    lbeDBHost->setEnabled(rbDBServerConnectionMode->isChecked());
}

void TDatabaseSettingsForm::DbFilePathBtnClick()
{
    DbFilePathBtn->setChecked(true);
    pcActions->setCurrentWidget(DbPathSheet);
}

void TDatabaseSettingsForm::DbConnectionParametersBtnClick()
{
    DbConnectionParametersBtn->setChecked(true);
    pcActions->setCurrentWidget(DbConnectionSheet);
    UpdateCredentialControls();
}

void TDatabaseSettingsForm::DbAccessKindBtnClick()
{
    DbAccessKindBtn->setChecked(true);
    pcActions->setCurrentWidget(DbAccessSheet);
    UpdateHostControl();
}

void TDatabaseSettingsForm::rbDBAccessEmbeddedModeClick()
{
    UpdateHostControl();
}

void TDatabaseSettingsForm::rbDBServerConnectionModeClick()
{
    UpdateHostControl();
}

void TDatabaseSettingsForm::cbUseDefaultDBSettingsClick()
{
    UpdateCredentialControls();
}

void TDatabaseSettingsForm::btnBrowseForDatabaseClick()
{
    // The current path is passed in and replaced by the chosen one; a cancelled dialog changes
    // nothing.
    std::string path = FDatabasePath;
    if (KsDialogs().OpenFile(this, QStringToText(windowTitle()), kDatabaseFilter, path)) {
        SetDatabasePath(path);
    }
}

void TDatabaseSettingsForm::btnMoveDatabaseClick()
{
    std::string path = FDatabasePath;
    if (KsDialogs().SaveFile(this, QStringToText(windowTitle()), kDatabaseFilter, path)) {
        // The default extension of the save dialog.
        if (std::filesystem::path(path).extension().empty()) {
            path += ".fdb";
        }
        SetDatabasePath(path);
        // No file is touched yet: the move waits for OK, and cancelling the window leaves the
        // database where it is.
        MovePending = true;
    }
}

// Returns true when OK may go on to save, even if the copy failed, and false when the window must
// stay open. Order matters: check, copy, and only then delete the source, so a complete file
// exists at each step.
bool TDatabaseSettingsForm::MoveDatabase()
{
    const std::string source = ConfiguredDatabasePath;
    const std::string target = FDatabasePath;
    // Without this test, another spelling of the same path would be copied onto itself and then
    // deleted as the source.
    if (SameFile(source, target)) {
        MovePending = false; // nothing to move: the configuration names the file already
        return true;
    }
    // Linux copies and deletes a file that a running server holds open without complaint,
    // and the server would go on writing into the deleted one.
    if (ServerHoldsItsLock() || IsFileOpenElsewhere(source)) {
        KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, QStringToText(windowTitle()),
                               kServerRunningText);
        // MovePending stays set, so clicking OK again once the server is stopped retries the move.
        return false;
    }
    // Cleared before the copy so that the move is tried once: if saving fails afterwards, the next
    // OK only saves again.
    MovePending = false;
    if (!CopyBeside(source, target)) {
        KsDialogs().MessageBox(
            this, TKsMessageKind::Error, TKsMessageButtons::Ok, QStringToText(windowTitle()),
            FormatShown("Impossible d'effectuer la copie \"%s\" vers \"%s\". La base de donn\xE9\x65s ne "
                        "sera pas d\xE9plac\xE9\x65 !",
                        source, target));
        // The configuration keeps naming the file that exists.
        SetDatabasePath(source);
        // The other settings are still saved, with the old path.
        return true;
    }
    // A failed delete is only a warning: the copy is complete, and the configuration goes on to
    // name it.
    if (::unlink(source.c_str()) != 0) {
        KsDialogs().MessageBox(
            this, TKsMessageKind::Error, TKsMessageButtons::Ok, QStringToText(windowTitle()),
            FormatShown("Impossible de supprimer l'ancienne base de donn\xE9\x65s \"%s\". Vous devrez la "
                        "supprimer manuellement pour finaliser le d\xE9placement de la base de "
                        "donn\xE9\x65s.",
                        source));
    }
    return true;
}

void TDatabaseSettingsForm::btnOKClick()
{
    // The move runs before the save because it settles which path is written: the new one, or the
    // old one after a failed copy.
    if (MovePending && !MoveDatabase()) {
        return;
    }
    if (SaveSettings()) {
        close();
    }
}

void TDatabaseSettingsForm::btnCancelClick()
{
    // Nothing needs undoing: the next show reloads the controls from the configuration.
    close();
}
