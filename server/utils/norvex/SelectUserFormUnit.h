#pragma once
// The list of the server's users from which the administrator picks the user to link to a
// backup, and the lookup of a user's login parts by id.

#include <QDialog>
#include <string>

#include "ksTreeModel.h"
#include "liblinkgateintf.h"

class QPushButton;
class QTreeView;
class QWidget;

class TSelectUserForm : public QDialog {
    Q_OBJECT
public:
    using TUsersModel = TKsTreeModel<TKsUserStruct>;

    explicit TSelectUserForm(const TKsUserStructs& Users, QWidget* Parent = nullptr);

    // Shows the list of Users modally; true when the administrator confirmed (OK or a double
    // click), Selected then holding the picked user, or none. Selected is emptied first.
    static bool SelectUsers(const TKsUserStructs& Users, TKsUserStructs& Selected);
    // The login name and group name of the first element of Users whose UserID is UserID;
    // false and two empty texts when none has it.
    static bool FindUserNames(const TKsUserStructs& Users, std::string& UserName, std::string& GroupName,
                              int64_t UserID);

    bool Confirmed() const { return FConfirmed; }
    const TKsUserStructs& SelectedUsers() const { return FSelectedUsers; }

    QTreeView* UsersTree;
    QWidget* pnBottom;
    QPushButton* btnOK;
    QPushButton* btnCancel;

protected:
    void showEvent(QShowEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void FormShow();
    void FillUsersTree();
    std::string UsersTreeGetText(const TUsersModel::TNode& Node, int Column) const;
    int UsersTreeGetImageIndex(const TUsersModel::TNode& Node, int Column) const;
    void UsersTreeDblClick();
    void CollectSelection();
    void btnOKClick();
    void btnCancelClick();

    TUsersModel FModel;
    TKsUserStructs FUsers;
    TKsUserStructs FSelectedUsers;
    bool FConfirmed = false;
};
