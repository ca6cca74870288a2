#pragma once
// The first-run set-up of a server that was never configured: the administrator chooses the
// password of "root@norvex" and the folder of the default storage account; the dialog then
// creates the account, the group "norvex" and its administrator "root" through the server's
// built-in system user, which the server lets in without a password while no user exists.
//
// A try that failed half-way leaves what it made on the server; the next try finds the
// account (same name and access string) and the group "norvex" and goes on with them, so that
// the set-up can always complete and never makes a second account.
//
// GUI thread only.

#include <QDialog>

#include <cstdint>
#include <string>

#include "linkgate.h"
#include "profilerecords.h"

class QGroupBox;
class QLabel;
class QPushButton;
class TKsTextEdit;
class TKsLinkLabel;

// The page that the first-run dialog's link opens.
inline constexpr char kSupportWebAddress[] = "https://www.halvern.fr/support";

// The login of the administrator that the set-up creates: the user "root" of the group "norvex".
inline constexpr char kFirstRunAdministrator[] = "root@norvex";

// Shows the first-run set-up; true when it configured the server, Password then the chosen one
// (of kFirstRunAdministrator).
bool ExecuteFirstRunSetup(const std::string& Host, int32_t Port, std::string& Password);
// Settings zeroed with Host (at most 127 characters) and Port; User zeroed with the built-in
// system user "kestrum@kestrum", which a server that was never configured lets in.
void MakePublicConnectionSettings(const std::string& Host, int32_t Port, TKsConnectionSettings& Settings,
                                  TKsUserSettings& User);

class TConfigNorvexForm : public QDialog {
    Q_OBJECT
public:
    TConfigNorvexForm(int32_t Port, const std::string& Host, QWidget* Parent = nullptr);

    // Checks what was typed (a password, confirmed, and an existing folder) and configures the
    // server; every failure shows its error box and gives false.
    bool ApplyConfiguration();

    bool Done() const { return FDone; }
    const std::string& ChosenPassword() const { return FChosenPassword; }

    TKsLinkLabel* lblNeverConfigured;
    QGroupBox* gbConfigAdmin;
    TKsLinkLabel* lblConfigUserPassword;
    TKsTextEdit* lbePassword;
    TKsTextEdit* lbePasswordConfirm; // must be the same as lbePassword
    QGroupBox* gbConfigStorageAccount;
    TKsLinkLabel* lblStorageAccountLabel;
    TKsTextEdit* lbeStorageAccount;
    QPushButton* btnBrowse;
    QLabel* Image1;
    TKsLinkLabel* lbeReplications;
    QPushButton* btnOK;
    QPushButton* btnCancel;

protected:
    void showEvent(QShowEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;

private:
    void FormShow();
    void btnOKClick();
    void btnCancelClick();
    void btnBrowseClick();
    void lbeReplicationsLinkClick();
    bool Fail(const std::string& Message);
    // The checks of what was typed: a password that is not blank, its confirmation the same,
    // an existing folder; then Location is the server's access string of that folder, made
    // absolute. False after the error box of the first that fails.
    bool CheckTyped(std::string& Location);

    bool FDone = false;
    int32_t FTargetPort;
    std::string FTargetHost;
    std::string FChosenPassword;
};
