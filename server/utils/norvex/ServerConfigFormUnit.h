#pragma once
// The server configuration dialog: the console fetches the configuration file of the server
// it is connected to, shows a part of it on seven pages, writes the whole record back into the
// file and sends the file to the server, which keeps its own file when it cannot read the one
// sent. The dialog can also ask the server to send a test mail with the settings it runs with.

#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ksRecordMerge.h"
#include "ksServerConfig.h"
#include "ksTypingDialog.h"
#include "linkgate.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class TKsFieldNote;
class TKsTextEdit;

// The log level item shown for a stored LogLevel: the item of the lines the server writes at
// that setting (LogLevelFromSetting), so that the page shows what the server's log holds: 2
// "Avertissements standard", 3 "Toutes les informations", 4 or more the detailed item, and any
// other value (0, 1, negative) "Uniquement les avertissements critiques".
int LogLevelItemOfSetting(int32_t LogLevel);
// The LogLevel to store: Loaded as it was read while the item shown is still the one it gave
// or no item is checked (a level of 7 stays 7 through a save), else the setting the server
// reads as the item chosen (its index plus one).
int32_t LogLevelSettingOfItem(int32_t Loaded, int Item);
// "0.0.0.0" in any case: the server listens on every interface.
bool ListensOnAllInterfaces(const std::string& ListenIP);
// Four decimal numbers of 0 to 255 joined by "."; the only form the server can listen on.
bool IsDottedIPv4Address(const std::string& Text);

// The fields the dialog shows and writes (StoreControls), and no other, by their labels: a save
// sends the server's record as it is then with those the dialog changed (MergeChangedFields),
// so that a change made elsewhere meanwhile is kept unless this dialog changed the same field,
// and asks before it replaces one changed elsewhere to another value (ConfirmOverwrite).
const std::vector<TKsMergedField<TKsServerSettings>>& ServerSettingsFields();

// The whole remote edit: fetch into a private temporary file, read, show the dialog; on
// Validate fetch the record again, merge the dialog's changes into it (ServerSettingsFields),
// write it back and send it. A failed fetch before the dialog ends the edit; a failed save
// says why (the session lost and not opened again, the server gone, or its refusal with the
// code) and leaves the dialog open with everything typed, to try again or cancel. A session
// the server lost is opened again once through the session keeper. The temporary file is
// deleted on every path.
void EditServerConfig(const TKsConnectionSettings& Connection, int64_t Session);

// The mail test sends with the SMTP settings the server keeps: what its failure box adds, and
// the question before a test while the SMTP page shows changes not saved yet.
inline constexpr char kMailTestSavedSettingsText[] =
    "Le test utilise les param\xE8tres SMTP enregistr\xE9s sur le serveur, non ceux modifi\xE9s dans ce dialogue "
    "sans \xEAtre valid\xE9s.";
inline constexpr char kMailTestUsesSavedText[] =
    "Les param\xE8tres SMTP affich\xE9s ne sont pas encore enregistr\xE9s : le test utilisera ceux que le serveur "
    "garde. Validez d'abord ce dialogue pour tester vos modifications.\r\nTester avec les param\xE8tres "
    "enregistr\xE9s ?";

class TServerConfigForm : public TKsTypingDialog {
    Q_OBJECT
public:
    TServerConfigForm(QWidget* Owner, const TKsServerSettings& Settings, int64_t Session,
                      const TKsConnectionSettings& Connection);

    // The record, with what the controls changed once the dialog was accepted.
    const TKsServerSettings& Settings() const { return FSettings; }
    bool Accepted() const { return FAccepted; }

    // Called on Validate with the record as read and as the controls made it; false (the
    // failure said) keeps the dialog open with the controls as they are. Unset: accepted.
    std::function<bool(const TKsServerSettings& Read, const TKsServerSettings& Mine)> OnSave;

    void LoadControls();
    // The controls into the record; false (the error shown, nothing changed) when the listening
    // interface is no dotted IPv4 address, a port is none (said beside it) or a mail address
    // is none (said beside it).
    bool StoreControls();
    void UpdateEnabling();

    QTabWidget* pgServerConfig;
    QWidget* tsSystem;
    QSpinBox* spServerPort;
    TKsFieldNote* lblServerPortNote;
    QRadioButton* rbListenAllInterfaces;
    QRadioButton* rbListenOnThisInterface;
    QLineEdit* edtListenOnThisInterface;
    QPushButton* btnGenerateClientFile;
    QWidget* tsLogLevel;
    QGroupBox* rgLogLevel;
    QButtonGroup* rgLogLevelItems;
    QWidget* tsSMTP;
    TKsTextEdit* lbeSMTPServer;
    QSpinBox* spSMTPPort;
    TKsFieldNote* lblSMTPPortNote;
    QCheckBox* cbNeedAuthentication;
    TKsTextEdit* lbeUsername;
    TKsTextEdit* lbePassword;
    QWidget* tsReports;
    TKsTextEdit* lbeReportsSubject;
    TKsTextEdit* lbeReportsFromAddr;
    TKsFieldNote* lblReportsFromAddrNote;
    QCheckBox* cbSendOnlyErrorReports;
    QPushButton* btnTest;
    QWidget* tsNetinfos;
    TKsTextEdit* lbeNetname;
    TKsTextEdit* lbeNetCompany;
    TKsTextEdit* lbeAdminName;
    TKsTextEdit* lbeAdminContact;
    TKsFieldNote* lblAdminContactNote;
    QWidget* tsAlerts;
    QCheckBox* cbSendDailyReportsByMail;
    QCheckBox* cbSendAlertsByMail;
    TKsTextEdit* lbeAlertsSrcAddr;
    TKsFieldNote* lblAlertsSrcAddrNote;
    TKsTextEdit* lbeAlertsRcptAddr;
    TKsFieldNote* lblAlertsRcptAddrNote;
    QWidget* tsEventsHistory;
    QSpinBox* spConservationDuration;
    QPushButton* btnValidate;
    QPushButton* btnCancel;

    // The item of rgLogLevel checked, -1 when none is.
    int LogLevelIndex() const;
    void SetLogLevelIndex(int Index);

protected:
    void showEvent(QShowEvent* Event) override;
    bool HasTyping() const override;
    std::string QuestionCaption() const override;

private:
    QWidget* MakeSystemPage();
    QWidget* MakeLogLevelPage();
    QWidget* MakeSMTPPage();
    QWidget* MakeReportsPage();
    QWidget* MakeNetinfosPage();
    QWidget* MakeAlertsPage();
    QWidget* MakeEventsHistoryPage();
    void FormShow();
    void btnValidateClick();
    void btnCancelClick();
    void btnTestClick();
    void ShowError(const std::string& Text);
    // False, the first field whose text is no mail address refused beside it, when one is.
    bool CheckMailAddresses();
    // Whether the SMTP page shows what the server has saved (the mail test sends with that).
    bool SMTPPageSaved() const;
    // False, the first port field that holds no port refused beside it, when one does.
    bool CheckPorts();

    TKsServerSettings FSettings;
    // As read, for the save to tell what the dialog changed.
    const TKsServerSettings FRead;
    // The fields as shown first: Escape asks before it throws away anything typed since.
    QStringList FShown;
    TKsConnectionSettings FConnection{};
    int64_t FSession = -1;
    bool FAccepted = false;
};
