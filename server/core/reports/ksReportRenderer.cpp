/*
 * Turns the report XML of an operation into a French report. RenderBackupReport parses the stream
 * and hands the root element to TReportWalk, which goes through it in a fixed order and drives an
 * abstract renderer with titles, sections, lists and lines; the text renderer turns these into
 * indented lines in a stream. Inside the walk texts are single-byte, with a mark before wider
 * characters, and the choice between UTF-8 and Latin-1 falls only when the text renderer writes.
 * The walk also gathers warning flags from the error lists, which it tells once near the end.
 */
#include "ksReportRenderer.h"

#include <algorithm>
#include <array>
#include <vector>

#include <pugixml.hpp>

#include "ksClockFormat.h"
#include "ksExceptions.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// The texts of the rendering, in ISO-8859-1. Several headings end with a blank: it is part
// of the text.
const char* const kTitleBackup = "Rapport de sauvegarde pour \"%s\"";
const char* const kTitleRestore = "Rapport de restauration pour \"%s\"";
const char* const kTitleReinit = "Rapport de r\xe9initialisation pour \"%s\"";
const char* const kTitleDelete = "Rapport de suppression pour \"%s\"";
// The titles of a run whose backup's name may not be shown (a user refused a backup that is not
// his): the backup by its id.
const char* const kTitleBackupByID = "Rapport de sauvegarde pour la sauvegarde d'ID %d";
const char* const kTitleRestoreByID = "Rapport de restauration pour la sauvegarde d'ID %d";
const char* const kTitleReinitByID = "Rapport de r\xe9initialisation pour la sauvegarde d'ID %d";
const char* const kTitleDeleteByID = "Rapport de suppression pour la sauvegarde d'ID %d";
// The literals are split because a hex escape takes in every hex digit that follows it. Written in
// one piece, the b of "but" would join the escape and give the value e9b, which does not fit a
// char. The same split is needed wherever a digit or a letter from a to f comes after an escape.
const char* const kOperationStart = "D\xe9"
                                    "but de l'op\xe9ration: %s";
const char* const kOSVersion = "Version du syst\xe8me d'exploitation: %s";
const char* const kKernelVersion = "Version du noyau de sauvegarde: %s";
const char* const kUserOnComputer = "Utilisateur \"%s\" sur \"%s\".";
const char* const kPreProgramsHeading = "Les programmes suivants ont \xe9t\xe9 d\xe9"
                                        "clench\xe9s avant la copie: ";
const char* const kPreProgramsFailed = "L'op\xe9ration a \xe9t\xe9 annul\xe9"
                                       "e car l'ex\xe9"
                                       "cution des programmes ne s'est pas d\xe9roul\xe9"
                                       "e correctement.";
const char* const kOperationRefused = "Le serveur a refus\xe9 l'op\xe9ration: %s";
const char* const kOperationInterrupted = "L'op\xe9ration a \xe9t\xe9 interrompue: %s";
const char* const kOperationGivenUp = "Le programme de sauvegarde a abandonn\xe9 l'op\xe9ration: %s";
const char* const kOpenStorageHeading = "Une erreur est survenue durant l'ouverture du p\xe9riph\xe9rique de stockage.";
const char* const kOpenBackupHeading = "Une erreur est survenue durant l'ouverture de l'archive de stockage.";
const char* const kStorageClearHeading = "Il y a eu des erreurs lors de la r\xe9initialisation de la sauvegarde. "
                                         "L'archive de sauvegarde est peut-\xeatre corrompue.";
const char* const kErasedFilesHeading =
    "Il y a eu une erreur lors de la suppression des flux correspondant aux fichiers suivants: ";
const char* const kRootsNotFoundHeading =
    "Les \xe9l\xe9ments \xe0 sauvegarder suivants n'ont pu \xeatre trouv\xe9s lors de la sauvegarde: ";
const char* const kCanceledByUser = "L'op\xe9ration a \xe9t\xe9 explicitement annul\xe9"
                                    "e par l'utilisateur.";
const char* const kVssOpenError =
    "D\xe9"
    "faillance VSS. Il y a eu une erreur durant l'ouverture du clich\xe9 de sauvegarde. Code de l'erreur: %d";
const char* const kVssCloseError =
    "D\xe9"
    "faillance VSS. Il y a eu une erreur durant la fermeture du clich\xe9 de sauvegarde. Code de l'erreur: %d";
const char* const kVssSubsystemError =
    "Impossible d'activer les services VSS. Consultez l'aide pour v\xe9rifier que votre syst\xe8me est compatible avec "
    "les pr\xe9requis du sous syst\xe8me Volume Shadow Copy.";
const char* const kVssDrivesHeading =
    "D\xe9"
    "faillance VSS. Impossible d'effectuer un clich\xe9 des volumes suivants (leurs donn\xe9"
    "es ne seront pas acc\xe9"
    "d\xe9"
    "es \xe0 travers le clich\xe9 r\xe9"
    "alis\xe9) :";
const char* const kRootHeading = "Traitement de \"%s\".";
const char* const kRootStart = "D\xe9"
                               "but du traitement: %s.";
const char* const kRootEnd = "Fin du traitement: %s.";
const char* const kRestoredTo = "Fichiers restaur\xe9s dans : ";
const char* const kRestoredAsOf = "Versions restaur\xe9"
                                  "es : celles du %s.";
const char* const kLockedFiles = "Les fichiers suivants n'ont pu \xeatre acc\xe9"
                                 "d\xe9s car ils \xe9taient v\xe9rrouill\xe9s ou inaccessibles: ";
const char* const kDamagedStoredFiles = "Les fichiers suivants n'ont pu \xeatre restaur\xe9s car leur copie stock\xe9"
                                        "e est endommag\xe9"
                                        "e (contr\xf4le d'int\xe9grit\xe9 en \xe9"
                                        "chec) :";
const char* const kUndecodableFiles = "Les fichiers suivants n'ont pu \xeatre restaur\xe9s car leur copie stock\xe9"
                                     "e n'a pu \xeatre d\xe9"
                                     "cod\xe9"
                                     "e (la phrase de passe est peut-\xeatre erron\xe9"
                                     "e) :";
