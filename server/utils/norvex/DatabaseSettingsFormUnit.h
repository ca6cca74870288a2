#pragma once
// The database access settings of the server on this computer (section DBAccess of its
// configuration file): embedded engine or database server, default or custom credentials,
// and the catalog file, which the window can also move. Opened by the verb "dbsettings" as
// the program's main window: closing it ends the program. Nothing is written before OK.

#include <QWidget>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class TKsTextEdit;

class TDatabaseSettingsForm : public QWidget {
    Q_OBJECT
public:
    explicit TDatabaseSettingsForm(QWidget* Parent = nullptr);

    // The catalog file the window shows (and would save).
    const std::string& DatabasePath() const { return FDatabasePath; }

    // Set by the verb before the window is shown.
    void SetConfigFileName(const std::string& FileName) { ConfigFileName = FileName; }

    // Fills the controls from the configuration; false, with the warning shown and the
    // controls as they were, when it cannot be read.
    bool LoadSettings();
    // Writes the section from the controls; false, with the error shown, when it cannot.
    bool SaveSettings();
    void UpdateCredentialControls();
    void UpdateHostControl();

    QWidget* LeftBand;
    QPushButton* DbFilePathBtn;
    QPushButton* DbConnectionParametersBtn;
    QPushButton* DbAccessKindBtn;
    QStackedWidget* pcActions;
    QWidget* DbAccessSheet;
    QRadioButton* rbDBAccessEmbeddedMode;
    QRadioButton* rbDBServerConnectionMode;
    TKsTextEdit* lbeDBHost;
    QWidget* DbConnectionSheet;
    QCheckBox* cbUseDefaultDBSettings;
    TKsTextEdit* lbeDbCustomUserName;
    TKsTextEdit* lbeDbCustomPassword;
    QWidget* DbPathSheet;
    QLineEdit* lbeDbPath;
    QPushButton* btnBrowseForDatabase;
    QPushButton* btnMoveDatabase;
    QWidget* pnBottom;
    QPushButton* btnOK;
    QPushButton* btnCancel;

    // The catalog file named by the configuration when it was read.
    std::string ConfiguredDatabasePath;
    std::string ConfigFileName;
    // A move target was chosen and not carried out yet.
    bool MovePending = false;

protected:
    void showEvent(QShowEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;

private:
    // The steps of the constructor, in this order, over the controls its member list made: each
    // control's object name; the side bar's buttons, which choose a sheet, as wide as the
    // longest caption; the sheets of the access kind (embedded checked), of the credentials
    // (the default ones checked, the password masked) and of the location (the path read only);
    // the window's layout; the controls' handlers.
    void NameControls();
    void MakeSideBar();
    void MakeAccessSheet();
    void MakeConnectionSheet();
    void MakePathSheet();
    void LayOut();
    void ConnectControls();
    void FormShow();
    void DbFilePathBtnClick();
    void DbConnectionParametersBtnClick();
    void DbAccessKindBtnClick();
    void rbDBAccessEmbeddedModeClick();
    void rbDBServerConnectionModeClick();
    void cbUseDefaultDBSettingsClick();
    void btnBrowseForDatabaseClick();
    void btnMoveDatabaseClick();
    void btnOKClick();
    void btnCancelClick();
    // Carries out the pending move; false when it was refused and the window stays open.
    bool MoveDatabase();
    void SetDatabasePath(const std::string& Path);

    // What lbeDbPath shows, as the file system's bytes.
    std::string FDatabasePath;
};
