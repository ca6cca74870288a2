/*
 * Checks the rules that typed values must meet: group domains, mail addresses, storage names and
 * folders, and the length of a text field. Most of the functions return the message to show, and
 * an empty string means the value is accepted, so the tables pair each input with its verdict or
 * its text. Accented letters are single Latin-1 bytes here, in the inputs as in the messages. The
 * last test needs real widgets, because the length note follows the edits made in a field.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include <string>

#include "ksFieldChecks.h"
#include "ksTextEdit.h"
#include "ksQtTestSupport.h"

namespace {

// One message serves for every refused character, so the table needs only a yes or no per domain.
constexpr char kDomainRefused[] =
    "Le domaine ne peut contenir ni espace, ni accent, ni \"/\", \"\\\" ou \"@\" : il suit "
    "le \"@\" du nom de connexion de chaque membre.";

// Capitals, digits, hyphens, dots and underscores pass. A leading space, a tab and the control
// character 0x7F are refused like a space in the middle.
TEST(FieldChecksTest, GroupDomains)
{
    const struct {
        std::string Domain;
        bool Refused;
    } cases[] = {
        {"compta", false},      {"compta-paris.fr", false}, {"Compta_2", false},       {"compta paris", true},
        {" compta", true},      {"compta\t", true},         {"comptabilit\xE9", true}, // an accent
        {"compta/paris", true}, {"compta\\paris", true},    {"compta@paris", true},    {"compta\x7F", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroupDomainProblem(c.Domain), c.Refused ? kDomainRefused : "") << c.Domain;
    }
}

TEST(FieldChecksTest, MailAddresses)
{
    const struct {
        std::string Address;
        bool Valid;
    } cases[] = {
        {"admin@exemple.fr", true},
        {"rapports.serveur+nuit@mail.exemple.com", true},
        {"pas-une-adresse", false},
        {"@exemple.fr", false},
        {"admin@", false},
        // The server's rule: a domain without a dot is a domain (a mail server on the local network).
        {"admin@exemple", true},
        {"Service informatique <admin@exemple.fr>", true},
        {"Service <admin@exemple>", true},
        {"Service <pas une adresse>", false},
        {"a@exemple.fr, b@exemple.fr", false},
        {"admin@.fr", false},
        {"admin@exemple.", false},
        {"admin@exemple..fr", false},
        {"ad min@exemple.fr", false},
        {"a@b@exemple.fr", false},
        {"h\xE9l\xE8ne@exemple.fr", false},
    };
    // The yes-or-no test and the message must agree: an address is valid exactly when its message
    // is empty.
    for (const auto& c : cases) {
        EXPECT_EQ(IsMailAddress(c.Address), c.Valid) << c.Address;
        EXPECT_EQ(MailAddressProblem(c.Address).empty(), c.Valid) << c.Address;
    }
    // An empty field is not a problem for this check, so a caller that requires an address has to
    // test for that itself.
    EXPECT_EQ(MailAddressProblem(""), "");
    EXPECT_EQ(MailAddressProblem("pas-une-adresse"),
              "\"pas-une-adresse\" n'est pas une adresse e-mail (nom@domaine.fr par exemple).");

    // A field of recipients: every address of the list, each named in its refusal.
    EXPECT_EQ(MailAddressListProblem(""), "");
    // Commas and semicolons both separate addresses, and each may carry a display name before its
    // angle brackets.
    EXPECT_EQ(MailAddressListProblem("a@exemple.fr, Bea <b@exemple.fr>; c@exemple.fr"), "");
    // Only the faulty entry is quoted, not the whole list.
    EXPECT_EQ(MailAddressListProblem("a@exemple.fr, b@"),
              "\"b@\" n'est pas une adresse e-mail (nom@domaine.fr par exemple).");
    // Separators alone are not an empty list: the text is refused and quoted whole.
    EXPECT_EQ(MailAddressListProblem(" , ;"), "\" , ;\" n'est pas une adresse e-mail (nom@domaine.fr par exemple).");
}

TEST(FieldChecksTest, StorageAccounts)
{
    EXPECT_EQ(StorageNameProblem(""), "Vous devez entrer un nom pour le compte de stockage.");
    EXPECT_EQ(StorageNameProblem("   "), "Vous devez entrer un nom pour le compte de stockage.");
    EXPECT_EQ(StorageNameProblem("Principal"), "");

    const std::string home = "/var/lib/vault";
    // Folders are compared after "." and "..", and trailing slashes, are resolved, and by whole
    // names: etc is refused but etcetera is accepted. The home itself is refused, while its parent
    // and its storage folder are not.
    const struct {
        std::string Folder;
        std::string Home;
        std::string Own; // the folder named, "" when not refused
    } cases[] = {
        {"/var/lib/vault", home, "/var/lib/vault"},
        {"/var/lib/vault/", home, "/var/lib/vault"},
        {"/var/lib/./vault", home + "/", "/var/lib/vault"},
        {"/var/lib/vault/database", home, "/var/lib/vault/database"},
        {"/var/lib/vault/db", home, "/var/lib/vault/db"},
        {"/var/lib/vault/db/copies", home, "/var/lib/vault/db/copies"},
        {"/var/lib/vault/etc/copies", home, "/var/lib/vault/etc/copies"},
        {"/var/lib/vault/log", home, "/var/lib/vault/log"},
        {"/var/lib/vault/bin", home, "/var/lib/vault/bin"},
        {"/var/lib/vault/../vault/etc", home, "/var/lib/vault/etc"},
        {"/var/lib/vault/storage", home, ""},
        {"/var/lib/vault/etcetera", home, ""},
        {"/var/lib", home, ""},
        {"/srv/backups", home, ""},
        {"/database", "/", "/database"},
        {"/data", "/", ""},
        {"/var/lib/vault", "", ""}, // a server elsewhere: its home is not known here
    };
    for (const auto& c : cases) {
        const std::string problem = StorageFolderProblem(c.Folder, c.Home);
        if (c.Own.empty()) {
            EXPECT_EQ(problem, "") << c.Folder;
            continue;
        }
        // The message shows the home without its trailing slash, so "/var/lib/vault/" reads as
        // "/var/lib/vault"; only the root keeps its slash. Cases with an empty home have already
        // left the loop.
        const std::string home = c.Home == "/" ? "/" : "/var/lib/vault";
        EXPECT_EQ(problem, "Le dossier " + c.Own + " appartient au serveur de sauvegarde lui-m\xEAme (son dossier " +
                               home +
                               ") : les sauvegardes s'y m\xEAleraient \xE0 son catalogue et \xE0 ses r\xE9glages. "
                               "Choisissez un dossier \xE0 part.")
            << c.Folder;
    }
}

// A full field says so while it is full, before a save cuts anything; a refusal said beside
// it goes once the field is changed.
TEST(FieldChecksTest, AFullFieldIsSaid)
{
    // The page is the parent of both widgets and deletes them, so they are created with new and
    // never freed here.
    QWidget page;
    // A size of 32 leaves room for 31 characters, the limit the note quotes.
    auto* edit = new TKsTextEdit(&page, 32);
    auto* note = new TKsFieldNote("note", &page);
    WatchFieldLength(edit, note);
    // A child widget counts as visible only when its parent is shown, which the isVisible check
    // below depends on.
    page.show();
    EXPECT_TRUE(note->isHidden());
    // Thirty characters are one short of the limit, so nothing is said; the thirty-first brings
    // the note.
    edit->SetText(std::string(30, 'a'));
    EXPECT_EQ(note->Said(), "");
    edit->SetText(std::string(31, 'a'));
    EXPECT_EQ(note->Said(), "Au plus 31 caract\xE8res : ce qui d\xE9passe n'est pas gard\xE9.");
    EXPECT_TRUE(note->isVisible());
    // A paste longer than the field is cut by the field: the sign is there before any save.
    edit->clear();
    edit->insert(QString(40, QLatin1Char('b')));
    EXPECT_EQ(edit->text().size(), 31);
    EXPECT_EQ(note->Said(), "Au plus 31 caract\xE8res : ce qui d\xE9passe n'est pas gard\xE9.");
    // Back from 31 characters to 30, the field is no longer full and the note empties.
    edit->backspace();
    EXPECT_EQ(note->Said(), "");

    // RefuseField returns false after showing its text. The field holds 30 characters at this
    // point, so the note carries the refusal alone.
    EXPECT_FALSE(RefuseField(edit, note, "Refus\xE9."));
    EXPECT_EQ(note->Said(), "Refus\xE9.");
    // The thirty-first character both changes the field, which drops the refusal, and fills it,
    // which brings the length message back.
    edit->insert(QStringLiteral("c"));
    EXPECT_EQ(note->Said(), "Au plus 31 caract\xE8res : ce qui d\xE9passe n'est pas gard\xE9.");
}

} // namespace