const char* const kUnstorableNames =
    "Les fichiers suivants n'ont pu \xeatre sauvegard\xe9s car leur nom contient une tabulation, un retour chariot "
    "ou un saut de ligne, qui ne peuvent \xeatre conserv\xe9s : ";
const char* const kIncomingStreamsError =
    "Il y a eu une erreur lors de l'ouverture des flux de sauvegarde correspondant aux fichiers suivants :";
const char* const kIncomingStreamsNotValidated =
    "Les flux sauvegard\xe9s correspondant aux fichiers suivants n'ont pu \xeatre valid\xe9s: ";
const char* const kStreamsCanceledWithErrors =
    "Les flux sauvegard\xe9s correspondant aux fichiers suivants n'ont pas pu \xeatre annul\xe9s lors de leur r\xe9"
    "ception :";
const char* const kStorageFilesUnavailable =
    "Les flux de sauvegarde correspondant aux fichiers sauvegard\xe9s suivants n'ont pas pu \xeatre ouverts : ";
const char* const kStreamReadErrors =
    "Il y a eu une erreur lors de la lecture des flux de sauvegarde correspondant aux fichiers suivants :";
// A full storage opens the report: what failed after it failed for it.
const char* const kStorageFull = "Le stockage du compte \"%s\" est plein : les fichiers que l'op\xe9ration n'a pu y "
                                 "\xe9"
                                 "crire sont list\xe9s ci-dessous.";
const char* const kStreamStoreErrors =
    "Il y a eu une erreur lors de l'\xe9"
    "criture des flux de sauvegarde correspondant aux fichiers suivants (le stockage est plein) :";
const char* const kStreamWriteErrors =
    "Il y a eu une erreur lors de l'envoi des flux de sauvegarde correspondant aux fichiers suivants :";
const char* const kExcludedFromSnapSet = "Les fichiers suivants ont \xe9t\xe9 exclus du clich\xe9 de sauvegarde: ";
const char* const kExcludedByFilters = "Les fichiers suivants ont \xe9t\xe9 exclus par les filtres de sauvegarde: ";
const char* const kNotKeptAtDateFiles = "Les fichiers suivants existaient \xe0 la date demand\xe9"
                                        "e mais n'ont pas \xe9t\xe9 restaur\xe9s : leur version de cette date "
                                        "n'est plus conserv\xe9"
                                        "e : ";
const char* const kExcludedEmptyFiles = "Les fichiers vides suivants n'ont pas \xe9t\xe9 sauvegard\xe9s, la sauvegarde "
                                        "n'incluant pas les fichiers vides : ";
const char* const kStoredAgainFiles = "Les fichiers suivants ont \xe9t\xe9 sauvegard\xe9s \xe0 nouveau car leur copie "
                                      "stock\xe9"
                                      "e \xe9tait endommag\xe9"
                                      "e : ";
const char* const kUpdatedFilesContent = "Les fichiers suivants ont \xe9t\xe9 mis \xe0 jour : ";
const char* const kUpdatedFilesMetadata = "Les m\xe9tadonn\xe9"
                                          "es ont \xe9t\xe9 mises \xe0 jour pour les fichiers suivants: ";
const char* const kLocalDeletedFiles =
    "Les fichiers suivants ont \xe9t\xe9 supprim\xe9s sur votre ordinateur pour correspondre aux donn\xe9"
    "es sauvegard\xe9"
    "es: ";
const char* const kServerDeletedFiles =
    "Les fichiers suivants ont \xe9t\xe9 supprim\xe9s de la sauvegarde pour correspondre aux donn\xe9"
    "es sur votre ordinateur: ";
const char* const kDownloadedFilesContent = "Les fichiers suivants ont \xe9t\xe9 t\xe9l\xe9"
                                            "charg\xe9s sur votre ordinateur: ";
const char* const kDownloadedFilesMetadata = "Les m\xe9tadonn\xe9"
                                             "es des fichiers suivants ont \xe9t\xe9 mises \xe0 jour: ";
const char* const kSummaryHeading = "R\xe9sum\xe9 pour l'\xe9l\xe9ment :";
const char* const kSummaryUploaded = "El\xe9ments sauvegard\xe9s : %s";
const char* const kSummaryMetadata = "M\xe9tadonn\xe9"
                                     "es mises \xe0 jour: %s";
const char* const kSummaryRestored = "El\xe9ments restaur\xe9s: %s";
const char* const kSummarySnapSet = "El\xe9ments exclus par le gestionnaire de clich\xe9s: %s";
const char* const kSummaryFilters = "El\xe9ments exclus par les filtres de sauvegarde: %s";
const char* const kSummaryEmptyFiles = "Fichiers vides non sauvegard\xe9s : %s";
const char* const kSummaryLocalDeleted = "El\xe9ments supprim\xe9s sur l'ordinateur: %s";
const char* const kSummaryServerDeleted = "El\xe9ments supprim\xe9s dans la sauvegarde: %s";
const char* const kSummaryErrors = "Erreurs: %s";
const char* const kPostProgramsHeading = "Les programmes suivants ont \xe9t\xe9 d\xe9"
                                         "clench\xe9s apr\xe8s la copie: ";
const char* const kPostProgramsFailed = "L'ex\xe9"
                                        "cution des programmes ne s'est pas d\xe9roul\xe9"
                                        "e correctement.";
const char* const kOutcomeSuccess = "L'op\xe9ration a pu se d\xe9rouler jusqu'\xe0 son terme.";
const char* const kOutcomeErrors = "Il y a eu des erreurs durant l'ex\xe9"
                                   "cution de l'op\xe9ration.";
const char* const kCloseBackupError = "Il y a eu une erreur lors de la fermeture de la sauvegarde.";
const char* const kCloseStorageError =
    "Il y a eu une erreur durant les op\xe9ration de fermeture du p\xe9riph\xe9rique de stockage.";
const char* const kStorageWarning1 = "Il y a eu des erreurs relatives au stockage de votre sauvegarde durant l'ex\xe9"
                                     "cution de l'op\xe9ration. ";
