/*
 * Builds the modal dialog that makes or edits a user group and sends it to the server. ExecuteNew
 * and ExecuteEdit ask the server for the storage accounts, and an edit also starts from the
 * group's record as the server holds it then. SaveGroup makes a record from the fields, merges it
 * with the server's current one when editing, sends it and takes it into FGroup once accepted.
 * btnValidateClick then sets FSaved, which is what Saved and both Execute functions report.
 */
#include "GroupFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "StorageAccountFormUnit.h"
#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksFieldChecks.h"
#include "ksRecordMerge.h"
#include "ksRereadMerge.h"
#include "ksTextEdit.h"
#include "ksLinkLabel.h"
#include "ksLockObject.h"
#include "ksNorvexViewRules.h"
#include "ksQtText.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksThreadLoaders.h"

namespace {

TKsLinkLabel* MakeHint(const char* Name, const std::string& Caption, QWidget* Parent)
{
    auto* label = new TKsLinkLabel(Parent);
    label->setObjectName(QLatin1String(Name));
    label->SetCaption(Caption);
    label->setWordWrap(true);
    return label;
}

// The box starts ticked, so a new group grants the three rights unless the administrator unticks
// them. For a group being edited, ShowGroup replaces this state with the stored bits.
QCheckBox* MakeCheckBox(const char* Name, const std::string& Caption, QWidget* Parent)
{
    auto* box = new QCheckBox(TextToQString(Caption), Parent);
    box->setObjectName(QLatin1String(Name));
    box->setChecked(true);
    return box;
}

// The captions of the default rights' boxes, which a question about a box changed elsewhere
// names: each box merges on its own.
constexpr char kBackupRightCaption[] = "La sauvegarde peut \xEAtre sauvegard\xE9\x65";
// A hexadecimal escape takes in the hex digits that follow it, so the e after \xE9 is itself
// written \x65. A plain e there would be read as part of the escape.
constexpr char kRestoreRightCaption[] = "La sauvegarde peut \xEAtre restaur\xE9\x65";
constexpr char kReinitRightCaption[] = "La sauvegarde peut \xEAtre r\xE9initialis\xE9\x65";

// The record holds the mask signed, while the bits are tested and set on an unsigned value.
// SetMask casts back the other way, so the pair keeps the same 32 bits.
uint32_t MaskOf(const TKsGroupStruct& Group)
{
    return static_cast<uint32_t>(Group.DefaultUserMask);
}

void SetMask(TKsGroupStruct& Group, uint32_t Mask)
{
    Group.DefaultUserMask = static_cast<int32_t>(Mask);
}

// The fields the dialog shows, by their labels.
const std::vector<TKsMergedField<TKsGroupStruct>>& GroupFields()
{
    // An entry has a label, a way to read the field as text and a way to copy it from one record
    // to another. GroupID has no entry. The three rights live in one mask word, so each goes
    // through MergedBit with its own bit instead of copying the whole word, which would carry the
    // two other rights along.
    static const std::vector<TKsMergedField<TKsGroupStruct>> fields = {
        {"Domaine du groupe", [](const TKsGroupStruct& G) { return CharArrayToString(G.GroupDomain); },
         [](TKsGroupStruct& To, const TKsGroupStruct& From) {
             std::memcpy(To.GroupDomain, From.GroupDomain, sizeof To.GroupDomain);
         }},
        {"Description", [](const TKsGroupStruct& G) { return CharArrayToString(G.Description); },
         [](TKsGroupStruct& To, const TKsGroupStruct& From) {
             std::memcpy(To.Description, From.Description, sizeof To.Description);
         }},
        {"Compte de stockage par d\xE9\x66\x61ut",
         [](const TKsGroupStruct& G) { return std::to_string(G.DefaultStorageAccount); },
         [](TKsGroupStruct& To, const TKsGroupStruct& From) { To.DefaultStorageAccount = From.DefaultStorageAccount; },
         ShownAsId("compte")},
        MergedBit<TKsGroupStruct>(kBackupRightCaption, kGroupMaskBackupBit, MaskOf, SetMask),
        MergedBit<TKsGroupStruct>(kRestoreRightCaption, kGroupMaskRestoreBit, MaskOf, SetMask),
        MergedBit<TKsGroupStruct>(kReinitRightCaption, kGroupMaskReinitBit, MaskOf, SetMask),
    };
    return fields;
}

} // namespace

