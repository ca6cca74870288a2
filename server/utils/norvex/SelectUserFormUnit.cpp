/*
 * Shows a list of users in a modal dialog and hands back the one that was picked. SelectUsers
 * builds the dialog on its own copy of the list, the show event fills the tree model from that
 * copy, and the model asks back through two callbacks for a row's text and icon. A double click
 * and Escape are turned into clicks on the two buttons, so they run the same code as OK and
 * Annuler. The OK path copies the selection into FSelectedUsers and sets FConfirmed, which
 * SelectUsers reads once exec returns.
 */
#include "SelectUserFormUnit.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <cstring>

#include "ksConsoleUtils.h"
#include "ksQtText.h"
#include "ksUtils.h"

namespace {

// The text ends at the first zero byte or at the end of the array, whichever comes first, so a
// field filled to its last byte is not read past: a char[4] holding abcd without a terminator
// gives four characters.
template <size_t N>
std::string FieldText(const char (&Field)[N])
{
    return std::string(Field, ::strnlen(Field, N));
}

} // namespace

TSelectUserForm::TSelectUserForm(const TKsUserStructs& Users, QWidget* Parent)
    : QDialog(Parent), UsersTree(new QTreeView(this)), pnBottom(new QWidget(this)),
      btnOK(new QPushButton(QStringLiteral("&OK"), pnBottom)),
      btnCancel(new QPushButton(QStringLiteral("&Annuler"), pnBottom)), FUsers(Users)
{
    setObjectName(QStringLiteral("SelectUserForm"));
    UsersTree->setObjectName(QStringLiteral("UsersTree"));
    pnBottom->setObjectName(QStringLiteral("pnBottom"));
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    resize(346, 286);
    FModel.SetImages({QIcon(ConsolePicture("user.png"))});
    FModel.OnGetText = [this](const TUsersModel::TNode& Node, int Column) { return UsersTreeGetText(Node, Column); };
    FModel.OnGetImageIndex = [this](const TUsersModel::TNode& Node, int Column) {
        return UsersTreeGetImageIndex(Node, Column);
    };
    UsersTree->setModel(&FModel);
    UsersTree->setHeaderHidden(true);
    UsersTree->setRootIsDecorated(false);
    UsersTree->setSelectionBehavior(QAbstractItemView::SelectRows);
    UsersTree->setSelectionMode(QAbstractItemView::SingleSelection);
    UsersTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    UsersTree->setExpandsOnDoubleClick(false);
    // QTreeView receives its mouse events on the viewport, so the filter has to sit there for
    // eventFilter to see double clicks.
    UsersTree->viewport()->installEventFilter(this);

    btnOK->setDefault(true);
    auto* buttons = new QHBoxLayout(pnBottom);
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(UsersTree, 1);
    whole->addWidget(pnBottom);

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
}

bool TSelectUserForm::SelectUsers(const TKsUserStructs& Users, TKsUserStructs& Selected)
{
    // Users and Selected must be different objects: clearing a shared one would empty the list
    // before the form copies it.
    Selected.clear();
    TSelectUserForm form(Users);
    form.exec();
    if (form.FConfirmed) {
        Selected = form.FSelectedUsers;
    }
    return form.FConfirmed;
}

bool TSelectUserForm::FindUserNames(const TKsUserStructs& Users, std::string& UserName, std::string& GroupName,
                                    int64_t UserID)
{
    UserName.clear();
    GroupName.clear();
    for (const TKsUserStruct& user : Users) {
        if (user.UserID == UserID) {
            UserName = FieldText(user.UserName);
            GroupName = FieldText(user.GroupDomain);
            return true;
        }
    }
    return false;
}

void TSelectUserForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored; without this test the model would be filled again in the middle of a choice.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TSelectUserForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
    FillUsersTree();
}

void TSelectUserForm::FillUsersTree()
{
    FModel.Fill([this] {
        for (const TKsUserStruct& user : FUsers) {
            FModel.AddChild(nullptr, user);
        }
    });
}

std::string TSelectUserForm::UsersTreeGetText(const TUsersModel::TNode& Node, int) const
{
    return JoinUserAndDomain(FieldText(Node.Data.UserName), FieldText(Node.Data.GroupDomain));
}

int TSelectUserForm::UsersTreeGetImageIndex(const TUsersModel::TNode&, int) const
{
    // Index into the images given to SetImages in the constructor, where the user picture is the
    // single entry.
    return 0;
}

bool TSelectUserForm::eventFilter(QObject* Watched, QEvent* Event)
{
    // A double click confirms wherever it lands in the list, on a user or not.
    if (Watched == UsersTree->viewport() && Event->type() == QEvent::MouseButtonDblClick) {
        UsersTreeDblClick();
        return true;
    }
    return QDialog::eventFilter(Watched, Event);
}

void TSelectUserForm::UsersTreeDblClick()
{
    btnOK->click();
}

void TSelectUserForm::keyPressEvent(QKeyEvent* Event)
{
    if (Event->key() == Qt::Key_Escape) {
        btnCancel->click();
        return;
    }
    QDialog::keyPressEvent(Event);
}

void TSelectUserForm::CollectSelection()
{
    FSelectedUsers.clear();
    for (const QModelIndex& index : UsersTree->selectionModel()->selectedRows()) {
        if (const TUsersModel::TNode* node = FModel.NodeAt(index)) {
            FSelectedUsers.push_back(node->Data);
        }
    }
}

void TSelectUserForm::btnOKClick()
{
    // The selection is read before accept closes the dialog. With no row selected FSelectedUsers
    // stays empty and the answer still counts as confirmed.
    CollectSelection();
    FConfirmed = true;
    accept();
}

void TSelectUserForm::btnCancelClick()
{
    reject();
}