const char* const kStorageWarning2 =
    "V\xe9rifiez que le p\xe9riph\xe9rique de stockage est connect\xe9, n'est pas plein, supporte l'\xe9"
    "criture, et que la communication avec le service de sauvegarde n'a pas \xe9t\xe9 interrompue de mani\xe8re "
    "innopin\xe9"
    "e.";
const char* const kStorageWarning3 =
    "Il est possible que l'archive contenant vos sauvegardes soit invalide ou endommag\xe9"
    "e.";
const char* const kTransferWarning1 = "Il y a eu des erreurs d'envoi ou de r\xe9"
                                      "ception de donn\xe9"
                                      "es durant l'ex\xe9"
                                      "cution de l'op\xe9ration. ";
const char* const kTransferWarning2 = "La communication entre le programme de sauvegarde et le service de sauvegarde a "
                                      "peut \xeatre \xe9t\xe9 interrompue durant le processus.";
const char* const kOperationEnd = "Fin de l'op\xe9ration: %s";
// The first line of a mailed report, by verdict: succeeded, succeeded with failures, failed.
const char* const kVerdictSucceeded = "Bilan : l'op\xe9ration a r\xe9ussi.";
const char* const kVerdictWithFailures =
    "Bilan : l'op\xe9ration a r\xe9ussi, mais des \xe9l\xe9ments n'ont pu \xeatre trait\xe9s.";
const char* const kVerdictFailed = "Bilan : l'op\xe9ration a \xe9" "chou\xe9.";
const char* const kFooter = "G\xe9n\xe9r\xe9 par %s le %s.";

// Detail lines of the storage error codes 1 to 6 and the backup error codes 1 to 8.
const std::array<const char*, 6> kOpenStorageLines = {
    "L'archive de stockage est \xe9j\xe0 ouverte.",
    "Impossible de monter le p\xe9riph\xe9rique de stockage.",
    "Impossible de monter le point de stockage.",
    "Impossible d'ouvrir la sauvegarde sur le p\xe9riph\xe9rique.",
    "Impossible d'ouvrir la sauvegarde car les informations de stockage sont invalides.",
    "Impossible d'ouvrir la sauvegarde car le fournisseur de stockage associ\xe9 \xe0 la sauvegarde n'a pas \xe9t\xe9 "
    "trouv\xe9.",
};
// The position is the code less one, so the order must not change and equal texts must not be
// merged: codes 1 and 5 share one text, as do codes 6 and 7. A line removed here would shift the
// text of each code after it.
const std::array<const char*, 8> kOpenBackupLines = {
    "L'archive de stockage est d\xe9j\xe0 ouverte.",
    "Impossible de monter le p\xe9riph\xe9rique de stockage.",
    "L'archive de stockage poss\xe9"
    "de un nom incompatible avec les r\xe8gles de nommage locales.",
    "L'archive de stockage est corrompue.",
    "L'archive de stockage est d\xe9j\xe0 ouverte.",
    "L'exploitation de la sauvegarde entraine l'\xe9"
    "crasement de donn\xe9"
    "es pr\xe9"
    "c\xe9"
    "demment enregistr\xe9"
    "es.",
    "L'exploitation de la sauvegarde entraine l'\xe9"
    "crasement de donn\xe9"
    "es pr\xe9"
    "c\xe9"
    "demment enregistr\xe9"
    "es.",
    "L'archive de stockage est marqu\xe9"
    "e en lecture seule. Il est impossible d'effectuer des op\xe9rations susceptibles de modifier son contenu.",
};

const char* const kCrLf = "\r\n";

// pugixml hands out UTF-8; the system's text is ISO-8859-1. A character beyond U+00FF, or a
// broken sequence, becomes "?".
std::string Utf8ToLatin1(const char* Text)
{
    // Decodes one character per turn and keeps it when it fits a byte. The bytes C3 A9 give 3 from
    // the lead byte, then 3 shifted by six bits plus 29 hex, which is E9, one Latin-1 byte. The
    // bytes E2 82 AC give 20AC, which is beyond FF and becomes a single question mark.
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(Text);
    while (*p != 0) {
        const unsigned char c = *p;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
            continue;
        }
        int extra = 0;
        uint32_t code = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            // A continuation byte without a lead, or a byte from F8 on, can start no character: it
            // costs one question mark and the reading goes on at the next byte.
            out += '?';
            ++p;
            continue;
        }
        ++p;
        bool ok = true;
        for (int i = 0; i < extra; ++i) {
            // This test also guards the end of the text: the closing zero is no continuation byte,
            // so a sequence cut short stops there and the pointer does not run past it. The byte
            // that breaks a sequence is not consumed; the outer loop reads it afresh, so a plain
            // letter after a broken lead byte is kept.
            if ((*p & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            code = (code << 6) | (*p & 0x3F);
            ++p;
        }
        out += (ok && code <= 0xFF) ? static_cast<char>(code) : '?';
    }
    return out;
}

// Marks, in the walk's single-byte texts, a character beyond U+00FF: the escape byte followed
// by the character's UTF-8 sequence. A UTF-8 text renderer writes the character, a Latin-1
// one "?". No text of a report holds the byte itself (ReportText makes it "?").
constexpr char kWideMark = '\x1b';