// Starts from 0 and sets the three bits one by one. Backup and reinitialisation without restore
// give 8 + 2 = 10, the three together give 8 + 4 + 2 = 14, and none gives 0.
uint32_t BuildGroupUserMask(bool CanBackup, bool CanRestore, bool CanReinit)
{
    uint32_t mask = 0;
    mask = TKsBitFieldWriter::SetBit(mask, kGroupMaskBackupBit, CanBackup);
    mask = TKsBitFieldWriter::SetBit(mask, kGroupMaskRestoreBit, CanRestore);
    return TKsBitFieldWriter::SetBit(mask, kGroupMaskReinitBit, CanReinit);
}

TGroupForm::TGroupForm(const TKsConnectionSettings& Settings, const TKsStorageAccountStructs& Accounts,
                       const TKsGroupStruct* Group, int64_t Session, QWidget* Parent)
    : TKsTypingDialog(Parent), pgGroups(new QTabWidget(this)),
      btnValidate(new QPushButton(QStringLiteral("&Valider"), this)),
      btnCancel(new QPushButton(QStringLiteral("&Annuler"), this)), FSession(Session), FSettings(Settings),
      FAccounts(Accounts)
{
    setObjectName(QStringLiteral("GroupForm"));
    pgGroups->setObjectName(QStringLiteral("pgGroups"));
    btnValidate->setObjectName(QStringLiteral("btnValidate"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnValidate->setDefault(true);

    // The page builders create the edits, the boxes and the account list. The filling of the list
    // and ShowGroup below use those pointers, so the three calls must come before them.
    tsGeneral = MakeGeneralPage();
    tsDefaultInherits = MakeInheritsPage();
    tsAdvanced = MakeAdvancedPage();
    pgGroups->addTab(tsGeneral, TextToQString("G\xE9n\xE9ral"));
    pgGroups->addTab(tsDefaultInherits, TextToQString("H\xE9ritages"));
    pgGroups->addTab(tsAdvanced, TextToQString("Avanc\xE9"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnValidate);
    buttons->addWidget(btnCancel);
    auto* whole = new QVBoxLayout(this);
    whole->addWidget(pgGroups, 1);
    whole->addLayout(buttons);
    resize(460, 400);

    // An entry carries its account's id as a qlonglong. AccountIndex searches by this value and
    // SaveGroup reads it back, so the position in the list has no meaning of its own.
    for (const TKsStorageAccountStruct& account : FAccounts) {
        cmbDefaultAccount->addItem(TextToQString(AccountEntryText(account)),
                                   QVariant::fromValue<qlonglong>(account.AccountID));
    }
    if (!FAccounts.empty()) {
        cmbDefaultAccount->setCurrentIndex(0);
    }

    // A new group keeps the id -1 and goes out with it in SaveGroup. An edited one takes the
    // server's id with the copy below.
    FGroup.GroupID = -1;
    if (Group != nullptr) {
        FEditing = true;
        FGroup = *Group;
        ShowGroup();
        const int64_t groupId = FGroup.GroupID;
        // The members serve the question SaveGroup asks about a changed domain. After a failed
        // load FMembersKnown is false, and SaveGroup then asks as if there were members, so the
        // warning is not missed. The failure is shown while the dialog is still being built, and
        // the dialog opens all the same.
        const TKsRequestOutcome members = RunSessionLoad(
            FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result) {
                LoadUsersOfGroup(Settings, FMembers, groupId, Session, Result);
            });
        FMembersKnown = !members.Failed();
        if (!FMembersKnown) {
            ShowLoadFailure(this, FSettings, members);
        }
    }
    // Done after ShowGroup, which may have added an entry for a stored account that the list did
    // not hold.
    ElideLongEntries(cmbDefaultAccount);
    // The advanced page shows nothing but the server's id of the group, which a new group does not
    // have yet.
    pgGroups->setTabVisible(pgGroups->indexOf(tsAdvanced), FEditing);
    pgGroups->setCurrentWidget(tsGeneral);
    lbeGroupDescription->setFocus();

    connect(btnValidate, &QPushButton::clicked, this, [this] { btnValidateClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
}

QWidget* TGroupForm::MakeGeneralPage()
{
    auto* page = new QWidget(pgGroups);
    page->setObjectName(QStringLiteral("tsGeneral"));
    lblDescriptionHint = MakeHint("lblDescriptionHint",
                                  "<b>Description du groupe: </b> La description du groupe d'utilisateurs sert \xE0 "
                                  "d\xE9\x63rire la raison d'\xEAtre de ce groupe.",
                                  page);
    // The edit is given the size of the record's own array, because SaveGroup copies the text into
    // that array. The domain's edit below is made the same way; if an array changes size, its edit
    // follows.
    lbeGroupDescription = new TKsTextEdit(page, sizeof(TKsGroupStruct::Description));
    lbeGroupDescription->setObjectName(QStringLiteral("lbeGroupDescription"));
    lbeGroupDescription->SetText("Nouveau groupe");
    lblDomainHint = MakeHint("lblDomainHint",
                             "<b>Domaine du groupe: </b> Le domaine du groupe d\xE9\x66init l'extension qui sera "
                             "accoll\xE9\x65 aux utilisateurs membres du groupe pour former leur nom de connexion."
                             "<br>Exemple : l'utilisateur <i>poste1</i> du domaine <i>compta</i> se connecte sous "
                             "le nom <i>poste1@compta</i>.",
                             page);
    lbeGroupDomain = new TKsTextEdit(page, sizeof(TKsGroupStruct::GroupDomain));
    lbeGroupDomain->setObjectName(QStringLiteral("lbeGroupDomain"));
    lblDomainNote = new TKsFieldNote("lblDomainNote", page);
    WatchFieldLength(lbeGroupDomain, lblDomainNote);
    lblDescriptionNote = new TKsFieldNote("lblDescriptionNote", page);
    WatchFieldLength(lbeGroupDescription, lblDescriptionNote);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lblDescriptionHint);
    layout->addWidget(new QLabel(QStringLiteral("Description"), page));
    layout->addWidget(lbeGroupDescription);
    layout->addWidget(lblDescriptionNote);
    layout->addSpacing(12);
    layout->addWidget(lblDomainHint);
    layout->addWidget(new QLabel(QStringLiteral("Domaine du groupe :"), page));
    layout->addWidget(lbeGroupDomain);
    layout->addWidget(lblDomainNote);
    layout->addStretch();
    return page;
}

QWidget* TGroupForm::MakeInheritsPage()
{
    auto* page = new QWidget(pgGroups);
    page->setObjectName(QStringLiteral("tsDefaultInherits"));
    lblAccountHint =
        MakeHint("lblAccountHint",
                 "<b>Compte de stockage \xE0 utiliser: </b> Le compte de stockage ci-dessous d\xE9signe l'endroit "
                 "o\xF9 seront stock\xE9s les sauvegardes cr\xE9\xE9s par les utilisateurs.<br>Soyez s\xFBr que "
                 "celui-ci contient assez de place disponible pour contenir les \xE9l\xE9ments sauvegard\xE9s.",
                 page);
    lblDefaultAccount = new QLabel(TextToQString("Compte de stockage par d\xE9\x66\x61ut \xE0 utiliser : "), page);
    lblDefaultAccount->setObjectName(QStringLiteral("lblDefaultAccount"));
    cmbDefaultAccount = new QComboBox(page);
    cmbDefaultAccount->setObjectName(QStringLiteral("cmbDefaultAccount"));
    lblRightsHint = MakeHint("lblRightsHint",
                             "<b>Droits des sauvegardes par d\xE9\x66\x61ut: </b> Les droits ci-dessous indiquent les "
                             "actions que peuvent effectuer les utilisateurs du groupe sur les sauvegardes qu'ils "
                             "cr\xE9\x65nt.",
                             page);
    cbBackupRight = MakeCheckBox("cbBackupRight", kBackupRightCaption, page);
    cbRestoreRight = MakeCheckBox("cbRestoreRight", kRestoreRightCaption, page);
    cbReinitRight = MakeCheckBox("cbReinitRight", kReinitRightCaption, page);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lblAccountHint);
    layout->addWidget(lblDefaultAccount);
    layout->addWidget(cmbDefaultAccount);
    layout->addSpacing(12);
    layout->addWidget(lblRightsHint);
    layout->addWidget(cbBackupRight);
    layout->addWidget(cbRestoreRight);
    layout->addWidget(cbReinitRight);
    layout->addStretch();
    return page;
}

QWidget* TGroupForm::MakeAdvancedPage()
{
    auto* page = new QWidget(pgGroups);
    page->setObjectName(QStringLiteral("tsAdvanced"));
    lblServerIdentifierValue = new QLabel(QLatin1String(kObjectIdCaption), page);
    lblServerIdentifierValue->setObjectName(QStringLiteral("lblServerIdentifierValue"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lblServerIdentifierValue);
    layout->addStretch();
    return page;
}

// Copies FGroup into the controls. The account list must be filled before, since AccountIndex
// looks the stored account up in it and appends an entry when it finds none.
void TGroupForm::ShowGroup()
{
    lbeGroupDomain->SetText(CharArrayToString(FGroup.GroupDomain));
    lbeGroupDescription->SetText(CharArrayToString(FGroup.Description));
    const auto mask = static_cast<uint32_t>(FGroup.DefaultUserMask);
    cbBackupRight->setChecked(TKsBitFieldReader::IsBitSet(mask, kGroupMaskBackupBit));
    cbRestoreRight->setChecked(TKsBitFieldReader::IsBitSet(mask, kGroupMaskRestoreBit));
    cbReinitRight->setChecked(TKsBitFieldReader::IsBitSet(mask, kGroupMaskReinitBit));
    lblServerIdentifierValue->setText(TextToQString(ObjectIdCaption(FGroup.GroupID)));
    cmbDefaultAccount->setCurrentIndex(AccountIndex(FGroup.DefaultStorageAccount));
}

int TGroupForm::AccountIndex(int64_t AccountID)
{
    const QVariant id = QVariant::fromValue<qlonglong>(AccountID);
    if (const int found = cmbDefaultAccount->findData(id); found >= 0) {
        return found;
    }
    // Added at the end, hence count() - 1: with three accounts listed, the new entry gets index 3.
    // The caller thus gets the index of an existing entry in both cases.
    cmbDefaultAccount->addItem(TextToQString(AccountEntryText(ReadListedAccount(FSettings, FSession, AccountID))), id);
    return cmbDefaultAccount->count() - 1;
}

bool TGroupForm::ExecuteNew(const TKsConnectionSettings& Settings, const TKsStorageAccountStructs& Accounts,
                            int64_t Session)
{
    TGroupForm form(Settings, ReadDialogList(Settings, Session, Accounts, LoadStorageAccounts), nullptr, Session);
    form.exec();
    return form.Saved();
}

bool TGroupForm::ExecuteEdit(const TKsConnectionSettings& Settings, const TKsStorageAccountStructs& Accounts,
                             TKsGroupStruct& Group, int64_t Session)
{
    // The server's record now: another console may have changed it since Group was read.
    TKsGroupStruct current{};
    const int64_t groupId = Group.GroupID;
    if (!ReadDialogRecord(Settings, Session, [&](const TKsConnectionSettings& Connection, int64_t Current) {
            return ksbGetGroupInformation(Connection, groupId, &current, Current);
        })) {
        return false;
    }
    // The dialog works on the record just read, not on the caller's Group. Group is written after
    // a save alone, so a cancelled dialog leaves the caller's copy as it was.
    TGroupForm form(Settings, ReadDialogList(Settings, Session, Accounts, LoadStorageAccounts), &current, Session);
    form.exec();
    if (form.Saved()) {
        Group = form.FGroup;
    }
    return form.Saved();
}

void TGroupForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // The window system sends a spontaneous show event when a minimized window comes back. Running
    // FormShow then would take the fields as they stand for the starting state, and HasTyping
    // would forget what was typed.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TGroupForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
    // Taken after the constructor has filled the fields, so that stored values do not count as
    // typing.
    FShown = TypedState(this);
}

bool TGroupForm::HasTyping() const
{
    return TypedState(this) != FShown;
}

void TGroupForm::btnValidateClick()
{
    // When the save gives false, the dialog stays open with its fields as typed, and the
    // administrator can correct them or try again.
    if (RunSave([this] { return SaveGroup(); })) {
        FSaved = 1;
        accept();
    }
}

void TGroupForm::btnCancelClick()
{
    reject();
}

bool TGroupForm::Ask(const char* Text)
{
    return KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                                  Text) == TKsMessageAnswer::Yes;
}

// The checks run from the cheapest on: the fields, then the questions, then the read for the
// merge, and last the write. A false at one of these steps means that this call has not stored the
// group, except that an abandoned write may still be carried out by the server.
bool TGroupForm::SaveGroup()
{
    auto refuse = [this](const char* Text) {
        KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), Text);
        return false;
    };
    // With an empty list, currentData below would be an invalid value and read as account 0.
    if (cmbDefaultAccount->count() == 0) {
        return refuse("Vous devez lier le groupe \xE0 un compte de stockage par d\xE9\x66\x61ut.");
    }
    const std::string domain = lbeGroupDomain->Text();
    if (Trim(domain).empty()) {
        return refuse("Vous devez entrer un identificateur de groupe.");
    }
    if (const std::string problem = GroupDomainProblem(domain); !problem.empty()) {
        return RefuseField(lbeGroupDomain, lblDomainNote, problem);
    }
    if (FEditing) {
        // The comparison is with the domain as read when the dialog opened. An administrators'
        // group with members gets both questions one after the other, and a No to either ends the
        // save.
        const std::string stored = CharArrayToString(FGroup.GroupDomain);
        // Members that could not be read may be there: the question is asked.
        if (!SameText(domain, stored) && (!FMembers.empty() || !FMembersKnown) &&
            !Ask("Attention, vous avez modifi\xE9 le domaine du groupe.\r\n"
                 "Les utilisateurs de ce groupe ne pourront se connecter jusqu'\xE0 que leur nom de connexion soit "
                 "modifi\xE9.\r\n"
                 "Etes vous s\xFBr de vouloir continuer ?")) {
            return false;
        }
        if (IsAdministratorsGroup(stored) && !SameText(domain, stored) &&
            !Ask("Vous modifiez le nom de domaine du groupe dont l'administrateur par d\xE9\x66\x61ut est membre.\r\n"
                 "Vous ne pourrez plus vous connecter directement via cette interface d'administration pour g\xE9rer "
                 "le serveur.\r\n"
                 "Continuer ?")) {
            return false;
        }
    }
    // Starting from FGroup carries along the fields the dialog does not show, GroupID among them;
    // the five assignments below replace the rest.
    TKsGroupStruct group = FGroup;
    CopyToCharArray(group.GroupDomain, domain);
    CopyToCharArray(group.Description, lbeGroupDescription->Text());
    group.DefaultStorageAccount = cmbDefaultAccount->currentData().toLongLong();
    group.DefaultUserMask = static_cast<int32_t>(
        BuildGroupUserMask(cbBackupRight->isChecked(), cbRestoreRight->isChecked(), cbReinitRight->isChecked()));
    if (FEditing) {
        // Read again: what another console changed meanwhile is kept, only what this dialog
        // changed goes on top of it, and a field both changed is said first.
        const int64_t groupId = FGroup.GroupID;
        const std::optional<TKsGroupStruct> merged = RereadAndMerge(
            this, FSettings, FSession, FGroup, group, GroupFields(),
            [groupId](const TKsConnectionSettings& Settings, int64_t Session, TKsGroupStruct& Current) {
                return ksbGetGroupInformation(Settings, groupId, &Current, Session);
            },
            {}, nullptr, FGivenUp ? &*FGivenUp : nullptr);
        if (!merged) {
            return false;
        }
        group = *merged;
    }
    int64_t newId = -1;
    const TKsRequestOutcome outcome =
        RunSessionRequest(FSettings, FSession, [&](const TKsConnectionSettings& Settings, int64_t Session) {
            return ksbUpdateGroup(Settings, &group, &newId, Session);
        });
    if (outcome.Failed()) {
        // The server may still carry out a request whose wait was given up. What was sent is kept,
        // so that the merge of the next save is handed it.
        if (outcome.Abandoned) {
            FGivenUp = group;
        }
        ShowSaveFailure(this, FSettings, outcome);
        return false;
    }
    // The accepted record becomes the base that a later merge compares with and that ExecuteEdit
    // hands to its caller. Nothing sent is in doubt any more, so FGivenUp is dropped.
    FGroup = group;
    FGivenUp.reset();
    return true;
}
