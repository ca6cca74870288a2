#pragma once
// The group dialog: makes a user group on the server or edits one (its domain, description,
// default storage account and the default rights its members get on the backups they make).

#include <QStringList>

#include <cstdint>
#include <optional>

#include "ksTypingDialog.h"
#include "liblinkgateintf.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class TKsFieldNote;
class TKsTextEdit;
class TKsLinkLabel;

// Bits of a group's default user mask, as the dialog writes them (bit 0 is the lowest).
inline constexpr uint32_t kGroupMaskBackupBit = 3;
inline constexpr uint32_t kGroupMaskRestoreBit = 2;
inline constexpr uint32_t kGroupMaskReinitBit = 1;

// The mask of the three boxes; every other bit is 0.
uint32_t BuildGroupUserMask(bool CanBackup, bool CanRestore, bool CanReinit);

class TGroupForm : public TKsTypingDialog {
    Q_OBJECT
public:
    // Accounts: the storage accounts to choose among, each entry holding its account's id; the
    // Execute functions read them from the server first (ReadDialogList). Group: nullptr for a
    // new group. Editing reads the group's members (for the domain-change
    // question) through linkgate, opening a lost session again once; members that cannot be
    // read are said in an error box and counted as unknown, never as none.
    TGroupForm(const TKsConnectionSettings& Settings, const TKsStorageAccountStructs& Accounts,
               const TKsGroupStruct* Group, int64_t Session, QWidget* Parent = nullptr);

    // The storage accounts are read from the server as the dialog opens; Accounts, the tree's,
    // stand in when they cannot be.
    // The new-group dialog, modal; true when the group was saved.
    static bool ExecuteNew(const TKsConnectionSettings& Settings, const TKsStorageAccountStructs& Accounts,
                           int64_t Session);
    // The edit dialog, modal; when saved, true and Group holds what was sent with the server's id.
    static bool ExecuteEdit(const TKsConnectionSettings& Settings, const TKsStorageAccountStructs& Accounts,
                            TKsGroupStruct& Group, int64_t Session);

    bool Saved() const { return FSaved != 0; }
    const TKsGroupStruct& Group() const { return FGroup; }
    const TKsUserStructs& Members() const { return FMembers; }
    // False when the members of the group edited could not be read.
    bool MembersKnown() const { return FMembersKnown; }

    QTabWidget* pgGroups;
    QWidget* tsGeneral;
    QWidget* tsDefaultInherits;
    QWidget* tsAdvanced;
    TKsLinkLabel* lblDescriptionHint;
    TKsTextEdit* lbeGroupDescription;
    TKsLinkLabel* lblDomainHint;
    TKsTextEdit* lbeGroupDomain;
    TKsFieldNote* lblDomainNote;
    TKsFieldNote* lblDescriptionNote;
    TKsLinkLabel* lblRightsHint;
    QCheckBox* cbBackupRight;
    QCheckBox* cbRestoreRight;
    QCheckBox* cbReinitRight;
    TKsLinkLabel* lblAccountHint;
    QLabel* lblDefaultAccount;
    QComboBox* cmbDefaultAccount;
    QLabel* lblServerIdentifierValue;
    QPushButton* btnValidate;
    QPushButton* btnCancel;

protected:
    void showEvent(QShowEvent* Event) override;
    bool HasTyping() const override;

private:
    QWidget* MakeGeneralPage();
    QWidget* MakeInheritsPage();
    QWidget* MakeAdvancedPage();
    void ShowGroup();
    // The box's entry of the account AccountID, added when the list does not hold it (another
    // console made it or set it since the list was read): read from the server, else named by
    // its number. The group's stored account is shown whatever the list holds, and kept as it is
    // unless the administrator chooses another.
    int AccountIndex(int64_t AccountID);
    void FormShow();
    void btnValidateClick();
    void btnCancelClick();
    bool Ask(const char* Text);
    bool SaveGroup();

    TKsUserStructs FMembers;
    bool FMembersKnown = true;
    bool FEditing = false;
    TKsGroupStruct FGroup{};
    // What the last save sent when its wait was given up: the server may store it still.
    std::optional<TKsGroupStruct> FGivenUp;
    int64_t FSession = -1;
    TKsConnectionSettings FSettings{};
    uint8_t FSaved = 0;
    // What the fields held once shown (TypedState), to tell whether anything was typed since.
    QStringList FShown;
    TKsStorageAccountStructs FAccounts;
};
