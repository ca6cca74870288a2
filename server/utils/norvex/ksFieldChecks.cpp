#include "ksFieldChecks.h"

#include <QLineEdit>
#include <QStackedWidget>
#include <QTabWidget>

#include <filesystem>

#include "ksQtText.h"
#include "ksText.h"

namespace {

// The path as compared: normalised, without its trailing "/" (the root stays "/").
std::string ComparablePath(const std::string& Path)
{
    std::string text = std::filesystem::path(Path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

bool IsInside(const std::string& Path, const std::string& Folder)
{
    return Path == Folder || (Path.size() > Folder.size() && Path.compare(0, Folder.size(), Folder) == 0 &&
                              (Folder == "/" || Path[Folder.size()] == '/'));
}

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
    for (const char* part : {"etc", "log", "database", "bin"}) {
        own = own || IsInside(folder, home == "/" ? std::string("/") + part : home + "/" + part);
    }
    if (!own) {
        return "";
    }
    return Format(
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
    const size_t at = Address.find('@');
    if (at == std::string::npos || at == 0 || Address.find('@', at + 1) != std::string::npos) {
        return false;
    }
    for (const char c : Address) {
        if (!IsAsciiPrintable(c)) {
            return false;
        }
    }
    const std::string domain = Address.substr(at + 1);
    const size_t dot = domain.find('.');
    return dot != std::string::npos && dot > 0 && domain.back() != '.' && domain.find("..") == std::string::npos;
}

std::string MailAddressProblem(const std::string& Address)
{
    if (Address.empty() || IsMailAddress(Address)) {
        return "";
    }
    return Format("\"%s\" n'est pas une adresse e-mail (nom@domaine.fr par exemple).", Address);
}

std::string FieldFullText(int MaxLength)
{
    return Format("Au plus %d caract\xE8res : ce qui d\xE9passe n'est pas gard\xE9.", MaxLength);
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
    return isHidden() ? std::string() : FSaid;
}

void ShowFieldLength(QLineEdit* Edit, TKsFieldNote* Note)
{
    Note->Say(Edit->text().size() >= Edit->maxLength() ? FieldFullText(Edit->maxLength()) : std::string());
}

void WatchFieldLength(QLineEdit* Edit, TKsFieldNote* Note)
{
    QObject::connect(Edit, &QLineEdit::textChanged, Note, [Edit, Note] { ShowFieldLength(Edit, Note); });
    ShowFieldLength(Edit, Note);
}

bool RefuseField(QWidget* Field, TKsFieldNote* Note, const std::string& Text)
{
    Note->Say(Text);
    for (QWidget* page = Field; page != nullptr; page = page->parentWidget()) {
        auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
        auto* tabs = stack == nullptr ? nullptr : qobject_cast<QTabWidget*>(stack->parentWidget());
        if (tabs != nullptr) {
            tabs->setCurrentWidget(page);
            break;
        }
    }
    Field->setFocus();
    return false;
}
