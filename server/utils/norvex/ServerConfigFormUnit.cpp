/*
 * Fetches the server's configuration into a temporary file, lets the administrator edit it in a
 * tabbed modal dialog and stores the result on the server. EditServerConfig drives this: it reads
 * the file into a record, builds the form on it and installs OnSave. The form loads its controls
 * from the record; validating checks them, writes them back to FSettings and calls OnSave with
 * that and FRead, the record as first read. OnSave fetches the configuration again, merges the
 * edits into it and sends it. Connection, session and temporary file are shared by all these
 * requests, so they live until the dialog ends.
 */
#include "ServerConfigFormUnit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ksConsoleFiles.h"
#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksExceptions.h"
#include "ksFieldChecks.h"
#include "ksLinkLabel.h"
#include "ksLogger.h"
#include "ksQtText.h"
#include "ksRecordMerge.h"
#include "ksServerConfigUtils.h"
#include "ksServerPaths.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksThreadLoaders.h"
#include "ksUtils.h"
#include "liblinkgateintf.h"

namespace {

// The address text that stands for listening on every interface; it is recognised on loading and
// written on saving, so both directions agree on one spelling.
constexpr char kAllInterfaces[] = "0.0.0.0";
constexpr int kMaxMonths = 9999;

// Parent is null while no dialog exists yet, and the form itself for errors met during a save, so
// that the message belongs to the window the administrator is working in.
void ShowConfigError(QWidget* Parent, const std::string& Text)
{
    KsDialogs().MessageBox(Parent, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), Text);
}

// Captions bring their own bold tags. Wrapping lets the long explanations follow the width of the
// page instead of forcing the dialog wider.
TKsLinkLabel* MakeHint(const std::string& Caption, QWidget* Parent)
{
    auto* label = new TKsLinkLabel(Parent);
    label->SetCaption(Caption);
    label->setWordWrap(true);
    return label;
}

QLabel* MakeLabel(const std::string& Caption, QWidget* Parent)
{
    return new QLabel(TextToQString(Caption), Parent);
}

QCheckBox* MakeCheckBox(const char* Name, const std::string& Caption, QWidget* Parent)
{
    auto* box = new QCheckBox(TextToQString(Caption), Parent);
    box->setObjectName(QLatin1String(Name));
    return box;
}

TKsTextEdit* MakeEdit(const char* Name, QWidget* Parent)
{
    auto* edit = new TKsTextEdit(Parent);
    edit->setObjectName(QLatin1String(Name));
    return edit;
}

QSpinBox* MakeSpin(const char* Name, int Minimum, int Maximum, int Value, QWidget* Parent)
{
    auto* spin = new QSpinBox(Parent);
    spin->setObjectName(QLatin1String(Name));
    // The range has to come before the value: a new QSpinBox goes from 0 to 99, so setting 1985
    // first would leave 99 in the box.
    spin->setRange(Minimum, Maximum);
    spin->setValue(Value);
    return spin;
}

QWidget* MakePage(QTabWidget* Pages, const char* Name)
{
    auto* page = new QWidget(Pages);
    page->setObjectName(QLatin1String(Name));
    return page;
}

} // namespace

// The result is the button id given out by MakeLogLevelPage: a setting read as threshold 3 gives
// item 0, the first caption, and one read as threshold 0 gives item 3, the last.
int LogLevelItemOfSetting(int32_t LogLevel)
{
    // The items go from the fewest lines to the most, the server's thresholds from the most
    // severe level (3, critical) down to 0 (everything).
    return kLogCritical - static_cast<int>(LogLevelFromSetting(LogLevel));
}

// Loaded comes back unchanged when no item is checked (-1) or when the checked item is the one
// Loaded already maps to, so saving without touching the level does not rewrite the number that
// was read. Otherwise the item decides: with another level loaded, item 2 (all information) gives
// 3.
int32_t LogLevelSettingOfItem(int32_t Loaded, int Item)
{
    if (Item < 0 || Item == LogLevelItemOfSetting(Loaded)) {
        return Loaded;
    }
    // The setting the server reads as that item's threshold: 1 critical only, 2 warnings,
    // 3 information, 4 everything.
    return Item + 1;
}

bool ListensOnAllInterfaces(const std::string& ListenIP)
{
    return SameText(ListenIP, kAllInterfaces);
}

bool IsDottedIPv4Address(const std::string& Text)
{
    int parts = 0;
    size_t at = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        // Stopping at three digits keeps value at 999 or less, so it cannot overflow. A fourth
        // digit is left in place and then fails the test for a dot below.
        while (at < Text.size() && Text[at] >= '0' && Text[at] <= '9' && digits < 3) {
            value = value * 10 + (Text[at] - '0');
            ++digits;
            ++at;
        }
        // No digit here means an empty text, a leading dot, two dots in a row, a dot at the end or
        // some other character.
        if (digits == 0 || value > 255) {
            return false;
        }
        ++parts;
        // The text may end just after a number; 1.2.3 gets here with parts at 3 and is refused.
        if (at == Text.size()) {
            return parts == 4;
        }
        // After the fourth number even a dot is too much, which refuses 1.2.3.4.5 before its fifth
        // number is read.
        if (Text[at] != '.' || parts == 4) {
            return false;
        }
        ++at;
    }
}

