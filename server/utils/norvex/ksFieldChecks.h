#pragma once
// What the console's forms refuse before anything goes to the server, and why: values that
// the server would take but that cannot work (a storage account without a name or in the
// server's own folders, a group domain no login can carry, a mail address that is none), and
// the sign that a field is full. The checks are plain functions (any thread); the note that
// says a refusal beside its field is a widget (GUI thread).

#include <QLabel>
#include <QStringList>

#include <string>

class QLineEdit;
class QSpinBox;
class QWidget;

// "" when the account name can be kept, else why not (empty or only blanks).
std::string StorageNameProblem(const std::string& Name);
// "" when Folder may hold a storage account of the server whose home is ServerHome, else why
// not: Folder is the home itself or lies in one of the server's own folders there (etc, log,
// db where the catalog is, database, bin), where the backups would mix with the server's
// catalog and settings. Both folders absolute; trailing "/" and "." or ".." steps do not
// matter. An empty ServerHome (unknown) refuses nothing: the server judges the folder itself
// when the account is saved.
std::string StorageFolderProblem(const std::string& Folder, const std::string& ServerHome);
// "" when Domain can follow the "@" of a login, else why not: a blank or control character,
// a character outside ASCII (an accent), "/", "\" or "@". The empty domain is the caller's.
std::string GroupDomainProblem(const std::string& Domain);
// Whether Address reads as one mail address by the server's own rule (the mail sender's,
// KsMail): "local@domain" or "Name <local@domain>", the address part plain, so that what the
// console takes is what the server sends to.
bool IsMailAddress(const std::string& Address);
// "" when Address is empty or a mail address, else "\"<Address>\" n'est pas une adresse e-mail...".
std::string MailAddressProblem(const std::string& Address);
// The same for a field of recipients: one address or several separated by "," or ";", each
// a mail address; the server would leave out those that are none.
std::string MailAddressListProblem(const std::string& Addresses);
// What a full field says: "Au plus %d caractères : ce qui dépasse n'est pas gardé."
std::string FieldFullText(int MaxLength);

// What a field of a record's bytes says when it is full of bytes before its count of characters
// (a character it did not take for want of bytes, or a text holding accents): "Au plus %d
// octets : ..." and what an accent takes, for a count of characters would not be what is
// counted.
std::string FieldBytesFullText(int MaxBytes);

// The line under a field that says why the form refused it, in red; hidden while it has
// nothing to say. GUI thread.
class TKsFieldNote final : public QLabel {
    Q_OBJECT
public:
    explicit TKsFieldNote(const char* Name, QWidget* Parent);
    // Shows Text (Latin-1); an empty Text hides the note.
    void Say(const std::string& Text);
    // What the note shows, as Say was given it.
    std::string Said() const;

private:
    std::string FSaid;
};

// Note says FieldFullText while Edit's text fills its maximum length, else nothing (a
// refusal it said goes); of a TKsTextEdit, whose limit is in bytes, FieldBytesFullText when its
// text holds characters of more than one byte. GUI thread.
void ShowFieldLength(QLineEdit* Edit, TKsFieldNote* Note);
// ShowFieldLength now and at every change of Edit's text: the sign shows before the save cuts
// anything, and a refusal goes once the field is changed. A TKsTextEdit that refuses a character
// for its byte limit says FieldBytesFullText until its text changes. GUI thread.
void WatchFieldLength(QLineEdit* Edit, TKsFieldNote* Note);
// What the fields of Dialog hold (texts, boxes, choices, numbers, each after its object's name,
// sorted), to tell whether anything was typed since: two states compare equal when nothing
// changed, whichever page of a tab widget was shown meanwhile. GUI thread.
QStringList TypedState(const QWidget* Dialog);
// The question before Escape throws away what was typed; true when the dialog may close.
inline constexpr char kDiscardChangesText[] =
    "Vos modifications ne sont pas enregistr\xE9\x65s. Fermer ce dialogue et les abandonner ?";
bool ConfirmDiscardChanges(QWidget* Dialog, const std::string& Caption);
// The port a field shows, when it is one a server can use (1 to 65535); else, in Why, the
// refusal to say beside the field.
bool IsPortValue(int Value, std::string& Why);
// The spin box of a port: takes every number of up to nine digits as typed (none dropped,
// none replaced by the previous value when the field is left); IsPortValue judges it on save.
void MakePortField(QSpinBox* Spin, int Value);
// A refusal beside Field: Note says Text, the page of a tab widget holding Field is brought to
// the front and Field takes the focus. Returns false, for a save's "refuse" path.
bool RefuseField(QWidget* Field, TKsFieldNote* Note, const std::string& Text);