// A text of the report in the system's single-byte form, with kWideMark before each character
// beyond U+00FF. Reports are written in UTF-8 and say so; older ones declared ISO-8859-1 while
// carrying the UTF-8 names of Linux clients as they came, which the parser hands out as the
// bytes they were: those bytes are read again as UTF-8 when they are valid UTF-8, and as the
// server's Latin-1 otherwise.
std::string ReportText(const char* Parsed)
{
    // A character beyond U+00FF is no byte of an older report read as Latin-1: the text is
    // the name itself.
    // pugixml hands out UTF-8, where a lead byte from 0xC4 on starts such a character.
    const std::string_view parsed(Parsed);
    const bool wide = IsValidUtf8(parsed) && std::any_of(parsed.begin(), parsed.end(), [](char C) {
                          return static_cast<unsigned char>(C) >= 0xC4;
                      });
    // The way back for an older report: a name stored as C3 A9 but declared ISO-8859-1 leaves the
    // parser as the two characters U+00C3 and U+00A9. Utf8ToLatin1 makes them the bytes C3 A9
    // again, and TextToUtf8 reads those as one accented letter. A wide text skips this, since
    // Utf8ToLatin1 would turn its characters into question marks.
    const std::string utf8 = wide ? std::string(parsed) : TextToUtf8(Utf8ToLatin1(Parsed));
    // The loop below steps by the length its lead byte announces and reads the byte after it
    // unchecked, which only valid UTF-8 allows. Anything else takes the tolerant decoder.
    if (!IsValidUtf8(utf8)) {
        return Utf8ToLatin1(utf8.c_str());
    }
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += c == static_cast<unsigned char>(kWideMark) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // This value has a meaning for two-byte sequences only, hence the test of the length with
        // it. C3 A9 gives E9 and is stored as that one byte; C5 93 gives 153 hex, beyond FF, and
        // is stored as the mark followed by C5 93. Three- and four-byte sequences go behind the
        // mark whatever this computes.
        const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
        if (length == 2 && code <= 0xFF) {
            out += static_cast<char>(code);
        } else {
            out += kWideMark;
            out.append(utf8, i, length);
        }
        i += length;
    }
    return out;
}