// Runs the whole edit, from the first fetch to the last save, and reports failures in message
// boxes instead of returning them. An error before the form exists ends the edit; an error while
// saving leaves the form open for another try.
void EditServerConfig(const TKsConnectionSettings& Connection, int64_t Session)
{
    // The file carries the database and mail passwords and the network key.
    std::unique_ptr<TKsConsoleTempFile> temporary;
    try {
        temporary = std::make_unique<TKsConsoleTempFile>("~");
    } catch (const EKsLocalException&) {
        // Shown as the configuration that could not be fetched.
    }
    // The path is copied once and serves every fetch and store below; its holder is declared
    // before the form and so outlives the dialog and its saves.
    const std::string fileName = temporary ? temporary->Path() : std::string();
    if (fileName.empty()) {
        ShowConfigError(nullptr, "Impossible d'obtenir la configuration serveur.");
        return;
    }
    // A session the server lost is opened again by the main window, and this edit goes on in
    // the new one.
    TKsConnectionSettings connection = Connection;
    // These two are local copies because RunSessionRequest is given them by name and may leave
    // another session in them; the saves below then use the current one, not the one passed in.
    int64_t session = Session;
    const TKsRequestOutcome fetched =
        RunSessionRequest(connection, session, [&](const TKsConnectionSettings& Settings, int64_t Current) {
            return ksbGetServerConfig(Settings, fileName.c_str(), Current);
        });
    if (fetched.Failed()) {
        ShowConfigError(nullptr, FormatShown("Impossible d'obtenir la configuration serveur.\r\n%s",
                                             LoadFailureText(connection, fetched)));
        return;
    }
    TKsServerSettings settings;
    if (!ConsoleConfig::ReadServerConfig(fileName, settings)) {
        ShowConfigError(nullptr, "Impossible de charger la configuration serveur.");
        return;
    }
    TServerConfigForm form(nullptr, settings, session, connection);
    // What the last save sent when its wait was given up: the server may store it still.
    std::optional<TKsServerSettings> givenUp;
    // The lambda holds references to the locals of this function. That is sound because the form
    // is modal: OnSave runs inside form.exec(), while they all still exist. Returning false keeps
    // the dialog open, returning true lets it close.
    form.OnSave = [&](const TKsServerSettings& Read, const TKsServerSettings& Mine) {
        const auto refuse = [&form](const std::string& Why) {
            // A hex escape takes in every hex digit that follows it, so a letter from a to f after
            // an accented one is written as an escape too: \xE9\x66 is the accented e and then f,
            // where \xE9f would be read as one oversized character.
            ShowConfigError(&form, FormatShown("Impossible de d\xE9\x66inir la configuration serveur.\r\n%s", Why));
            return false;
        };
        // Read again: what another console saved meanwhile is kept, only this dialog's changes
        // go on top of it.
        const TKsRequestOutcome refetched =
            RunSessionRequest(connection, session, [&](const TKsConnectionSettings& Settings, int64_t Current) {
                return ksbGetServerConfig(Settings, fileName.c_str(), Current);
            });
        if (refetched.Failed()) {
            return refuse(SaveFailureText(connection, refetched, true, givenUp.has_value()));
        }
        TKsServerSettings current;
        if (!ConsoleConfig::ReadServerConfig(fileName, current)) {
            return refuse("Impossible de charger la configuration serveur.");
        }
        // Read is the common starting point, Mine what the dialog holds now and current what the
        // server has at this moment. The last argument is null unless an earlier save was given
        // up, in which case the merge also learns what that save sent.
        const std::optional<TKsServerSettings> merged =
            MergeConfirmed(&form, Read, Mine, current, ServerSettingsFields(), givenUp ? &*givenUp : nullptr);
        // Nothing has been written or sent at this point, and no message is added here; the dialog
        // simply stays open.
        if (!merged) {
            return false;
        }
        // The merged record goes over the file just fetched, since the store request sends a file
        // and not the record itself.
        if (!ConsoleConfig::WriteServerConfig(fileName, *merged)) {
            return refuse("Impossible d'\xE9\x63rire la configuration serveur.");
        }
        const TKsRequestOutcome stored =
            RunSessionRequest(connection, session, [&](const TKsConnectionSettings& Settings, int64_t Current) {
                return ksbSetServerConfig(Settings, fileName.c_str(), Current);
            });
        // An abandoned wait is tested before plain failure because its outcome is unknown. The
        // record sent is remembered so that the next try can tell this console's own late save
        // from a change made elsewhere.
        if (stored.Failed() && stored.Abandoned) {
            // Said as every dialog says it: the configuration may still be stored.
            givenUp = *merged;
            ShowConfigError(&form, SaveFailureText(connection, stored));
            return false;
        }
        // A plain failure leaves givenUp alone: an earlier save that was abandoned may still reach
        // the server, whatever happened to this one.
        if (stored.Failed()) {
            return refuse(SaveFailureText(connection, stored, false, givenUp.has_value()));
        }
        // This save is known to be stored, so an earlier abandoned one no longer matters to a
        // later merge.
        givenUp.reset();
        return true;
    };
    form.exec();
}

