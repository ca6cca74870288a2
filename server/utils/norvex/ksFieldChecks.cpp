/*
 * Judges what the forms' fields hold and shows a refusal beside the field concerned. The Problem
 * functions return the French reason to refuse a value, or an empty string when it can stay;
 * IsPortValue gives its reason through a parameter. RefuseField writes such a reason in the
 * field's note and brings the field into view. The same note carries the full-field sign, so a
 * change of the text replaces a refusal. TypedState gives a snapshot to compare with a later one
 * before ConfirmDiscardChanges asks.
 */
#include "ksFieldChecks.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QStringList>
#include <QStackedWidget>
#include <QTabWidget>

#include <filesystem>
#include <vector>

#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksMailSender.h"
#include "ksQtText.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksUtils.h"

namespace {

// The path as compared: normalised, without its trailing "/" (the root stays "/").
std::string ComparablePath(const std::string& Path)
{
    // Works on the text alone: links are not followed and the folder need not exist.
    // "/srv/ks/./log/" becomes "/srv/ks/log/", then "/srv/ks/log".
    std::string text = std::filesystem::path(Path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// True for bytes 33 to 126, so the blank (32) and DEL (127) are out. A UTF-8 accent is made of
// bytes from 128 up, and each of them fails here.
bool IsAsciiPrintable(char C)
{
    const auto byte = static_cast<unsigned char>(C);
    return byte > 32 && byte < 127;
}

} // namespace

std::string StorageNameProblem(const std::string& Name)
{
    return Trim(Name).empty() ? "Vous devez entrer un nom pour le compte de stockage." : "";
}

std::string StorageFolderProblem(const std::string& Folder, const std::string& ServerHome)
{
    if (ServerHome.empty() || Folder.empty()) {
        return "";
    }
    const std::string folder = ComparablePath(Folder);
    const std::string home = ComparablePath(ServerHome);
    bool own = folder == home;
    for (const char* part : {"etc", "log", "db", "database", "bin"}) {
        // A home of "/" already ends in the separator, so the part becomes "/etc" and not "//etc".
        // Any other home lost its trailing "/" in ComparablePath and needs one added.
        own = own || IsPathInside(folder, home == "/" ? std::string("/") + part : home + "/" + part);
    }
    if (!own) {
        return "";
    }
    return FormatShown(
        "Le dossier %s appartient au serveur de sauvegarde lui-m\xEAme (son dossier %s) : les "
        "sauvegardes s'y m\xEAleraient \xE0 son catalogue et \xE0 ses r\xE9glages. Choisissez un dossier \xE0 "
        "part.",
        folder, home);
}

std::string GroupDomainProblem(const std::string& Domain)
{
    for (const char c : Domain) {
        if (!IsAsciiPrintable(c) || c == '/' || c == '\\' || c == '@') {
            return "Le domaine ne peut contenir ni espace, ni accent, ni \"/\", \"\\\" ou \"@\" : il suit le "
                   "\"@\" du nom de connexion de chaque membre.";
        }
    }
    return "";
}

bool IsMailAddress(const std::string& Address)
{
    // The split must give exactly one entry: two addresses separated by ";" are refused here,
    // though a field of recipients takes them.
    const std::vector<std::string> addresses = KsMail::SplitAddressList(Address);
    return addresses.size() == 1 && KsMail::IsPlainAddress(addresses.front());
}

std::string MailAddressProblem(const std::string& Address)
{
    if (Address.empty() || IsMailAddress(Address)) {
        return "";
    }
    return FormatShown("\"%s\" n'est pas une adresse e-mail (nom@domaine.fr par exemple).", Address);
}

std::string MailAddressListProblem(const std::string& Addresses)
{
    if (Addresses.empty()) {
        return "";
    }
    const std::vector<std::string> addresses = KsMail::SplitAddressList(Addresses);
    // Something was typed but the split found no address in it, so the message quotes the whole
    // text. MailAddressProblem splits it again, finds none either and so does refuse it.
    if (addresses.empty()) {
        return MailAddressProblem(Addresses);
    }
    for (const std::string& address : addresses) {
        if (!KsMail::IsPlainAddress(address)) {
            return MailAddressProblem(address);
        }
    }
    return "";
}

std::string FieldFullText(int MaxLength)
{
    return FormatShown("Au plus %d caract\xE8res : ce qui d\xE9passe n'est pas gard\xE9.", MaxLength);
}

TKsFieldNote::TKsFieldNote(const char* Name, QWidget* Parent) : QLabel(Parent)
{
    setObjectName(QLatin1String(Name));
    setWordWrap(true);
    setStyleSheet(QStringLiteral("color: #B00000;"));
    setVisible(false);
}

void TKsFieldNote::Say(const std::string& Text)
{
    FSaid = Text;
    setText(TextToQString(Text));
    setVisible(!Text.empty());
}

std::string TKsFieldNote::Said() const
{
    // isHidden rather than isVisible: a note on a tab page that is not in front is not visible,
    // yet it still has something to say.
    return isHidden() ? std::string() : FSaid;
}

void ShowFieldLength(QLineEdit* Edit, TKsFieldNote* Note)
{
    if (qobject_cast<TKsTextEdit*>(Edit) != nullptr) {
        // Its limit counts bytes: as long as every character takes one, the count of
        // characters the user sees is that of bytes.
        const qsizetype bytes = Edit->text().toUtf8().size();
        // With a limit of 10, "ééééé" is full at 5 characters and 10 bytes and gets the text about
        // bytes; ten plain letters also take 10 bytes and get the one about characters.
        if (bytes >= Edit->maxLength()) {
            Note->Say(bytes == Edit->text().size() ? FieldFullText(Edit->maxLength())
                                                   : FieldBytesFullText(Edit->maxLength()));
            return;
        }
        Note->Say("");
        return;
    }
    Note->Say(Edit->text().size() >= Edit->maxLength() ? FieldFullText(Edit->maxLength()) : std::string());
}

std::string FieldBytesFullText(int MaxBytes)
{
    return FormatShown("Au plus %d octets : ce qui d\xE9passe n'est pas gard\xE9. Un caract\xE8re accentu\xE9 en "
                       "prend deux, certains signes davantage.",
                       MaxBytes);
}

void WatchFieldLength(QLineEdit* Edit, TKsFieldNote* Note)
{
    QObject::connect(Edit, &QLineEdit::textChanged, Note, [Edit, Note] { ShowFieldLength(Edit, Note); });
    // A field of a record's bytes can be full before its count of characters: a character it
    // did not take for want of bytes is said as the full field is.
    if (auto* bytes = qobject_cast<TKsTextEdit*>(Edit)) {
        QObject::connect(bytes, &TKsTextEdit::Refused, Note,
                         [Edit, Note] { Note->Say(FieldBytesFullText(Edit->maxLength())); });
    }
    ShowFieldLength(Edit, Note);
}

bool RefuseField(QWidget* Field, TKsFieldNote* Note, const std::string& Text)
{
    Note->Say(Text);
    // A QTabWidget keeps its pages in a QStackedWidget of its own, so the page is the ancestor
    // whose parent is such a stack and whose grandparent is the tab widget. The climb stops at the
    // nearest one; a field outside any tab widget changes no page.
    for (QWidget* page = Field; page != nullptr; page = page->parentWidget()) {
        auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
        auto* tabs = stack == nullptr ? nullptr : qobject_cast<QTabWidget*>(stack->parentWidget());
        if (tabs != nullptr) {
            tabs->setCurrentWidget(page);
            break;
        }
    }
    // After the page change, so that the field is on the page in front when it takes the focus.
    Field->setFocus();
    return false;
}

QStringList TypedState(const QWidget* Dialog)
{
    QStringList state;
    // The search goes down through all levels, so the line edit inside a spin box is found too,
    // which is how numbers enter the state.
    for (const QWidget* field : Dialog->findChildren<QWidget*>()) {
        if (const auto* edit = qobject_cast<const QLineEdit*>(field)) {
            // A combo box's own line shows its choice, which the combo box gives.
            if (qobject_cast<const QComboBox*>(edit->parentWidget()) == nullptr) {
                state << edit->objectName() + QLatin1Char('=') + edit->text();
            }
        } else if (const auto* memo = qobject_cast<const QPlainTextEdit*>(field)) {
            if (!memo->isReadOnly()) {
                state << memo->objectName() + QLatin1Char('=') + memo->toPlainText();
            }
        } else if (const auto* box = qobject_cast<const QAbstractButton*>(field); box != nullptr && box->isCheckable()) {
            state << box->objectName() + (box->isChecked() ? QStringLiteral("=1") : QStringLiteral("=0"));
        } else if (const auto* combo = qobject_cast<const QComboBox*>(field)) {
            // Both the index and the text: in an editable combo box the text can change while the
            // index stays.
            state << combo->objectName() + QLatin1Char('=') + QString::number(combo->currentIndex()) +
                         QLatin1Char('/') + combo->currentText();
        }
    }
    // By name, not by the order of the children: a tab's page shown is raised in its stack,
    // which moves its fields after the others' with nothing typed.
    state.sort();
    return state;
}

bool ConfirmDiscardChanges(QWidget* Dialog, const std::string& Caption)
{
    return KsDialogs().MessageBox(Dialog, TKsMessageKind::Warning, TKsMessageButtons::YesNo, Caption,
                                  kDiscardChangesText) == TKsMessageAnswer::Yes;
}

bool IsPortValue(int Value, std::string& Why)
{
    if (Value >= 1 && Value <= 65535) {
        Why.clear();
        return true;
    }
    Why = FormatShown("Le port %d n'existe pas : un port est un nombre de 1 \xE0 65535.", Value);
    return false;
}

void MakePortField(QSpinBox* Spin, int Value)
{
    // The range comes first, since setValue clamps to it: under a spin box's default maximum of
    // 99, 8080 would become 99.
    Spin->setRange(0, 999999999);
    Spin->setValue(Value);
}