// The walk's text (see kWideMark) as Latin-1, each character beyond U+00FF as "?", or as UTF-8.
std::string RenderedText(const std::string& Text, bool Utf8)
{
    std::string out;
    out.reserve(Text.size());
    for (size_t i = 0; i < Text.size();) {
        const auto c = static_cast<unsigned char>(Text[i]);
        // A mark at the very end has no sequence behind it and is copied like any other byte.
        // Otherwise the lead byte gives the length, capped at what the text still holds: mark, C5,
        // 93 becomes C5 93 in UTF-8 or one question mark in Latin-1, and the index moves on by
        // three.
        if (Text[i] == kWideMark && i + 1 < Text.size()) {
            const auto lead = static_cast<unsigned char>(Text[i + 1]);
            const size_t length = std::min<size_t>(lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2, Text.size() - i - 1);
            if (Utf8) {
                out.append(Text, i + 1, length);
            } else {
                out += '?';
            }
            i += 1 + length;
            continue;
        }
        if (Utf8 && c >= 0x80) {
            // Splits a Latin-1 byte into its two UTF-8 bytes: E9 gives C0 plus its top two bits,
            // which is C3, then 80 plus its low six bits, which is A9. The French texts above pass
            // through here too.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::string TextOf(const pugi::xml_node& Node)
{
    // A missing element gives an empty text, as pugixml answers for a null node, so callers may
    // ask for a child without testing it first.
    return ReportText(Node.text().get());
}

std::string AttributeOf(const pugi::xml_node& Node, const char* Name)
{
    // A missing attribute reads as an empty text too, and so cannot be told from one that is
    // present but empty.
    return ReportText(Node.attribute(Name).value());
}

bool HasChildElement(const pugi::xml_node& Node)
{
    // Text and comments between the tags do not count as content. A null node has no children and
    // gives false, so this one test covers both a missing list and an empty one.
    for (const pugi::xml_node& child : Node.children()) {
        if (child.type() == pugi::node_element) {
            return true;
        }
    }
    return false;
}

// A flag element counts when its text, read as an integer (0 when not a number), is not 0.
bool FlagCounts(const pugi::xml_node& Node)
{
    return Node && StrToIntDef(TextOf(Node), 0) != 0;
}

// "1", "0" or any integer; "true" and "false" in any case. Anything else raises.
bool AttributeAsBoolean(const pugi::xml_node& Node, const char* Name)
{
    const std::string text = AttributeOf(Node, Name);
    int32_t value = 0;
    // The number is tried before the words, so 2 or -1 also mean true. A missing attribute arrives
    // here as an empty text.
    if (TryStrToInt(text, value)) {
        return value != 0;
    }
    if (SameText(Trim(text), "true")) {
        return true;
    }
    if (SameText(Trim(text), "false")) {
        return false;
    }
    throw EConvertError(Format("'%s' is not a valid boolean value", text));
}

// A date attribute of the report: seconds of the client clock, -1 when unknown.
int64_t DateAttribute(const pugi::xml_node& Node, const char* Name)
{
    return StrToInt64(AttributeOf(Node, Name));
}

std::string ReportDateText(int64_t Seconds)
{
    // For the opening and closing lines of the report, which are written even when the date is
    // unknown; a root's start and end lines are left out instead.
    return Seconds == -1 ? std::string("?") : FormatReportDateTime(LocalSecondsToDateTime(Seconds));
}

// One pass over one report: the object is made for a single Render call and keeps what that call
// learns. The class and the detail choice are set early in Render, before Root and Summary read
// them. The two warning flags start off, can only be raised by the error lists, and are read once
// by Warnings. A second Render on the same object would inherit them.
class TReportWalk {
public:
    TReportWalk(TKsReportRenderer& Renderer, const TKsReportRenderOptions& Options) : R(Renderer), FOptions(Options) {}

    void Render(const pugi::xml_node& Report);

private:
    // BeginSection(Kind), the heading, the items, EndSection. Items are the texts of the
    // child elements: a root's lists name files by their paths within the root its heading
    // names, the lists of every kind alike.
    void ListBlock(int Kind, const std::string& Heading, const pugi::xml_node& List);
    void ErrorSection(const std::string& Heading);
    void Programs(const pugi::xml_node& Programs, const char* Heading, const char* FailedText);
    void FirstLevelErrors(const pugi::xml_node& Errors);
    void Root(const pugi::xml_node& Root);
    // EmptyFilesLeftOut: the count of the root's list of empty files left out, which no
    // counter of Summary holds.
    void Summary(const pugi::xml_node& Summary, int64_t EmptyFilesLeftOut);
    void RaiseWarningsOf(const pugi::xml_node& Root);
    void Warnings();

    // Held by reference: the renderer belongs to the caller and has to outlive the walk. The
    // options are copied.
    TKsReportRenderer& R;
    TKsReportRenderOptions FOptions;
    // The report's TransactionClass, in the order of the title tables: 0 a backup, 1 a restore, 2
    // a reinitialisation, 3 a deletion.
    int FClass = 0;
    // On when the caller's options ask for it or when the bit of value 2 is set in
    // ClientReportOptions: options 6 show the detail lists, options 5 do not.
    bool FDetails = false;
    bool FStorageWarning = false;
    bool FTransferWarning = false;
};

void TReportWalk::ListBlock(int Kind, const std::string& Heading, const pugi::xml_node& List)
{
    // The walk passes 2 for a root, 4 for its summary, 3 for errors and warnings, and 0 or 1 for
    // the rest. A renderer may use the kind for its presentation; the text renderer ignores it.
    R.BeginSection(Kind);
    R.WriteLine(Heading, true, false);
    // A list with no elements would leave a bare heading here, so callers ask HasChildElement
    // first.
    R.BeginList();
    for (const pugi::xml_node& item : List.children()) {
        if (item.type() != pugi::node_element) {
            continue;
        }
        R.WriteLine(TextOf(item), false, true);
    }
    R.EndList();
    R.EndSection();
}

void TReportWalk::ErrorSection(const std::string& Heading)
{
    R.BeginSection(3);
    R.WriteLine(Heading, true, false);
    R.EndSection();
}

void TReportWalk::Programs(const pugi::xml_node& Programs, const char* Heading, const char* FailedText)
{
    // Without programs nothing is told, not even a failure: the Success attribute is then not read
    // at all.
    if (!HasChildElement(Programs)) {
        return;
    }
    // Read before the section is opened, so a value that is no boolean raises without leaving an
    // open section behind. A failure is told after the list, in a section of its own.
    const bool ok = AttributeAsBoolean(Programs, "Success");
    ListBlock(1, Heading, Programs);
    if (!ok) {
        ErrorSection(FailedText);
    }
}

void TReportWalk::FirstLevelErrors(const pugi::xml_node& Errors)
{
    // For the refused, interrupted and given-up errors it is enough that the element is there: it
    // carries a reason, not a flag, and an empty reason still gives its section. The flag elements
    // further down need a number other than 0.
    if (const pugi::xml_node node = Errors.child("OperationRefused"); node) {
        ErrorSection(Format(kOperationRefused, TextOf(node)));
    }
    if (const pugi::xml_node node = Errors.child("OperationInterrupted"); node) {
        ErrorSection(Format(kOperationInterrupted, TextOf(node)));
    }
    if (const pugi::xml_node node = Errors.child("OperationGivenUp"); node) {
        ErrorSection(Format(kOperationGivenUp, TextOf(node)));
    }
    if (const pugi::xml_node node = Errors.child("OpenStorageError"); FlagCounts(node)) {
        const int code = StrToIntDef(TextOf(node), 0);
        R.BeginSection(3);
        R.WriteLine(kOpenStorageHeading, true, false);
        // The code picks the line at code less one: code 3 takes the third line. A code beyond the
        // table, such as 9, gives the heading alone, so an unknown error is still reported.
        if (code >= 1 && code <= static_cast<int>(kOpenStorageLines.size())) {
            R.WriteLine(kOpenStorageLines[static_cast<size_t>(code - 1)]);
        }
        R.EndSection();
    }
    if (const pugi::xml_node node = Errors.child("OpenBackupError"); FlagCounts(node)) {
        const int code = StrToIntDef(TextOf(node), 0);
        R.BeginSection(3);
        R.WriteLine(kOpenBackupHeading, true, false);
        // The same rule as for the storage codes, with the longer table: codes 1 to 8 have a line,
        // others only the heading.
        if (code >= 1 && code <= static_cast<int>(kOpenBackupLines.size())) {
            R.WriteLine(kOpenBackupLines[static_cast<size_t>(code - 1)]);
        }
        R.EndSection();
    }
    if (FlagCounts(Errors.child("StorageClearError"))) {
        // Of the errors in this method, only this one and the files that could not be erased raise
        // the storage warning; failing to open the storage or the backup does not.
        FStorageWarning = true;
        ErrorSection(kStorageClearHeading);
    }
    if (const pugi::xml_node node = Errors.child("ErroneousErasedFiles"); HasChildElement(node)) {
        FStorageWarning = true;
        ListBlock(3, kErasedFilesHeading, node);
    }
    if (const pugi::xml_node node = Errors.child("RootsNotFound"); HasChildElement(node)) {
        ListBlock(3, kRootsNotFoundHeading, node);
    }
    if (FlagCounts(Errors.child("OperationCanceledByUser"))) {
        ErrorSection(kCanceledByUser);
    }
    if (const pugi::xml_node node = Errors.child("VSSOpenSnapshotError"); FlagCounts(node)) {
        // The code is shown as a number, without a table of texts.
        ErrorSection(Format(kVssOpenError, StrToIntDef(TextOf(node), 0)));
    }
    if (const pugi::xml_node node = Errors.child("VSSCloseSnapshotError"); FlagCounts(node)) {
        ErrorSection(Format(kVssCloseError, StrToIntDef(TextOf(node), 0)));
    }
    if (FlagCounts(Errors.child("VSSSubsystemError"))) {
        ErrorSection(kVssSubsystemError);
    }
    if (const pugi::xml_node node = Errors.child("VSSDriveNotInSnapshot"); HasChildElement(node)) {
        ListBlock(3, kVssDrivesHeading, node);
    }
}

// Every root's error lists raise the warnings at the end of the report: the warning texts
// speak of the whole operation.
void TReportWalk::RaiseWarningsOf(const pugi::xml_node& Root)
{
    // The names have to match the list elements that Root prints. Lists named in neither table,
    // such as LockedFiles, UndecodableFiles, UnstorableNames and StreamStoreErrors, are printed
    // under their root but raise no closing warning. A new error list that should warn needs an
    // entry here besides its row in Root.
    for (const char* name : {"IncomingStreamsError", "IncomingStreamsNotValidated", "StreamsCanceledWithErrors",
                             "StorageFilesUnavailable", "DamagedStoredFiles"}) {
        if (HasChildElement(Root.child(name))) {
            FStorageWarning = true;
        }
    }
    for (const char* name : {"StreamReadErrors", "StreamWriteErrors"}) {
        if (HasChildElement(Root.child(name))) {
            FTransferWarning = true;
        }
    }
}

void TReportWalk::Root(const pugi::xml_node& Root)
{
    const std::string path = AttributeOf(Root, "Path");
    R.BeginSection(2);
    R.WriteLine(Format(kRootHeading, path), true, false);
    // An unknown date, -1, drops the line. Only the time of day is written, as the opening line of
    // the report gives the full date.
    if (const int64_t start = DateAttribute(Root, "StartDate"); start != -1) {
        R.WriteLine(Format(kRootStart, FormatReportTime(LocalSecondsToDateTime(start))));
    }
    if (const int64_t end = DateAttribute(Root, "EndDate"); end != -1) {
        R.WriteLine(Format(kRootEnd, FormatReportTime(LocalSecondsToDateTime(end))));
    }

    // Which versions a restore as of a date gave.
    if (!AttributeOf(Root, "AsOfDate").empty()) {
        R.WriteLine(Format(kRestoredAsOf, FormatDateTimeDefault(LocalSecondsToDateTime(DateAttribute(Root, "AsOfDate")))));
    }
    // Where a restore wrote, when not in the root's own folder.
    if (const pugi::xml_node node = Root.child("RestoredTo"); HasChildElement(node)) {
        ListBlock(1, kRestoredTo, node);
    }

    // The order of the rows is the order in the report. A row needs the element's name, the
    // section kind and the heading; a list without child elements prints nothing. Locked files and
    // unstorable names have kind 0 where the other rows have kind 3, so a renderer that uses the
    // kind can set them apart.
    static const struct {
        const char* Name;
        int Kind;
        const char* Heading;
    } errorLists[] = {
        {"DamagedStoredFiles", 3, kDamagedStoredFiles},
        {"UndecodableFiles", 3, kUndecodableFiles},
        {"LockedFiles", 0, kLockedFiles},
        {"UnstorableNames", 0, kUnstorableNames},
        {"IncomingStreamsError", 3, kIncomingStreamsError},
        {"IncomingStreamsNotValidated", 3, kIncomingStreamsNotValidated},
        {"StreamsCanceledWithErrors", 3, kStreamsCanceledWithErrors},
        {"StorageFilesUnavailable", 3, kStorageFilesUnavailable},
        {"StreamReadErrors", 3, kStreamReadErrors},
        {"StreamWriteErrors", 3, kStreamWriteErrors},
        {"StreamStoreErrors", 3, kStreamStoreErrors},
    };
    for (const auto& list : errorLists) {
        if (const pugi::xml_node node = Root.child(list.Name); HasChildElement(node)) {
            ListBlock(list.Kind, list.Heading, node);
        }
    }

    // Told whatever the details: the run mended what a storage check or a restore had found.
    if (const pugi::xml_node node = Root.child("StoredAgainFiles"); HasChildElement(node)) {
        ListBlock(0, kStoredAgainFiles, node);
    }
    // Told whatever the details: an as-of restore gave less than the tree of that date.
    if (const pugi::xml_node node = Root.child("NotKeptAtDateFiles"); HasChildElement(node)) {
        ListBlock(0, kNotKeptAtDateFiles, node);
    }
    // Told whatever the details: files a restore will not give back, which the backup's options
    // (not the user's filters) left out.
    int64_t emptyFilesLeftOut = 0;
    if (const pugi::xml_node node = Root.child("ExcludedEmptyFiles"); HasChildElement(node)) {
        ListBlock(0, kExcludedEmptyFiles, node);
        // Counts the same nodes that ListBlock has just printed, so the number in the summary
        // agrees with the list above it.
        for (const pugi::xml_node& item : node.children()) {
            emptyFilesLeftOut += item.type() == pugi::node_element ? 1 : 0;
        }
    }

    // These lists name what went as planned or was left out on purpose and can be very long, so
    // they wait for the detail choice. The counters in the summary do not depend on it.
    if (FDetails) {
        static const struct {
            const char* Name;
            const char* Heading;
        } detailLists[] = {
            {"ExcludedFromSnapSet", kExcludedFromSnapSet},       {"ExcludedByFilters", kExcludedByFilters},
            {"UpdatedFilesContent", kUpdatedFilesContent},       {"UpdatedFilesMetadata", kUpdatedFilesMetadata},
            {"LocalDeletedFiles", kLocalDeletedFiles},           {"ServerDeletedFiles", kServerDeletedFiles},
            {"DownloadedFilesContent", kDownloadedFilesContent}, {"DownloadedFilesMetadata", kDownloadedFilesMetadata},
        };
        for (const auto& list : detailLists) {
            if (const pugi::xml_node node = Root.child(list.Name); HasChildElement(node)) {
                ListBlock(0, list.Heading, node);
            }
        }
    }

    // Comes inside the root's section, so the text renderer indents it one step further. When the
    // element is missing or empty the whole summary is left out, including the count of empty
    // files, although their list has been printed.
    if (const pugi::xml_node summary = Root.child("Summary"); HasChildElement(summary)) {
        Summary(summary, emptyFilesLeftOut);
    }
    R.EndSection();
}

void TReportWalk::Summary(const pugi::xml_node& Summary, int64_t EmptyFilesLeftOut)
{
    R.BeginSection(4);
    R.WriteLine(kSummaryHeading, true, false);
    R.BeginList();
    // Writes the line whenever the element is there, so a count of 0 is told: a run that stored
    // nothing says so. A missing element writes nothing.
    auto always = [&](const char* Pattern, const char* Name) {
        if (const pugi::xml_node node = Summary.child(Name)) {
            R.WriteLine(Format(Pattern, TextOf(node)), false, true);
        }
    };
    // For counts of interest only when something happened: 3 gives a line, while 0, a negative
    // value or a text that is no number gives none.
    auto aboveZero = [&](const char* Pattern, const char* Name) {
        const pugi::xml_node node = Summary.child(Name);
        if (node && StrToInt64Def(TextOf(node), 0) > 0) {
            R.WriteLine(Format(Pattern, TextOf(node)), false, true);
        }
    };
    // Render calls Root for classes 0 and 1 alone, so the other branch is a restore.
    if (FClass == 0) {
        always(kSummaryUploaded, "UploadedContent");
        always(kSummaryMetadata, "UploadedMetadata");
    } else {
        always(kSummaryRestored, "DownloadedContent");
        always(kSummaryMetadata, "LocalUpdated");
    }
    aboveZero(kSummarySnapSet, "ExcludedFromSnapSet");
    aboveZero(kSummaryFilters, "ExcludedByFilters");
    if (EmptyFilesLeftOut > 0) {
        R.WriteLine(Format(kSummaryEmptyFiles, IntToStr(EmptyFilesLeftOut)), false, true);
    }
    aboveZero(kSummaryLocalDeleted, "LocalDeleted");
    aboveZero(kSummaryServerDeleted, "ServerDeleted");
    aboveZero(kSummaryErrors, "ErrorsFile");
    R.EndList();
    R.EndSection();
}

void TReportWalk::Warnings()
{
    if (FStorageWarning) {
        R.BeginSection(3);
        // One call for three sentences, with the line ends inside the text. The text renderer
        // indents only the start of what it is given, so the second and third sentences begin at
        // the left edge. Each warning comes once, however many roots raised it.
        R.WriteLine(std::string(kStorageWarning1) + kCrLf + kStorageWarning2 + kCrLf + kStorageWarning3);
        R.EndSection();
    }
    if (FTransferWarning) {
        R.BeginSection(3);
        R.WriteLine(std::string(kTransferWarning1) + kCrLf + kTransferWarning2);
        R.EndSection();
    }
}

// The class and the dates are read without a fallback value, so one that is no number raises
// midway, when part of the text has already reached the renderer. A caller has to throw away what
// was written then, as SendReportMail does with its memory stream.
void TReportWalk::Render(const pugi::xml_node& Report)
{
    // The verdict, when asked for, before anything else.
    if (FOptions.Verdict) {
        const TKsRunVerdict verdict = *FOptions.Verdict;
        R.WriteLine(verdict == TKsRunVerdict::Succeeded               ? kVerdictSucceeded
                    : verdict == TKsRunVerdict::SucceededWithFailures ? kVerdictWithFailures
                                                                      : kVerdictFailed,
                    true, false);
    }
    // A full storage, before anything else the report tells: it is why the run stopped storing.
    if (const pugi::xml_node full = Report.child("FirstLevelErrors").child("StorageFull"); full) {
        // The element may hold an account name only, so its presence counts and not a number.
        R.BeginSection(3);
        R.WriteLine(Format(kStorageFull, TextOf(full)), true, false);
        R.EndSection();
    }
    // 1. Title.
    const std::string name = AttributeOf(Report, "BackupName");
    // A number outside the title tables, such as 7, does not end the report: the title is left
    // out, the roots are skipped, and the other sections follow as usual.
    FClass = StrToInt(AttributeOf(Report, "TransactionClass"));
    static const std::array<const char*, 4> titles = {kTitleBackup, kTitleRestore, kTitleReinit, kTitleDelete};
    static const std::array<const char*, 4> titlesByID = {kTitleBackupByID, kTitleRestoreByID, kTitleReinitByID,
                                                          kTitleDeleteByID};
    if (FClass >= 0 && FClass < static_cast<int>(titles.size())) {
        const auto index = static_cast<size_t>(FClass);
        // A blank name selects the title by id. For class 1 a backup named Photos gives the
        // restore title with that name in quotes; the same report without a name and with BackupID
        // 42 gives the restore title that ends in 42. Blanks are trimmed for the test alone, and
        // the name is printed as it stands.
        R.WriteTitle(Trim(name).empty()
                         ? Format(titlesByID[index], StrToInt64Def(AttributeOf(Report, "BackupID"), 0))
                         : Format(titles[index], name));
    }
    // 2. Whether the detail lists are shown.
    FDetails = FOptions.ShowDetailLists ||
               (static_cast<uint32_t>(StrToInt64Def(AttributeOf(Report, "ClientReportOptions"), 0)) & 2) != 0;

    // 3. Opening section.
    R.BeginSection(1);
    R.WriteLine(Format(kOperationStart, ReportDateText(DateAttribute(Report, "StartDate"))), true, false);
    if (const pugi::xml_node config = Report.child("ClientConfig")) {
        if (const pugi::xml_node os = config.child("OSVer"); os && !TextOf(os).empty()) {
            R.WriteLine(Format(kOSVersion, TextOf(os)));
        }
        if (const pugi::xml_node kernel = config.child("KerVer"); kernel && !TextOf(kernel).empty()) {
            R.WriteLine(Format(kKernelVersion, TextOf(kernel)));
        }
        const pugi::xml_node computer = config.child("ComputerName");
        const pugi::xml_node user = config.child("UserName");
        // The sentence names both the user and the computer, so it is written only when neither is
        // empty.
        if (computer && user && !TextOf(computer).empty() && !TextOf(user).empty()) {
            R.WriteLine(Format(kUserOnComputer, TextOf(user), TextOf(computer)));
        }
    }
    R.EndSection();

    // 4. Pre-backup programs.
    const pugi::xml_node programs = Report.child("BackupPrograms");
    if (HasChildElement(programs)) {
        Programs(programs.child("PrePrograms"), kPreProgramsHeading, kPreProgramsFailed);
    }

    // 5. First-level errors.
    const pugi::xml_node errors = Report.child("FirstLevelErrors");
    // The close errors are in this element too but are told after the outcome, further down.
    if (errors) {
        FirstLevelErrors(errors);
    }

    // 6. Roots of a backup or a restore.
    const pugi::xml_node roots = Report.child("Roots");
    // For other classes, and for a report without roots, the outcome follows directly.
    if ((FClass == 0 || FClass == 1) && HasChildElement(roots)) {
        // A pass of its own, so that the warnings depend on the tables of RaiseWarningsOf and not
        // on what Root prints. The flags are read only after the last root.
        for (const pugi::xml_node& root : roots.children("Root")) {
            RaiseWarningsOf(root);
        }
        for (const pugi::xml_node& root : roots.children("Root")) {
            Root(root);
        }
    }

    // 7. Post-backup programs.
    if (HasChildElement(programs)) {
        Programs(programs.child("PostPrograms"), kPostProgramsHeading, kPostProgramsFailed);
    }

    // 8. Outcome.
    if (AttributeOf(Report, "GlobalSuccess") == "1") {
        // Only the exact text 1 counts as success: a missing attribute or any other value takes
        // the error text.
        R.BeginSection(1);
        R.WriteLine(kOutcomeSuccess, true, false);
    } else {
        R.BeginSection(3);
        R.WriteLine(kOutcomeErrors, true, false);
    }
    // Closes whichever section the two branches opened; each leaves its own open.
    R.EndSection();

    // 9, 10. Close errors count only for exactly 1.
    if (errors) {
        if (StrToIntDef(TextOf(errors.child("CloseBackupError")), 0) == 1) {
            ErrorSection(kCloseBackupError);
        }
        if (StrToIntDef(TextOf(errors.child("CloseStorageError")), 0) == 1) {
            ErrorSection(kCloseStorageError);
        }
    }

    // 11. Warnings.
    Warnings();

    // 12. Closing section.
    R.BeginSection(1);
    // An unknown end date shows as a question mark, so the closing line is there even for a report
    // whose end was not recorded.
    R.WriteLine(Format(kOperationEnd, ReportDateText(DateAttribute(Report, "EndDate"))), true, false);
    R.EndSection();

    // 13. Footer.
    R.WriteFooter(QueryPackageName(), Now());
}

} // namespace

std::string MakeIndent(int Level)
{
    // Two blanks per level: level 3 gives six. Zero or less gives an empty text; a negative level
    // converted to size_t would ask for a huge string.
    return Level > 0 ? std::string(static_cast<size_t>(Level) * 2, ' ') : std::string();
}

void TKsTextReportRenderer::Put(const std::string& Text)
{
    // The one way out to the stream, and the one place where the encoding is applied. Texts must
    // arrive in the walk's single-byte form: a text already in UTF-8 would be encoded a second
    // time, each of its bytes from 80 hex on becoming two.
    const std::string rendered = RenderedText(Text, FUtf8);
    FStream.WriteBuffer(rendered.data(), static_cast<int64_t>(rendered.size()));
}

void TKsTextReportRenderer::BeginSection(int /*SectionKind*/)
{
    // A blank line sets the section off and carries the indent of the level outside it; only then
    // does the level rise. At level 0 this writes an empty line, and the lines that follow start
    // with two blanks.
    Put(MakeIndent(FLevel) + kCrLf);
    ++FLevel;
}

void TKsTextReportRenderer::EndSection()
{
    // Writes nothing. Each BeginSection needs its EndSection, or the rest of the report stays
    // indented too far.
    --FLevel;
}

void TKsTextReportRenderer::WriteFooter(const std::string& Producer, TDateTime Date)
{
    // Starts with an empty line and ignores the level, so it stands at the left edge. The date is
    // the one handed in; Render gives the moment of rendering, not the end of the operation.
    Put(std::string(kCrLf) + Format(kFooter, Producer, FormatReportDateTime(Date)) + kCrLf);
}

void TKsTextReportRenderer::WriteTitle(const std::string& Text)
{
    // The underline has a fixed 31 dashes, whatever the length of the title.
    Put(Text + kCrLf + std::string(31, '-') + kCrLf);
}

void TKsTextReportRenderer::WriteLine(const std::string& Text, bool /*IsHeading*/, bool /*IsListItem*/)
{
    // Headings and list items look alike in plain text, so the two flags are unused; the indent
    // alone shows the structure.
    Put(MakeIndent(FLevel) + Text + kCrLf);
}

void TKsTextReportRenderer::BeginList()
{
    // A list is treated as a nested section: blank line, then one level deeper.
    BeginSection(0);
}

void TKsTextReportRenderer::EndList()
{
    // Lowers the level before writing, so the closing blank line has the indent of the text around
    // the list. In a section at level 1 the items have four blanks, and this line and whatever
    // follows have two. EndSection would not do here, as it writes no line.
    --FLevel;
    Put(MakeIndent(FLevel) + kCrLf);
}

std::string FormatReportDateTime(TDateTime Value)
{
    return FormatFrenchDateTime("dddd d mmmm yyyy, hh:nn ", Value);
}

std::string FormatReportTime(TDateTime Value)
{
    // Hour and minute in two digits each, the seconds dropped: five past nine gives 09:05.
    const TKsDateTimeParts parts = DecodeDateTime(Value);
    return Format("%02d:%02d", parts.Hour, parts.Minute);
}

void RenderBackupReport(TKsStream& XmlStream, TKsReportRenderer& Renderer, const TKsReportRenderOptions& Options)
{
    // Starts from the beginning wherever the stream was left, so a stream that has just been
    // written or stored can be passed as it is.
    XmlStream.SetPosition(0);
    const int64_t size = XmlStream.Size();
    // The whole report is read into memory before anything is parsed. An empty stream skips the
    // read and then fails in the parser, which finds no element in it.
    std::vector<char> bytes(static_cast<size_t>(size));
    if (size > 0) {
        XmlStream.ReadBuffer(bytes.data(), size);
    }
    // The nodes used by the walk are only handles into this document, so it has to live until
    // Render has returned.
    pugi::xml_document document;
    // With automatic detection pugixml follows the encoding that the document declares and hands
    // out UTF-8. An older report that declares ISO-8859-1 but holds UTF-8 names is therefore
    // decoded byte by byte, which ReportText undoes for each text.
    const pugi::xml_parse_result result =
        document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result) {
        // Raised before the renderer is called, so it has received nothing when the XML is broken.
        // The message gives the parser's reason and the byte offset.
        EKsLocalException::RaiseMessage(Format("The operation report cannot be read: %s (offset %d).",
                                               result.description(), static_cast<int64_t>(result.offset)));
    }
    const pugi::xml_node report = document.child("BackupReport");
    // Well-formed XML with another root element is not an error: the renderer is not called and
    // the output stays empty.
    if (!report) {
        return;
    }
    TReportWalk(Renderer, Options).Render(report);
}