namespace {

// The three overloads turn a field into text according to its type, so that one template can
// describe text, number and box settings alike. A box becomes 1 or 0, which SettingField turns
// back into a state for display.
std::string SettingText(const std::string& Value)
{
    return Value;
}

std::string SettingText(int32_t Value)
{
    return std::to_string(Value);
}

std::string SettingText(bool Value)
{
    return Value ? "1" : "0";
}

// Field of section Part as a merged field of the whole record; a box's value is shown as its
// state, others as they are unless Shown says otherwise.
template <typename TPart, typename TValue>
TKsMergedField<TKsServerSettings> SettingField(const char* Label, TPart TKsServerSettings::*Part, TValue TPart::*Field,
                                               std::function<std::string(const std::string&)> Shown = {})
{
    // For a bool field this replaces a Shown given by the caller. A ticked box goes from true to 1
    // and then to BoxValueText(true).
    if constexpr (std::is_same_v<TValue, bool>) {
        Shown = [](const std::string& Value) { return BoxValueText(Value == "1"); };
    }
    // The field is described by its label, a reader giving its value as text, a copier from one
    // record to another, and the display function. Both lambdas hold only member pointers, so they
    // work on whichever record they are given.
    return {Label, [Part, Field](const TKsServerSettings& S) { return SettingText(S.*Part.*Field); },
            [Part, Field](TKsServerSettings& To, const TKsServerSettings& From) { To.*Part.*Field = From.*Part.*Field; },
            std::move(Shown)};
}

// A password is never shown, not even in the question about it.
std::string HiddenSetting(const std::string&)
{
    return "(non affich\xE9)";
}

} // namespace

// The settings as the merge in EditServerConfig knows them. A setting added to the dialog needs
// its entry here as well as its lines in LoadControls and StoreControls; without it the merge has
// no description of that field. The labels name the settings in French, as the tabs do.
const std::vector<TKsMergedField<TKsServerSettings>>& ServerSettingsFields()
{
    using S = TKsServerSettings;
    // Built on the first call and kept for the rest of the program, so callers may hold the
    // returned reference.
    static const std::vector<TKsMergedField<TKsServerSettings>> fields = {
        SettingField("Port serveur", &S::SystemSettings, &TKsSystemSettings::ListenPort),
        SettingField("Interface d'\xE9\x63oute", &S::SystemSettings, &TKsSystemSettings::ListenIP),
        SettingField("Historique des \xE9v\xE8nements", &S::SystemSettings, &TKsSystemSettings::KeepEventsDuration),
        SettingField("Niveau de log", &S::LogSettings, &TKsLogSettings::LogLevel),
        SettingField("Serveur SMTP sortant", &S::MailSettings, &TKsMailConfigSettings::MailSMTP),
        SettingField("Port SMTP", &S::MailSettings, &TKsMailConfigSettings::MailSMTPPort),
        SettingField("Authentification SMTP", &S::MailSettings, &TKsMailConfigSettings::MailNeedAuthentication),
        SettingField("Utilisateur SMTP", &S::MailSettings, &TKsMailConfigSettings::MailSMTPUser),
        SettingField("Mot de passe SMTP", &S::MailSettings, &TKsMailConfigSettings::MailSMTPPasswd, HiddenSetting),
        SettingField("Sujet des rapports", &S::ReportsMailSendingSettings, &TKsReportsMailSendingSettings::Subject),
        SettingField("Adresse des rapports", &S::ReportsMailSendingSettings, &TKsReportsMailSendingSettings::FromAddr),
        SettingField("Rapports en erreur seulement", &S::ReportsMailSendingSettings,
                     &TKsReportsMailSendingSettings::OnlyWithErrors),
        SettingField("Envoi des rapports", &S::ReportsMailSendingSettings, &TKsReportsMailSendingSettings::Method),
        SettingField("Nom du r\xE9seau", &S::NetworkInfos, &TKsNetworkInfos::Name),
        SettingField("H\xE9\x62\x65rgeur", &S::NetworkInfos, &TKsNetworkInfos::HostedBy),
        SettingField("Nom de l'administrateur", &S::NetworkInfos, &TKsNetworkInfos::AdminName),
        SettingField("Contact de l'administrateur", &S::NetworkInfos, &TKsNetworkInfos::AdminMail),
        SettingField("Rapports quotidiens", &S::RSASettings, &TKsRemoteServerAlertsSettings::SendDailyLogs),
        SettingField("Alertes par e-mail", &S::RSASettings, &TKsRemoteServerAlertsSettings::SendAlerts),
        SettingField("Exp\xE9\x64iteur des alertes", &S::RSASettings, &TKsRemoteServerAlertsSettings::MailAddrFrom),
        SettingField("Destinataires des alertes", &S::RSASettings, &TKsRemoteServerAlertsSettings::MailAddrTo),
    };
    return fields;
}

// The order matters: the pages create the buttons and boxes that the connections below use, and
// the controls are loaded once all pages exist. Settings is kept twice, FSettings to take the
// edits and FRead to stay as it was read.
TServerConfigForm::TServerConfigForm(QWidget* Owner, const TKsServerSettings& Settings, int64_t Session,
                                     const TKsConnectionSettings& Connection)
    : TKsTypingDialog(Owner), pgServerConfig(new QTabWidget(this)),
      btnValidate(new QPushButton(QStringLiteral("&Valider"), this)),
      btnCancel(new QPushButton(QStringLiteral("&Annuler"), this)), FSettings(Settings), FRead(Settings),
      FConnection(Connection), FSession(Session)
{
    setObjectName(QStringLiteral("ServerConfigForm"));
    pgServerConfig->setObjectName(QStringLiteral("pgServerConfig"));
    btnValidate->setObjectName(QStringLiteral("btnValidate"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnValidate->setDefault(true);

    // The pages are built in the order of their tabs; each call also sets the member pointers of
    // the controls on its page.
    tsSystem = MakeSystemPage();
    tsLogLevel = MakeLogLevelPage();
    tsSMTP = MakeSMTPPage();
    tsReports = MakeReportsPage();
    tsNetinfos = MakeNetinfosPage();
    tsAlerts = MakeAlertsPage();
    tsEventsHistory = MakeEventsHistoryPage();
    pgServerConfig->addTab(tsSystem, TextToQString("Syst\xE8me"));
    pgServerConfig->addTab(tsLogLevel, QStringLiteral("Niveau de log"));
    pgServerConfig->addTab(tsSMTP, QStringLiteral("Params. SMTP"));
    pgServerConfig->addTab(tsReports, QStringLiteral("Rapports de sauvegarde"));
    pgServerConfig->addTab(tsNetinfos, TextToQString("Informations r\xE9seau"));
    pgServerConfig->addTab(tsAlerts, QStringLiteral("Messages serveur"));
    pgServerConfig->addTab(tsEventsHistory, TextToQString("Historique des \xE9v\xE8nements"));
    // Every tab in sight, whole: no scroll arrows, no cut titles; the dialog is as wide as the
    // seven need.
    pgServerConfig->setUsesScrollButtons(false);
    pgServerConfig->setElideMode(Qt::ElideNone);

    auto* warning = MakeLabel("Attention, certaines options peuvent n\xE9\x63\x65ssiter le red\xE9marrage du serveur "
                              "pour \xEAtre prises en compte.",
                              this);
    warning->setObjectName(QStringLiteral("lblRestartWarning"));
    warning->setWordWrap(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnValidate);
    buttons->addWidget(btnCancel);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(pgServerConfig, 1);
    whole->addWidget(warning);
    whole->addLayout(buttons);
    resize(560, 440);

    connect(btnValidate, &QPushButton::clicked, this, [this] { btnValidateClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
    connect(rbListenAllInterfaces, &QRadioButton::toggled, this, [this] { UpdateEnabling(); });
    connect(rbListenOnThisInterface, &QRadioButton::toggled, this, [this] { UpdateEnabling(); });
    connect(cbNeedAuthentication, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });

    LoadControls();
    UpdateEnabling();
}

QWidget* TServerConfigForm::MakeSystemPage()
{
    QWidget* page = MakePage(pgServerConfig, "tsSystem");
    spServerPort = MakeSpin("spServerPort", 1, 65535, 1985, page);
    // The 1985 repeats the starting value of the spin box above; the SMTP port does the same with
    // 25. Change both numbers together.
    MakePortField(spServerPort, 1985);
    lblServerPortNote = new TKsFieldNote("lblServerPortNote", page);
    // Radio buttons with the same parent exclude each other, so both must stay direct children of
    // the page; no button group ties them together.
    rbListenAllInterfaces = new QRadioButton(QStringLiteral("Ecouter sur toutes les interfaces "), page);
    rbListenAllInterfaces->setObjectName(QStringLiteral("rbListenAllInterfaces"));
    rbListenAllInterfaces->setChecked(true);
    rbListenOnThisInterface = new QRadioButton(QStringLiteral("Ecouter sur l'interface suivante :"), page);
    rbListenOnThisInterface->setObjectName(QStringLiteral("rbListenOnThisInterface"));
    edtListenOnThisInterface = new QLineEdit(QStringLiteral("127.0.0.1"), page);
    edtListenOnThisInterface->setObjectName(QStringLiteral("edtListenOnThisInterface"));
    // Digits and dots only, at most four numbers of three digits: what the server can listen on.
    edtListenOnThisInterface->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{1,3}(\\.[0-9]{0,3}){0,3}")), edtListenOnThisInterface));
    btnGenerateClientFile = new QPushButton(TextToQString("G\xE9n\xE9rer le fichier client"), page);
    btnGenerateClientFile->setObjectName(QStringLiteral("btnGenerateClientFile"));

    auto* port = new QHBoxLayout;
    port->addWidget(MakeLabel("Port serveur :", page));
    port->addWidget(spServerPort);
    port->addStretch();
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(
        MakeHint("<b>Port d'\xE9\x63oute</b>: il d\xE9\x66init le canal TCP utilis\xE9 pour \xE9\x63hanger "
                 "des commandes avec les clients.",
                 page));
    layout->addLayout(port);
    layout->addWidget(lblServerPortNote);
    layout->addSpacing(12);
    layout->addWidget(MakeHint("<b>Interface d'\xE9\x63oute</b>: d\xE9\x66init sur quelle interface le serveur de "
                               "sauvegarde doit \xE9\x63outer de nouvelles connexions.",
                               page));
    layout->addWidget(rbListenAllInterfaces);
    layout->addWidget(rbListenOnThisInterface);
    layout->addWidget(edtListenOnThisInterface);
    layout->addStretch();
    layout->addWidget(btnGenerateClientFile, 0, Qt::AlignRight);
    return page;
}

QWidget* TServerConfigForm::MakeLogLevelPage()
{
    QWidget* page = MakePage(pgServerConfig, "tsLogLevel");
    rgLogLevel = new QGroupBox(QStringLiteral("Niveau de log"), page);
    rgLogLevel->setObjectName(QStringLiteral("rgLogLevel"));
    rgLogLevelItems = new QButtonGroup(rgLogLevel);
    auto* items = new QVBoxLayout(rgLogLevel);
    int index = 0;
    // The position of a caption is its button id, and LogLevelItemOfSetting and
    // LogLevelSettingOfItem count on it: 0 for the fewest lines up to 3 for the most. Moving or
    // inserting a caption means changing both functions.
    for (const char* caption :
         {"Uniquement les avertissements critiques", "Avertissements standard", "Toutes les informations",
          "Informations d\xE9taill\xE9\x65s et informations de d\xE9\x62oguage"}) {
        auto* item = new QRadioButton(TextToQString(caption), rgLogLevel);
        rgLogLevelItems->addButton(item, index++);
        items->addWidget(item);
    }
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(MakeHint("<b>Niveau de log: </b>d\xE9\x66inis le nombre d'alertes qui seront inscrit dans les "
                               "journaux d'observation du logiciel.",
                               page));
    layout->addWidget(rgLogLevel);
    layout->addStretch();
    return page;
}

QWidget* TServerConfigForm::MakeSMTPPage()
{
    QWidget* page = MakePage(pgServerConfig, "tsSMTP");
    lbeSMTPServer = MakeEdit("lbeSMTPServer", page);
    spSMTPPort = MakeSpin("spSMTPPort", 1, 65535, 25, page);
    MakePortField(spSMTPPort, 25);
    lblSMTPPortNote = new TKsFieldNote("lblSMTPPortNote", page);
    cbNeedAuthentication = MakeCheckBox("cbNeedAuthentication", "N\xE9\x63\x65ssite une authentification", page);
    lbeUsername = MakeEdit("lbeUsername", page);
    lbePassword = MakeEdit("lbePassword", page);
    // The password is masked on screen, yet Text() is used for it like for any other field when
    // loading, comparing and storing.
    lbePassword->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout;
    form->addRow(MakeLabel("Serveur SMTP sortant :", page), lbeSMTPServer);
    form->addRow(MakeLabel("Port :", page), spSMTPPort);
    // A note has a row of its own under its field; CheckPorts empties it and shows there why a
    // port was refused.
    form->addRow(lblSMTPPortNote);
    form->addRow(cbNeedAuthentication);
    form->addRow(MakeLabel("Utilisateur :", page), lbeUsername);
    form->addRow(MakeLabel("Mot de passe :", page), lbePassword);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(MakeHint("<b>Param\xE8tres SMTP: </b> ces param\xE8tres concernent l'envoi d'e-mail par le "
                               "serveur (envoi de rapports ou d'alertes)",
                               page));
    layout->addLayout(form);
    layout->addStretch();
    return page;
}

QWidget* TServerConfigForm::MakeReportsPage()
{
    QWidget* page = MakePage(pgServerConfig, "tsReports");
    lbeReportsSubject = MakeEdit("lbeReportsSubject", page);
    lbeReportsFromAddr = MakeEdit("lbeReportsFromAddr", page);
    cbSendOnlyErrorReports =
        MakeCheckBox("cbSendOnlyErrorReports", "Exp\xE9\x64ier uniquement les rapports contenant des erreurs", page);
    // The test button sits beside the sender address because that same field gives the address the
    // test mail is sent to.
    btnTest = new QPushButton(QStringLiteral("Tester..."), page);
    btnTest->setObjectName(QStringLiteral("btnTest"));
    auto* from = new QHBoxLayout;
    from->addWidget(lbeReportsFromAddr, 1);
    from->addWidget(btnTest);
    lblReportsFromAddrNote = new TKsFieldNote("lblReportsFromAddrNote", page);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(MakeHint("<b>Sujet des e-mails de rapports</b> : indiquez le sujet des e-mails qui "
                               "contiendront les rapports de sauvegarde des utilisateurs.",
                               page));
    layout->addWidget(MakeLabel("Sujet des e-mails contenant les rapports de sauvegarde :", page));
    layout->addWidget(lbeReportsSubject);
    layout->addSpacing(12);
    layout->addWidget(MakeHint("<b>E-mail d'exp\xE9\x64ition des rapports</b> : indiquez l'e-mail qui sera utilis\xE9 "
                               "comme exp\xE9\x64iteur des rapports de sauvegarde.",
                               page));
    layout->addWidget(MakeLabel("E-mail d'exp\xE9\x64ition des rapports de sauvegarde :", page));
    layout->addLayout(from);
    layout->addWidget(lblReportsFromAddrNote);
    layout->addWidget(cbSendOnlyErrorReports);
    layout->addStretch();
    return page;
}

QWidget* TServerConfigForm::MakeNetinfosPage()
{
    QWidget* page = MakePage(pgServerConfig, "tsNetinfos");
    lbeNetname = MakeEdit("lbeNetname", page);
    lbeNetCompany = MakeEdit("lbeNetCompany", page);
    lbeAdminName = MakeEdit("lbeAdminName", page);
    lbeAdminContact = MakeEdit("lbeAdminContact", page);
    auto* form = new QFormLayout;
    form->addRow(MakeLabel("Nom du r\xE9seau de sauvegarde :", page), lbeNetname);
    form->addRow(MakeLabel("Soci\xE9t\xE9 :", page), lbeNetCompany);
    form->addRow(MakeLabel("Nom de l'administrateur :", page), lbeAdminName);
    form->addRow(MakeLabel("E-Mail de l'administrateur :", page), lbeAdminContact);
    lblAdminContactNote = new TKsFieldNote("lblAdminContactNote", page);
    form->addRow(QString(), lblAdminContactNote);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(MakeHint("<b>Informations r\xE9seau</b> : ces informations sont distribu\xE9\x65s aux clients "
                               "lors de leur connexion au r\xE9seau de sauvegarde.",
                               page));
    layout->addLayout(form);
    layout->addStretch();
    return page;
}

QWidget* TServerConfigForm::MakeAlertsPage()
{
    QWidget* page = MakePage(pgServerConfig, "tsAlerts");
    cbSendDailyReportsByMail =
        MakeCheckBox("cbSendDailyReportsByMail", "Envoyer les rapports d'activit\xE9 serveur par e-mail", page);
    cbSendAlertsByMail = MakeCheckBox("cbSendAlertsByMail", "Envoyer les alertes par e-mail", page);
    lbeAlertsSrcAddr = MakeEdit("lbeAlertsSrcAddr", page);
    lbeAlertsRcptAddr = MakeEdit("lbeAlertsRcptAddr", page);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(MakeHint("<b>Messages serveur</b> : ces informations d\xE9terminent comment le serveur "
                               "communiquera avec l'administrateur sur l'\xE9tat de son activit\xE9.",
                               page));
    layout->addWidget(cbSendDailyReportsByMail);
    layout->addWidget(cbSendAlertsByMail);
    layout->addWidget(MakeLabel("Adresse e-mail d'exp\xE9\x64ition des rapports d'activit\xE9 serveur :", page));
    layout->addWidget(lbeAlertsSrcAddr);
    lblAlertsSrcAddrNote = new TKsFieldNote("lblAlertsSrcAddrNote", page);
    layout->addWidget(lblAlertsSrcAddrNote);
    layout->addWidget(MakeLabel("Adresse e-mail de destination :", page));
    layout->addWidget(lbeAlertsRcptAddr);
    // The recipient field takes a list of addresses, while the sender field above takes one;
    // CheckMailAddresses picks the matching check for each.
    lblAlertsRcptAddrNote = new TKsFieldNote("lblAlertsRcptAddrNote", page);
    layout->addWidget(lblAlertsRcptAddrNote);
    layout->addStretch();
    return page;
}

QWidget* TServerConfigForm::MakeEventsHistoryPage()
{
    QWidget* page = MakePage(pgServerConfig, "tsEventsHistory");
    // Whole months from 0 to 9999; the 12 shown at first is replaced by the loaded value in
    // LoadControls.
    spConservationDuration = MakeSpin("spConservationDuration", 0, kMaxMonths, 12, page);
    auto* duration = new QHBoxLayout;
    duration->addWidget(MakeLabel("Conserver l'historique des \xE9v\xE8nements sur :", page));
    duration->addWidget(spConservationDuration);
    duration->addWidget(MakeLabel("mois", page));
    duration->addStretch();
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(MakeHint("<b>Historique des \xE9v\xE8nements</b> : g\xE8re la liste des op\xE9rations "
                               "effectu\xE9\x65s par les clients ainsi que leur r\xE9sum\xE9 (rapports, statistiques, "
                               "etc.)",
                               page));
    layout->addLayout(duration);
    layout->addStretch();
    return page;
}

// Gives -1 when no item is checked, which LogLevelSettingOfItem takes as leaving the loaded level
// alone.
int TServerConfigForm::LogLevelIndex() const
{
    return rgLogLevelItems->checkedId();
}

// An Index without a button, such as -1, clears the choice instead of being ignored, so the group
// does not go on showing an earlier level.
void TServerConfigForm::SetLogLevelIndex(int Index)
{
    if (QAbstractButton* item = rgLogLevelItems->button(Index)) {
        item->setChecked(true);
        return;
    }
    // An exclusive group never unchecks its last item by itself.
    rgLogLevelItems->setExclusive(false);
    for (QAbstractButton* item : rgLogLevelItems->buttons()) {
        item->setChecked(false);
    }
    rgLogLevelItems->setExclusive(true);
}

// Copies FSettings into the controls. It runs in the constructor, before FormShow records the
// state of the fields, so the loaded values do not count as typing.
void TServerConfigForm::LoadControls()
{
    const TKsSystemSettings& system = FSettings.SystemSettings;
    spServerPort->setValue(system.ListenPort);
    if (ListensOnAllInterfaces(system.ListenIP)) {
        rbListenAllInterfaces->setChecked(true);
    } else {
        rbListenOnThisInterface->setChecked(true);
        edtListenOnThisInterface->setText(TextToQString(system.ListenIP));
    }
    SetLogLevelIndex(LogLevelItemOfSetting(FSettings.LogSettings.LogLevel));

    const TKsMailConfigSettings& mail = FSettings.MailSettings;
    lbeSMTPServer->SetText(mail.MailSMTP);
    spSMTPPort->setValue(mail.MailSMTPPort);
    cbNeedAuthentication->setChecked(mail.MailNeedAuthentication);
    lbeUsername->SetText(mail.MailSMTPUser);
    lbePassword->SetText(mail.MailSMTPPasswd);

    const TKsReportsMailSendingSettings& reports = FSettings.ReportsMailSendingSettings;
    lbeReportsSubject->SetText(reports.Subject);
    lbeReportsFromAddr->SetText(reports.FromAddr);
    cbSendOnlyErrorReports->setChecked(reports.OnlyWithErrors);

    const TKsNetworkInfos& network = FSettings.NetworkInfos;
    lbeNetname->SetText(network.Name);
    lbeNetCompany->SetText(network.HostedBy);
    lbeAdminName->SetText(network.AdminName);
    lbeAdminContact->SetText(network.AdminMail);

    const TKsRemoteServerAlertsSettings& alerts = FSettings.RSASettings;
    cbSendDailyReportsByMail->setChecked(alerts.SendDailyLogs);
    cbSendAlertsByMail->setChecked(alerts.SendAlerts);
    lbeAlertsSrcAddr->SetText(alerts.MailAddrFrom);
    lbeAlertsRcptAddr->SetText(alerts.MailAddrTo);

    spConservationDuration->setValue(system.KeepEventsDuration);
}

// Makes all checks first and writes afterwards, so a refused field leaves FSettings untouched. It
// returns false once a problem has been shown, and btnValidateClick then does not go on to OnSave.
bool TServerConfigForm::StoreControls()
{
    const std::string listenOn = QStringToText(edtListenOnThisInterface->text());
    // The address is checked only when it will be used; with all interfaces chosen, a half-typed
    // one does not block the save.
    if (rbListenOnThisInterface->isChecked() && !IsDottedIPv4Address(listenOn)) {
        ShowError("L'interface d'\xE9\x63oute doit \xEAtre une adresse IPv4 (par exemple 192.168.0.10).");
        return false;
    }
    // The short circuit shows one problem at a time: mail addresses are looked at only when both
    // ports are right.
    if (!CheckPorts() || !CheckMailAddresses()) {
        return false;
    }
    TKsServerSettings& s = FSettings;
    s.SystemSettings.ListenPort = spServerPort->value();
    s.SystemSettings.ListenIP = rbListenAllInterfaces->isChecked() ? std::string(kAllInterfaces) : listenOn;
    // The level held so far goes in with the checked item, so an unchanged choice keeps its stored
    // number.
    s.LogSettings.LogLevel = LogLevelSettingOfItem(s.LogSettings.LogLevel, LogLevelIndex());

    s.MailSettings.MailSMTP = lbeSMTPServer->Text();
    s.MailSettings.MailSMTPPort = spSMTPPort->value();
    s.MailSettings.MailNeedAuthentication = cbNeedAuthentication->isChecked();
    // User and password are stored even with authentication off, so unticking the box does not
    // lose them.
    s.MailSettings.MailSMTPUser = lbeUsername->Text();
    s.MailSettings.MailSMTPPasswd = lbePassword->Text();

    s.ReportsMailSendingSettings.Subject = lbeReportsSubject->Text();
    s.ReportsMailSendingSettings.FromAddr = lbeReportsFromAddr->Text();
    s.ReportsMailSendingSettings.OnlyWithErrors = cbSendOnlyErrorReports->isChecked();
    // No control on the Reports page sets this field, so a save writes 0 whatever value was read.
    s.ReportsMailSendingSettings.Method = 0;

    s.NetworkInfos.Name = lbeNetname->Text();
    s.NetworkInfos.HostedBy = lbeNetCompany->Text();
    s.NetworkInfos.AdminName = lbeAdminName->Text();
    s.NetworkInfos.AdminMail = lbeAdminContact->Text();

    s.RSASettings.SendDailyLogs = cbSendDailyReportsByMail->isChecked();
    s.RSASettings.SendAlerts = cbSendAlertsByMail->isChecked();
    s.RSASettings.MailAddrFrom = lbeAlertsSrcAddr->Text();
    s.RSASettings.MailAddrTo = lbeAlertsRcptAddr->Text();

    s.SystemSettings.KeepEventsDuration = spConservationDuration->value();
    return true;
}

// Empties both notes before checking, so that a remark from an earlier try does not stay beside a
// port that is now right. The first bad port ends the check, and its reason goes into the note
// under it.
bool TServerConfigForm::CheckPorts()
{
    const std::pair<QSpinBox*, TKsFieldNote*> fields[] = {
        {spServerPort, lblServerPortNote},
        {spSMTPPort, lblSMTPPortNote},
    };
    for (const auto& [spin, note] : fields) {
        note->Say("");
    }
    for (const auto& [spin, note] : fields) {
        // Text the spin box has not taken yet (the field still has the focus) is what is shown.
        spin->interpretText();
        if (std::string why; !IsPortValue(spin->value(), why)) {
            return RefuseField(spin, note, why);
        }
    }
    return true;
}

// Works like CheckPorts: all notes are emptied first, then the fields are checked in tab order up
// to the first problem. An empty problem text means that the field is accepted.
bool TServerConfigForm::CheckMailAddresses()
{
    const std::pair<TKsTextEdit*, TKsFieldNote*> fields[] = {
        {lbeReportsFromAddr, lblReportsFromAddrNote},
        {lbeAdminContact, lblAdminContactNote},
        {lbeAlertsSrcAddr, lblAlertsSrcAddrNote},
        {lbeAlertsRcptAddr, lblAlertsRcptAddrNote},
    };
    for (const auto& [edit, note] : fields) {
        note->Say("");
    }
    for (const auto& [edit, note] : fields) {
        const std::string text = Trim(edit->Text());
        // Only the alert recipients may be a list; the other three fields are checked as a single
        // address.
        const std::string problem = edit == lbeAlertsRcptAddr ? MailAddressListProblem(text) : MailAddressProblem(text);
        if (!problem.empty()) {
            return RefuseField(edit, note, problem);
        }
    }
    return true;
}

// Compares the five controls of the SMTP page with FSettings. A control added to that page needs
// its term here, or btnTestClick would not ask its question after a change to it.
bool TServerConfigForm::SMTPPageSaved() const
{
    const TKsMailConfigSettings& saved = FSettings.MailSettings;
    return lbeSMTPServer->Text() == saved.MailSMTP && spSMTPPort->value() == saved.MailSMTPPort &&
           cbNeedAuthentication->isChecked() == saved.MailNeedAuthentication &&
           lbeUsername->Text() == saved.MailSMTPUser && lbePassword->Text() == saved.MailSMTPPasswd;
}

// Sets all three fields from the current state of their switches, so it can be called at any time
// and from any of the signals. Disabled fields keep their text.
void TServerConfigForm::UpdateEnabling()
{
    lbeUsername->setEnabled(cbNeedAuthentication->isChecked());
    lbePassword->setEnabled(cbNeedAuthentication->isChecked());
    edtListenOnThisInterface->setEnabled(rbListenOnThisInterface->isChecked());
}

void TServerConfigForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // Spontaneous events, such as a restore from minimised, are left out: FormShow would jump back
    // to the first tab and take what was typed so far as the starting state.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TServerConfigForm::FormShow()
{
    setWindowTitle(TextToQString(QueryPackageName()));
    pgServerConfig->setCurrentWidget(tsSystem);
    // Taken last, as the state that HasTyping compares with; a later difference means something
    // was typed.
    FShown = TypedState(this);
}

// Compares the whole state and not single edits, so text that was changed and then put back does
// not count as typing.
bool TServerConfigForm::HasTyping() const
{
    return TypedState(this) != FShown;
}

std::string TServerConfigForm::QuestionCaption() const
{
    return QueryPackageName();
}

void TServerConfigForm::btnValidateClick()
{
    // A failed save keeps the dialog and what was typed in it.
    if (RunSave([this] { return StoreControls() && (!OnSave || OnSave(FRead, FSettings)); })) {
        FAccepted = true;
        accept();
    }
}

void TServerConfigForm::btnCancelClick()
{
    reject();
}

void TServerConfigForm::ShowError(const std::string& Text)
{
    KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), Text);
}

// Sends a test mail to the address in the sender field. The address is checked first, then the
// administrator is asked about unsaved SMTP changes, and only then is the server called; an early
// return means that nothing was sent.
void TServerConfigForm::btnTestClick()
{
    const std::string target = lbeReportsFromAddr->Text();
    if (Trim(target).empty()) {
        ShowError("Vous devrez entrer une adresse de destination dans la zone de texte.");
        return;
    }
    // The same single-address check as on saving, but for this field alone, so errors on other
    // pages do not prevent a test.
    if (const std::string problem = MailAddressProblem(Trim(target)); !problem.empty()) {
        RefuseField(lbeReportsFromAddr, lblReportsFromAddrNote, problem);
        return;
    }
    // Clears a remark left by an earlier refusal, now that the address has passed.
    lblReportsFromAddrNote->Say("");
    // The server sends the test with the settings it keeps: changes on the SMTP page are
    // tested only once saved, and the administrator is told so before a test that would not
    // be of what he sees.
    if (!SMTPPageSaved() &&
        KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                               kMailTestUsesSavedText) != TKsMessageAnswer::Yes) {
        return;
    }
    // The braces set the whole structure to zero before its text fields are filled.
    TKsServerObjectTest test{};
    test.ObjectKind = 0;
    CopyToCharArray(test.MailTarget, target);
    CopyToCharArray(test.MailSubject, FormatShown("[%s] Test de l'envoi d'e-mails", QueryPackageName()));
    CopyToCharArray(test.MailBody, "Si vous lisez ce message, le syst\xE8me d'envoi d'e-mails est op\xE9rationnel.");
    TKsRequestOutcome outcome;
    // The outcome is declared outside the lambda and captured by reference, so the result is still
    // there once the call has ended.
    RunServerCall([&] { outcome.Take(ksbTestServerObject(FConnection, test, FSession), FConnection, FSession); });
    // Three endings: success asks the administrator to look in the mailbox, since the mail's
    // arrival cannot be seen from here; a lost session or unreachable server gets the general
    // connection text; any other failure is treated as one of the mail settings.
    if (!outcome.Failed()) {
        KsDialogs().MessageBox(this, TKsMessageKind::Information, TKsMessageButtons::Ok, GetApplicationTitle(),
                               "Un e-mail a \xE9t\xE9 envoy\xE9 \xE0 l'adresse saisie. V\xE9rifiez que vous l'avez "
                               "re\xE7u pour terminer le test de fonctionnement.");
    } else if (outcome.SessionLost || IsServerUnreachable(outcome.Result)) {
        ShowError(LoadFailureText(FConnection, outcome));
    } else {
        std::string text = "L'envoi n'a pu s'effectuer. V\xE9rifiez vos param\xE8tres d'envoi puis recommencez.\r\n";
        text += kMailTestSavedSettingsText;
        // The server's own reason is added only when it gave one, so the message does not end in
        // an empty quotation.
        if (!outcome.Reason.empty()) {
            text = FormatShown("%s\r\nLe serveur a r\xE9pondu : %s", text, outcome.Reason);
        }
        ShowError(text);
    }
}
