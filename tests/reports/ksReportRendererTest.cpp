/*
 * Checks the whole path of a backup report, from a list of events through the XML document to the
 * French text a reader sees. Events are put in code order, written as XML, then replayed from that
 * XML onto a renderer, and the result is compared with the expected lines. Tests of the XML
 * reading start from handwritten documents instead, and two replay onto a recorder that notes the
 * calls rather than their text. Expected French texts are held in Latin-1, the renderer's default
 * form, and converted where the UTF-8 form is under test. The footer carries the current time, so
 * exact comparisons cut it off first.
 */
#include "ksReportRenderer.h"

#include <gtest/gtest.h>

#include "ksReportEvents.h"
#include "ksReportTestText.h"
#include "ksReportXml.h"
#include "ksText.h"
#include "ksUtils.h"

using namespace KsReportCode;

namespace {

// Seconds since 1 January 1970 read as local time, with no zone shift: 20150 days of 86400 s give
// 3 March 2025, and the remaining 50700 s are 14 h 05 min. Later tests add offsets to it, so t +
// 420 reads 14:12.
const int64_t kMarch3At1405 = 1741010700; // lundi 3 mars 2025, 14:05

// Lets a test list its events in whatever order reads best, while the container still receives
// them sorted by code. Events that share a code keep the order in which the test gave them, which
// tests comparing lists of files rely on.
TKsReportEvents MakeEvents(const std::vector<TKsReportEvent>& Items)
{
    TKsReportEvents events;
    for (const TKsReportEvent& item : Items) {
        int index = 0;
        // The return value is not needed: the index it leaves is just where the walk below starts,
        // and the preset 0 covers the case where it is left untouched.
        events.FindCode(item.Code, index);
        // Steps past the events of the same code as well as the lower ones, so the new event lands
        // after its equals. With codes 2, 5, 5 in place, walking from 0, another 5 goes in at
        // index 3. With "<" in place of "<=", files of one list could come out reversed.
        while (index < events.Count() && events.GetEvent(index).Code <= item.Code) {
            ++index;
        }
        events.Insert(index, item);
    }
    return events;
}

// Renders a document held in a string and returns the bytes of the text. The bytes are Latin-1
// unless Utf8 is set, so callers must compare them with text in the matching encoding. An
// exception from the rendering passes through, which the tests of broken documents depend on.
std::string Render(const std::string& Xml, TKsReportRenderOptions Options = {}, bool Utf8 = false)
{
    TKsMemoryStream xml(std::vector<uint8_t>(Xml.begin(), Xml.end()));
    xml.SetPosition(xml.Size()); // read from the start whatever the position
    TKsMemoryStream text;
    TKsTextReportRenderer renderer(text, Utf8);
    RenderBackupReport(xml, renderer, Options);
    return text.AsString();
}

// Goes through the XML writer as well as the renderer, so a failure in a test using it may come
// from either side. Tests that need to tell the two apart look at the written XML first.
std::string RenderEvents(const std::vector<TKsReportEvent>& Items, const TKsReportXmlHeader& Header,
                         TKsReportRenderOptions Options = {})
{
    TKsMemoryStream xml;
    WriteOperationReportXml(xml, MakeEvents(Items), Header);
    return Render(xml.AsString(), Options);
}

// The text without the footer, which holds the current time; checks the footer's form.
std::string WithoutFooter(const std::string& Text)
{
    // The leading line break is the empty line that sets the footer off. Including it in the
    // search drops it with the footer, so the text returned ends with the line break of the last
    // report line.
    const std::string start = "\r\n" + L1("Généré par ") + QueryPackageName() + " le ";
    // Searches from the end, since the footer is the last thing written and a name inside the
    // report could hold the same words.
    const size_t at = Text.rfind(start);
    // A non-fatal check is needed because the ASSERT macros of GoogleTest can't be used in a
    // function that returns a value. The test below it then returns early, as substr would throw
    // on npos.
    EXPECT_NE(at, std::string::npos) << Text;
    if (at == std::string::npos) {
        return Text;
    }
    const std::string footer = Text.substr(at);
    // The space before the full stop comes from the date, which ends with one ("14:05 "). The
    // subtraction can't wrap around, as the footer holds at least the searched text, longer than
    // four characters.
    EXPECT_EQ(footer.substr(footer.size() - 4), " .\r\n") << footer;
    return Text.substr(0, at);
}

// A record of the calls, to check kinds and flags.
class TRecordingRenderer : public TKsReportRenderer {
public:
    // The kind goes into the record as a number, so that a test sees both the nesting and the
    // category of a section: "S2 h S0 h [ i ] E E" is a section of kind 0 inside one of kind 2.
    void BeginSection(int Kind) override { Calls += "S" + std::to_string(Kind) + " "; }
    void EndSection() override { Calls += "E "; }
    // Has no space after its letter, unlike the other calls, so a complete record ends in "F"
    // exactly.
    void WriteFooter(const std::string&, TDateTime) override { Calls += "F"; }
    void WriteTitle(const std::string&) override { Calls += "T "; }
    void WriteLine(const std::string&, bool IsHeading, bool IsListItem) override
    {
        // The heading flag wins if both flags are set, so a line marked as heading and list item
        // would be recorded as "h".
        Calls += IsHeading ? "h " : IsListItem ? "i " : "l ";
    }
    void BeginList() override { Calls += "[ "; }
    void EndList() override { Calls += "] "; }
    std::string Calls;
};

} // namespace

TEST(ReportDates, FrenchNamesAndForms)
{
    const struct {
        // Counted from 1970 as local time. The rows cover accented month names, a leap day one
        // minute before midnight, the zero value, and a negative one: 25569 days before 1970 is 30
        // December 1899, the day zero of a TDateTime.
        int64_t Seconds;
        const char* Expected;
    } cases[] = {
        {kMarch3At1405, "lundi 3 mars 2025, 14:05 "},          {1725095220, "samedi 31 août 2024, 09:07 "},
        {951868740, "mardi 29 février 2000, 23:59 "},          {0, "jeudi 1 janvier 1970, 00:00 "},
        {-86400 * 25569LL, "samedi 30 décembre 1899, 00:00 "},
    };
    // The trailing space in the expected texts is part of the format, and the footer shows it too,
    // before its full stop.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatReportDateTime(LocalSecondsToDateTime(c.Seconds)), L1(c.Expected));
    }
    // The seconds are cut off, not rounded: 14:05:59 still reads 14:05.
    EXPECT_EQ(FormatReportTime(LocalSecondsToDateTime(kMarch3At1405 + 59)), "14:05");
    for (int month = 1; month <= 12; ++month) {
        // Day 15 exists in each month and has two digits, so the search for it between two spaces
        // needs no padding rule. It checks that the day is set apart from the weekday before it
        // and the month after it.
        const std::string text = FormatReportDateTime(EncodeDateTime({2021, month, 15, 8, 0, 0, 0}));
        EXPECT_NE(text.find(" 15 "), std::string::npos) << text;
    }
    EXPECT_EQ(FormatReportDateTime(EncodeDateTime({2021, 12, 25, 0, 0, 0, 0})), L1("samedi 25 décembre 2021, 00:00 "));
}

// Drives the text renderer by hand, with no XML, to pin down what each call writes. The layouts
// expected by the tests further down are built from these same pieces.
TEST(TextReportRenderer, LinesAndLevels)
{
    TKsMemoryStream stream;
    TKsTextReportRenderer r(stream);
    r.WriteTitle("T");
    r.BeginSection(1);
    r.WriteLine("a", true);
    r.BeginList();
    r.WriteLine("b", false, true);
    r.EndList();
    r.EndSection();
    // Begin and end calls must balance: once the section and the list are closed, the level is
    // back to 1, the depth at which a section writes its blank line.
    EXPECT_EQ(r.Level(), 1);
    r.WriteFooter("P", LocalSecondsToDateTime(kMarch3At1405));
    // Each level is worth two spaces. Opening the section writes a blank line of 2 spaces and its
    // lines get 4; the list is framed by blank lines of 4 and its item gets 6. Closing the section
    // writes nothing. The rule under the title has a fixed length, the same for "T" as for a full
    // report title.
    EXPECT_EQ(stream.AsString(),
              "T\r\n-------------------------------\r\n  \r\n    a\r\n    \r\n      b\r\n    \r\n\r\n" +
                  L1("Généré par P le lundi 3 mars 2025, 14:05 .") + "\r\n");
}

// Compares a report with many kinds of event as a whole, so a change of order, indentation or
// trailing space anywhere in it fails here. The transaction class is left at its default, which
// gives the backup title.
TEST(RenderBackupReport, FullBackupByteForByte)
{
    TKsReportXmlHeader header;
    header.BackupName = L1("Données");
    // With this value the report carries its own wish for the detail lists: "a.txt" is listed
    // below although the caller passes default rendering options. The restore test leaves the
    // field alone and its downloaded file is not listed.
    header.ReportOptions = 2;
    const int64_t t = kMarch3At1405;
    // The second field is the root an event belongs to, with -1 for the operation as a whole. Root
    // 7 has a start, an end and counters; root 9 has nothing but a locked file, to show what a
    // root without a start event becomes. The program and closing errors have an empty text and
    // are reported all the same.
    const std::string text = RenderEvents(
        {
            {SessionStart, -1, t, ""},
            {UserName, -1, t, "jean"},
            {ComputerName, -1, t, "PC1"},
            {OSVersion, -1, t, "Windows 10"},
            {KernelVersion, -1, t, "3.1"},
            {PreProgram, -1, t, "pre.cmd"},
            {PreProgramsFailed, -1, t, ""},
            {PostProgram, -1, t, "post.cmd"},
            {OpenStorageError, -1, t, "3"},
            {OpenBackupError, -1, t, "7"},
            {RootNotFound, -1, t, "D:\\gone"},
            {VssDriveNotInSnapshot, -1, t, "E:"},
            {VssOpenSnapshotError, -1, t, "5"},
            {CloseStorageError, -1, t, ""},
            {RootStart, 7, t + 60, "C:\\Data"},
            {RootEnd, 7, t + 300, ""},
            {UpdatedFileContent, 7, t, "a.txt"},
            {IncomingStreamError, 7, t, "b.txt"},
            {ExcludedFromSnapSet, 7, t, "tmp.dat"},
            {CountUploadedContent, 7, t, "2"},
            {CountUploadedMetadata, 7, t, "0"},
            {CountExcludedByFilters, 7, t, "3"},
            {CountErrorsFile, 7, t, "1"},
            {LockedFile, 9, t, "x.db"},
            {OperationEnd, -1, t + 420, "1"},
        },
        header);
    // Root 9 gets an empty name, no times and a summary of zeros, and comes before root 7. The two
    // main counters are written even at 0, while the filter and error lines appear for root 7
    // alone, which has events for them. Its times follow from the offsets: t + 60 is 14:06 and t +
    // 300 is 14:10. The operation ended with "1", yet the outcome announces errors because error
    // events were recorded.
    const std::string expected = L1Lines({
        "Rapport de sauvegarde pour \"Données\"",
        "-------------------------------",
        "  ",
        "    Début de l'opération: lundi 3 mars 2025, 14:05 ",
        "    Version du système d'exploitation: Windows 10",
        "    Version du noyau de sauvegarde: 3.1",
        "    Utilisateur \"jean\" sur \"PC1\".",
        "  ",
        "    Les programmes suivants ont été déclenchés avant la copie: ",
        "    ",
        "      pre.cmd",
        "    ",
        "  ",
        "    L'opération a été annulée car l'exécution des programmes ne s'est pas déroulée correctement.",
        "  ",
        "    Une erreur est survenue durant l'ouverture du périphérique de stockage.",
        "    Impossible de monter le point de stockage.",
        "  ",
        "    Une erreur est survenue durant l'ouverture de l'archive de stockage.",
        "    L'exploitation de la sauvegarde entraine l'écrasement de données précédemment enregistrées.",
        "  ",
        "    Les éléments à sauvegarder suivants n'ont pu être trouvés lors de la sauvegarde: ",
        "    ",
        "      D:\\gone",
        "    ",
        "  ",
        "    Défaillance VSS. Il y a eu une erreur durant l'ouverture du cliché de sauvegarde. Code de l'erreur: 5",
        "  ",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line of the report, split in two
        "    Défaillance VSS. Impossible d'effectuer un cliché des volumes suivants (leurs données ne seront pas "
        "accédées à travers le cliché réalisé) :",
        "    ",
        "      E:",
        "    ",
        "  ",
        "    Traitement de \"\".",
        "    ",
        "      Les fichiers suivants n'ont pu être accédés car ils étaient vérrouillés ou inaccessibles: ",
        "      ",
        "        x.db",
        "      ",
        "    ",
        "      Résumé pour l'élément :",
        "      ",
        "        Eléments sauvegardés : 0",
        "        Métadonnées mises à jour: 0",
        "      ",
        "  ",
        "    Traitement de \"C:\\Data\".",
        "    Début du traitement: 14:06.",
        "    Fin du traitement: 14:10.",
        "    ",
        "      Il y a eu une erreur lors de l'ouverture des flux de sauvegarde correspondant aux fichiers suivants :",
        "      ",
        "        b.txt",
        "      ",
        "    ",
        "      Les fichiers suivants ont été exclus du cliché de sauvegarde: ",
        "      ",
        "        tmp.dat",
        "      ",
        "    ",
        "      Les fichiers suivants ont été mis à jour : ",
        "      ",
        "        a.txt",
        "      ",
        "    ",
        "      Résumé pour l'élément :",
        "      ",
        "        Eléments sauvegardés : 2",
        "        Métadonnées mises à jour: 0",
        "        Eléments exclus par les filtres de sauvegarde: 3",
        "        Erreurs: 1",
        "      ",
        "  ",
        "    Les programmes suivants ont été déclenchés après la copie: ",
        "    ",
        "      post.cmd",
        "    ",
        "  ",
        "    Il y a eu des erreurs durant l'exécution de l'opération.",
        "  ",
        "    Il y a eu une erreur durant les opération de fermeture du périphérique de stockage.",
        "  ",
        "    Il y a eu des erreurs relatives au stockage de votre sauvegarde durant l'exécution de l'opération. ",
        "Vérifiez que le périphérique de stockage est connecté, n'est pas plein, supporte l'écriture, et que la "
        "communication avec le service de sauvegarde n'a pas été interrompue de manière innopinée.",
        "Il est possible que l'archive contenant vos sauvegardes soit invalide ou endommagée.",
        "  ",
        "    Fin de l'opération: lundi 3 mars 2025, 14:12 ",
    });
    // The advice about the storage is a single text with line breaks inside, so its first line is
    // indented and the following ones start at the margin.
    EXPECT_EQ(WithoutFooter(text), expected);
}

// Covers a restore with unknown dates and unusual counters, then the choice of showing detail
// lists made by the caller instead of by the report.
TEST(RenderBackupReport, RestoreWithoutDetailsAndTransferWarning)
{
    TKsReportXmlHeader header;
    header.BackupName = "B";
    header.TransactionClass = 1;
    // A time of -1 means unknown. No session start is given either, so both the start and the end
    // of the operation are due to read "?". For the root, an unknown start leaves the line out
    // altogether.
    const std::string text = RenderEvents(
        {
            {RootStart, 4, -1, "/home/u"},
            {DownloadedFileContent, 4, 1, "f"},
            {StreamWriteError, 4, 1, "g"},
            {CountDownloadedContent, 4, 1, "5"},
            {CountLocalUpdated, 4, 1, "1"},
            {CountLocalDeleted, 4, 1, "0"},
            {CountServerDeleted, 4, 1, "x"},
            {OperationEnd, -1, -1, "1"},
        },
        header);
    // The downloaded file "f" is absent since no one asked for details, but the failed file "g" is
    // listed regardless. The deletion counters leave no line: one is "0" and the other, "x", is
    // not a number. The write error also brings the advice about communication, whose second line
    // starts at the margin like the storage one.
    const std::string expected = L1Lines({
        "Rapport de restauration pour \"B\"",
        "-------------------------------",
        "  ",
        "    Début de l'opération: ?",
        "  ",
        "    Traitement de \"/home/u\".",
        "    ",
        "      Il y a eu une erreur lors de l'envoi des flux de sauvegarde correspondant aux fichiers suivants :",
        "      ",
        "        g",
        "      ",
        "    ",
        "      Résumé pour l'élément :",
        "      ",
        "        Eléments restaurés: 5",
        "        Métadonnées mises à jour: 1",
        "      ",
        "  ",
        "    Il y a eu des erreurs durant l'exécution de l'opération.",
        "  ",
        "    Il y a eu des erreurs d'envoi ou de réception de données durant l'exécution de l'opération. ",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line of the report, split in two
        "La communication entre le programme de sauvegarde et le service de sauvegarde a peut être été interrompue "
        "durant le processus.",
        "  ",
        "    Fin de l'opération: ?",
    });
    EXPECT_EQ(WithoutFooter(text), expected);

    // The same report with the detail lists asked for by the caller.
    TKsReportRenderOptions options;
    options.ShowDetailLists = true;
    // No root start is needed for this: a file event for root 4 is enough to create the root's
    // section and its list.
    const std::string detailed = RenderEvents({{DownloadedFileContent, 4, 1, "f"}}, header, options);
    EXPECT_NE(detailed.find(L1Lines(
                  {"      Les fichiers suivants ont été téléchargés sur votre ordinateur: ", "      ", "        f"})),
              std::string::npos)
        << detailed;
}

// The root given here must leave no trace in the text, and the outcome stays a success in spite of
// the clearing error, which still brings its own message and the advice about the storage.
TEST(RenderBackupReport, ReinitialisationHasNoRootsAndSucceeds)
{
    TKsReportXmlHeader header;
    header.BackupName = "R";
    header.TransactionClass = 2;
    const std::string text = RenderEvents(
        {{RootStart, 4, 1, "/x"}, {StorageClearError, -1, 1, ""}, {OperationEnd, -1, kMarch3At1405, "1"}}, header);
    const std::string expected = L1Lines({
        "Rapport de réinitialisation pour \"R\"",
        "-------------------------------",
        "  ",
        "    Début de l'opération: ?",
        "  ",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line of the report, split in two
        "    Il y a eu des erreurs lors de la réinitialisation de la sauvegarde. L'archive de sauvegarde est "
        "peut-être corrompue.",
        "  ",
        "    L'opération a pu se dérouler jusqu'à son terme.",
        "  ",
        "    Il y a eu des erreurs relatives au stockage de votre sauvegarde durant l'exécution de l'opération. ",
        "Vérifiez que le périphérique de stockage est connecté, n'est pas plein, supporte l'écriture, et que la "
        "communication avec le service de sauvegarde n'a pas été interrompue de manière innopinée.",
        "Il est possible que l'archive contenant vos sauvegardes soit invalide ou endommagée.",
        "  ",
        "    Fin de l'opération: lundi 3 mars 2025, 14:05 ",
    });
    EXPECT_EQ(WithoutFooter(text), expected);
}

// Feeds the error elements directly as XML, which allows values that the event writer might not
// produce. The end of the report must stay the same in each row.
TEST(RenderBackupReport, FirstLevelErrorTable)
{
    // Each row: the FirstLevelErrors content and the lines it adds after the opening section.
    const struct {
        // A value of 0 or one that is not a number ("x") adds nothing. A known code adds a second
        // line explaining it, while an unknown one, such as 7 for the storage or 9 for the backup,
        // leaves the general line alone. A VSS code is shown as it is, sign included. The last two
        // rows hold elements that add no line.
        const char* Errors;
        std::initializer_list<const char*> Lines;
    } cases[] = {
        {"<OpenStorageError>0</OpenStorageError>", {}},
        {"<OpenStorageError>7</OpenStorageError>",
         {"  ", "    Une erreur est survenue durant l'ouverture du périphérique de stockage."}},
        {"<OpenStorageError>1</OpenStorageError>",
         {"  ", "    Une erreur est survenue durant l'ouverture du périphérique de stockage.",
          "    L'archive de stockage est éjà ouverte."}},
        {"<OpenBackupError>8</OpenBackupError>",
         {"  ", "    Une erreur est survenue durant l'ouverture de l'archive de stockage.",
          "    L'archive de stockage est marquée en lecture seule. Il est impossible d'effectuer des opérations "
          "susceptibles de modifier son contenu."}},
        {"<OpenBackupError>9</OpenBackupError>",
         {"  ", "    Une erreur est survenue durant l'ouverture de l'archive de stockage."}},
        {"<OperationCanceledByUser>x</OperationCanceledByUser>", {}},
        {"<OperationCanceledByUser>2</OperationCanceledByUser>",
         {"  ", "    L'opération a été explicitement annulée par l'utilisateur."}},
        {"<VSSCloseSnapshotError>-3</VSSCloseSnapshotError>",
         {"  ", "    Défaillance VSS. Il y a eu une erreur durant la fermeture du cliché de sauvegarde. Code de "
                "l'erreur: -3"}},
        {"<VSSSubsystemError>1</VSSSubsystemError>",
         {"  ", "    Impossible d'activer les services VSS. Consultez l'aide pour vérifier que votre système est "
                "compatible avec les prérequis du sous système Volume Shadow Copy."}},
        {"<HardQuotasExceeded>1</HardQuotasExceeded><SoftQuotasExceeded>1</SoftQuotasExceeded>", {}},
        {"<ErroneousErasedFiles></ErroneousErasedFiles>", {}},
    };
    for (const auto& c : cases) {
        // Success is fixed at 1 in the document, so the outcome line stays positive even in rows
        // with an error: the renderer takes the outcome from this attribute and does not work it
        // out again from the errors.
        const std::string xml = std::string("<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>") +
                                "<BackupReport BackupName=\"N\" StartDate=\"-1\" EndDate=\"-1\" TransactionClass=\"3\" "
                                "ClientReportOptions=\"0\" GlobalSuccess=\"1\"><FirstLevelErrors>" +
                                c.Errors + "</FirstLevelErrors></BackupReport>";
        // The lines of a row go between the opening section and the outcome. For a row with an
        // empty list the two fixed parts simply meet, which proves that not even a blank section
        // was opened.
        const std::string expected =
            L1Lines({"Rapport de suppression pour \"N\"", "-------------------------------", "  ",
                     "    Début de l'opération: ?"}) +
            L1Lines(c.Lines) +
            L1Lines({"  ", "    L'opération a pu se dérouler jusqu'à son terme.", "  ", "    Fin de l'opération: ?"});
        EXPECT_EQ(WithoutFooter(Render(xml)), expected) << c.Errors;
    }
}

// The closing error follows a stricter rule than the cancellation in the table above, where 2
// counts as set: here 2 is ignored like 0, and a value that is not a number is ignored without an
// exception.
TEST(RenderBackupReport, CloseErrorsCountOnlyForOne)
{
    const struct {
        const char* Value;
        bool Shown;
    } cases[] = {{"1", true}, {"2", false}, {"0", false}, {"a", false}};
    for (const auto& c : cases) {
        // The document has no ClientReportOptions attribute, so this also shows that a report can
        // be rendered without it.
        const std::string xml = std::string("<BackupReport BackupName=\"N\" StartDate=\"-1\" EndDate=\"-1\" "
                                            "TransactionClass=\"0\" GlobalSuccess=\"0\"><FirstLevelErrors>"
                                            "<CloseBackupError>") +
                                c.Value + "</CloseBackupError></FirstLevelErrors></BackupReport>";
        EXPECT_EQ(Render(xml).find(L1("Il y a eu une erreur lors de la fermeture de la sauvegarde.")) !=
                      std::string::npos,
                  c.Shown)
            << c.Value;
    }
}

// The kinds are numbers that a renderer receives and may treat differently, so they belong to the
// contract with each renderer even though the plain text shows no trace of them.
TEST(RenderBackupReport, SectionKindsAndFlags)
{
    TKsReportXmlHeader header;
    TKsMemoryStream xml;
    WriteOperationReportXml(
        xml, MakeEvents({{PreProgram, -1, 1, "p"}, {RootStart, 1, 1, "C:"}, {LockedFile, 1, 1, "f"}}), header);
    TRecordingRenderer recorder;
    RenderBackupReport(xml, recorder, {});
    // Reading the record: title, start section, programs section with one item, then the root (S2)
    // with its heading and start time. Nested in the root are the locked files (S0) and the
    // summary (S4) with its two counters, and the extra "E" closes the root. S3 is the outcome,
    // negative as a file was locked and no end event was given. The end date and the footer
    // follow.
    EXPECT_EQ(recorder.Calls, "T S1 h E S1 h [ i ] E S2 h l S0 h [ i ] E S4 h [ i i ] E E S3 h E S1 h E F");
}

TEST(RenderBackupReport, MissingOrBrokenDocuments)
{
    // No BackupReport: nothing at all, not even the title or the footer.
    EXPECT_EQ(Render("<?xml version=\"1.0\"?><Other/>"), "");
    // A document that is not XML, a date or Success that is not a number: an exception.
    EXPECT_ANY_THROW(Render(""));
    EXPECT_ANY_THROW(Render("<BackupReport"));
    EXPECT_ANY_THROW(Render("<BackupReport TransactionClass=\"0\" StartDate=\"soon\"/>"));
    EXPECT_ANY_THROW(Render("<BackupReport TransactionClass=\"0\" StartDate=\"-1\" EndDate=\"-1\">"
                            "<BackupPrograms><PrePrograms Success=\"maybe\"><Program>x</Program></PrePrograms>"
                            "</BackupPrograms></BackupReport>"));
    // An unknown class writes no title; a text beyond Latin-1 in a UTF-8 document becomes "?".
    const std::string text = Render("<?xml version=\"1.0\" encoding=\"utf-8\"?><BackupReport BackupName=\"x\" "
                                    "TransactionClass=\"7\" StartDate=\"-1\" EndDate=\"-1\"><ClientConfig>"
                                    "<OSVer>\xe2\x82\xac \xc3\xa9</OSVer></ClientConfig></BackupReport>");
    // With no title written, the text opens directly with the blank line of the first section: two
    // spaces and a line break.
    EXPECT_EQ(text.substr(0, 4), "  \r\n");
    EXPECT_NE(text.find(L1("Version du système d'exploitation: ? é\r\n")), std::string::npos) << text;
}

// The UTF-8 text (a mail's) keeps every character of a name, beside the French texts of the
// report and of its footer, and holds nothing but well-formed UTF-8.
TEST(RenderBackupReport, TheUtf8TextKeepsCharactersBeyondLatin1)
{
    // Mixes characters of two, three and four bytes with the control character 0x1B, so that
    // losses can be counted per character and not per byte.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BackupReport BackupName=\"\xe6\x96\x87 "
                            "\xc3\xa9t\xc3\xa9\" TransactionClass=\"0\" StartDate=\"-1\" EndDate=\"-1\"><ClientConfig>"
                            "<OSVer>\xe2\x82\xac \xc3\xa9 \xf0\x9f\x93\x81 \x1b</OSVer></ClientConfig></BackupReport>";
    const std::string text = Render(xml, {}, true);
    EXPECT_TRUE(IsValidUtf8(text)) << text;
    // The control character becomes "?" in the UTF-8 text as well, while the characters before it
    // come through unchanged.
    EXPECT_NE(text.find(Latin1ToUtf8(L1("Version du système d'exploitation: ")) +
                        "\xe2\x82\xac \xc3\xa9 \xf0\x9f\x93\x81 ?\r\n"),
              std::string::npos)
        << text;
    // The backup's name sits in the title, so this covers a path separate from the system version
    // above.
    EXPECT_NE(text.find("\xe6\x96\x87 \xc3\xa9t\xc3\xa9"), std::string::npos) << text;
    EXPECT_NE(text.find(Latin1ToUtf8(L1("Généré par "))), std::string::npos) << text;
    // The Latin-1 text of the same report: "?" for each character beyond U+00FF.
    EXPECT_NE(Render(xml).find(L1("Version du système d'exploitation: ? é ? ?\r\n")), std::string::npos);
}

// Takes one report in two stored forms, the one written today and an older one rebuilt from it,
// and expects the same readable names from both.
TEST(RenderBackupReport, NamesReadBackAsThemselvesFromNewAndOlderReports)
{
    // A Linux client's name (UTF-8) and the server's own text (Latin-1, the backup's name).
    const std::string clientName = "caf\xc3\xa9 cr\xc3\xa8me.txt";
    TKsReportXmlHeader header;
    header.BackupName = L1("Données");
    header.ReportOptions = 2;
    TKsMemoryStream stream;
    WriteOperationReportXml(stream,
                            MakeEvents({{SessionStart, -1, kMarch3At1405, ""},
                                        {RootStart, 7, kMarch3At1405, "/home/ann"},
                                        {UpdatedFileContent, 7, kMarch3At1405, clientName},
                                        {RootEnd, 7, kMarch3At1405, ""},
                                        {OperationEnd, -1, kMarch3At1405, "1"}}),
                            header);
    const std::string written = stream.AsString();
    // The document is what it declares: both texts in UTF-8.
    EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n", 0), 0u) << written;
    // The literal is cut after the accented letter because a hexadecimal escape takes in every
    // hexadecimal digit that follows: joined up, the "e" of "es" would become part of the escape.
    EXPECT_NE(written.find("BackupName=\"Donn\xc3\xa9"
                           "es\""),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("<File>" + clientName + "</File>"), std::string::npos) << written;

    // A report stored before declared ISO-8859-1 and held the client's UTF-8 bytes as they came.
    std::string older = written;
    // Replaces the declaration up to the first line break and leaves the rest alone. The client's
    // file name therefore keeps its UTF-8 bytes under an ISO-8859-1 declaration.
    older.replace(0, older.find('\r'), "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>");
    // Must be searched for after the declaration was replaced, since the new one has another
    // length and shifts what follows.
    const size_t name = older.find("Donn\xc3\xa9"
                                   "es");
    // The UTF-8 form of the name takes 8 bytes, two of them for "é"; the Latin-1 form put in its
    // place takes 7. The older document now mixes the two encodings, and the reader has to get
    // both names right.
    older.replace(name, 8, L1("Données"));

    const struct {
        const char* What;
        std::string Xml;
    } cases[] = {{"written now", written}, {"stored before", older}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.What);
        const std::string text = Render(test.Xml);
        EXPECT_NE(text.find(L1("Rapport de sauvegarde pour \"Données\"")), std::string::npos) << text;
        EXPECT_NE(text.find(L1("Traitement de \"/home/ann\".")), std::string::npos) << text;
        EXPECT_NE(text.find(L1("\r\n        café crème.txt\r\n")), std::string::npos) << text;
        // In Latin-1 the byte C3 is "Ã", the first half of a UTF-8 "é" taken for a character of
        // its own. None of the expected texts contain it, so finding it means the file name was
        // not recognised as UTF-8.
        EXPECT_EQ(text.find("\xc3"), std::string::npos) << "read byte by byte: " << text;
    }
}

// Names that differ only in their encoding, or hold control characters, read apart in the
// document and in both renderings: what is not UTF-8 and every control character is written
// out, and a backslash doubled, so that a name holding the text another one reads as is told
// apart. A name that could not travel comes in that form already and is kept as it came (a text
// not in that form is written out all the same), under a heading that says why it failed.
TEST(RenderBackupReport, NamesThatDifferOnlyInTheirBytesReadApart)
{
    TKsReportXmlHeader header;
    header.BackupName = "Docs";
    header.ReportOptions = 2;
    TKsMemoryStream stream;
    // Three files would look alike if written carelessly: "café.txt" in UTF-8, the same name in
    // Latin-1, and a name that really holds a backslash followed by "xE9". The two unstorable
    // names are one already in written-out form and one that is not.
    WriteOperationReportXml(stream,
                            MakeEvents({{RootStart, 7, kMarch3At1405, "/home/ann/r\xe9sum\xe9/"},
                                        {ExcludedByFilters, 7, kMarch3At1405, "tab\tname"},
                                        {UpdatedFileContent, 7, kMarch3At1405, "caf\xc3\xa9.txt"},
                                        {UpdatedFileContent, 7, kMarch3At1405, "caf\xe9.txt"},
                                        {UpdatedFileContent, 7, kMarch3At1405, "caf\\xE9.txt"},
                                        {UnstorableNameFile, 7, kMarch3At1405, "line\\x0Afeed"},
                                        {UnstorableNameFile, 7, kMarch3At1405, "sent\tas is"},
                                        {RootEnd, 7, kMarch3At1405, ""},
                                        {OperationEnd, -1, kMarch3At1405, "1"}}),
                            header);
    const std::string written = stream.AsString();
    EXPECT_NE(written.find("Path=\"/home/ann/r\\xE9sum\\xE9/\""), std::string::npos) << written;
    EXPECT_NE(written.find("<File>caf\xc3\xa9.txt</File>"), std::string::npos) << written;
    EXPECT_NE(written.find("<File>caf\\xE9.txt</File>"), std::string::npos) << written;
    EXPECT_NE(written.find("<File>tab\\x09name</File>"), std::string::npos) << written;
    // The doubled backslash marks the name that holds the characters themselves. The Latin-1 name
    // has a single one, so the two lines can't be confused.
    EXPECT_NE(written.find("<File>caf\\\\xE9.txt</File>"), std::string::npos) << written;
    // The first name keeps its single backslash, as doubling it would write out the same name
    // twice over. The second still holds a raw tab, so it is written out here.
    EXPECT_NE(written.find("<UnstorableNames>\r\n        <File>line\\x0Afeed</File>\r\n        <File>sent\\x09as "
                           "is</File>\r\n      </UnstorableNames>"),
              std::string::npos)
        << written;
    // An unstorable name counts as a failure: the run is marked unsuccessful although its end
    // event says "1".
    EXPECT_NE(written.find("GlobalSuccess=\"0\""), std::string::npos) << written;

    const struct {
        const char* What;
        bool Utf8;
        std::string Cafe;
    } cases[] = {{"Latin-1", false, L1("café.txt")}, {"UTF-8", true, "caf\xc3\xa9.txt"}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.What);
        // No rendering option is set, yet the name left out by the filters is expected below: the
        // report options stored in the document bring the detail lists.
        const std::string text = Render(written, {}, test.Utf8);
        EXPECT_NE(text.find("Traitement de \"/home/ann/r\\xE9sum\\xE9/\"."), std::string::npos) << text;
        // Each file by its path within the root the heading names.
        EXPECT_NE(text.find("\r\n        " + test.Cafe + "\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\n        caf\\xE9.txt\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\n        tab\\x09name\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\n        caf\\\\xE9.txt\r\n"), std::string::npos) << text;
        // Held in Latin-1 through escapes, then converted for the UTF-8 round. The names need no
        // conversion, as their written-out form is plain ASCII.
        const std::string heading =
            "Les fichiers suivants n'ont pu \xeatre sauvegard\xe9s car leur nom contient une tabulation, un retour "
            "chariot ou un saut de ligne, qui ne peuvent \xeatre conserv\xe9s : ";
        // Heading, blank line and both names are matched in one piece, which ties the names to
        // this list and fixes their order.
        EXPECT_NE(text.find((test.Utf8 ? Latin1ToUtf8(heading) : heading) +
                            "\r\n      \r\n        line\\x0Afeed\r\n        sent\\x09as is\r\n"),
                  std::string::npos)
            << text;
    }
}

TEST(RenderBackupReport, ARefusedStartSaysWhy)
{
    TKsReportXmlHeader header;
    header.BackupName = "Docs";
    header.TransactionClass = 1;
    // The text of the refusal comes from the server and is expected in the report word for word,
    // after a French introduction.
    const std::string text = RenderEvents({{SessionStart, -1, kMarch3At1405, ""},
                                           {OperationRefused, -1, kMarch3At1405, "Backup currently in use. (550)"},
                                           {OperationEnd, -1, kMarch3At1405, "0"}},
                                          header);
    EXPECT_NE(text.find(L1("Rapport de restauration pour \"Docs\"")), std::string::npos) << text;
    EXPECT_NE(text.find(L1("Le serveur a refusé l'opération: Backup currently in use. (550)")), std::string::npos)
        << text;
    EXPECT_NE(text.find(L1("Il y a eu des erreurs durant l'exécution de l'opération.")), std::string::npos) << text;

    // A user refused a backup that is not his reads no name of it: the title names its id.
    header.BackupName.clear();
    // With the name empty, the title must fall back on this number. An empty pair of quotes in the
    // title would mean that the fallback was not taken.
    header.BackupID = 42;
    // The type is spelled out for the first entry alone; the other two are bare braces converted
    // to it, so the first entry must keep its type for the loop to compile.
    for (const auto& [kind, title] : {std::pair<uint8_t, std::string>{0, "Rapport de sauvegarde"},
                                      {1, "Rapport de restauration"},
                                      {2, L1("Rapport de réinitialisation")}}) {
        header.TransactionClass = kind;
        const std::string refused = RenderEvents({{SessionStart, -1, kMarch3At1405, ""},
                                                  {OperationRefused, -1, kMarch3At1405,
                                                   "Invalid object - or the object is not owned by you. (568)"},
                                                  {OperationEnd, -1, kMarch3At1405, "0"}},
                                                 header);
        EXPECT_NE(refused.find(title + " pour la sauvegarde d'ID 42"), std::string::npos) << refused;
        EXPECT_EQ(refused.find("pour \"\""), std::string::npos) << refused;
    }
}

// A file whose stored copy failed its hash check is not said to be locked on the client: it
// has a list of its own, an error that points at the storage.
TEST(RenderBackupReport, ADamagedStoredCopyIsNotALockedFile)
{
    TKsReportXmlHeader header;
    header.BackupName = "Docs";
    header.TransactionClass = 1;
    TKsMemoryStream xml;
    // One locked and one damaged file in the same root, so that a mix-up between the two lists
    // shows. Times of -1 keep the start line of the root out of the record checked at the end.
    WriteOperationReportXml(xml,
                            MakeEvents({{RootStart, 4, -1, "/home/u"},
                                        {LockedFile, 4, 1, "open.db"},
                                        {DamagedStoredFile, 4, 1, "damaged.bin"},
                                        {OperationEnd, -1, -1, "0"}}),
                            header);
    const std::string written = xml.AsString();
    EXPECT_NE(written.find("<DamagedStoredFiles>\r\n        <File>damaged.bin</File>"), std::string::npos) << written;
    const std::string text = Render(written);
    const std::string damaged =
        L1Lines({"      Les fichiers suivants n'ont pu être restaurés car leur copie stockée est endommagée (contrôle "
                 "d'intégrité en échec) :",
                 "      ", "        damaged.bin", "      "});
    const std::string locked = L1Lines({"      Les fichiers suivants n'ont pu être accédés car ils étaient vérrouillés "
                                        "ou inaccessibles: ",
                                        "      ", "        open.db", "      "});
    EXPECT_NE(text.find(damaged), std::string::npos) << text;
    EXPECT_NE(text.find(locked), std::string::npos) << text;
    // The first and last places found are the same, so the name occurs exactly once and is not
    // repeated in the list of locked files.
    EXPECT_EQ(text.find("damaged.bin"), text.rfind("damaged.bin")) << "listed once: " << text;
    // The advice about the storage has to come from the damaged file: a locked file does not bring
    // it, as the record of calls in the test of section kinds shows.
    EXPECT_NE(text.find(L1("Il est possible que l'archive contenant vos sauvegardes soit invalide ou endommagée.")),
              std::string::npos)
        << text;

    TRecordingRenderer recorder;
    RenderBackupReport(xml, recorder, {});
    // The damaged files come first, in a section of kind 3, the kind also used for a negative
    // outcome. The locked files keep kind 0, so a renderer can present the two differently.
    EXPECT_NE(recorder.Calls.find("S2 h S3 h [ i ] E S0 h [ i ] E"), std::string::npos) << recorder.Calls;
}

// A restore to another folder names the root as it was backed up once, then where it wrote, and
// every list, whichever side filled it, by the paths within that root.
TEST(RenderBackupReport, ARestoreElsewhereNamesItsFolderOnceAndEveryFileWithinTheRoot)
{
    TKsReportXmlHeader header;
    header.BackupName = "Docs";
    header.TransactionClass = 1;
    TKsMemoryStream xml;
    // The events give file names relative to the root, and the target folder is an event of its
    // own. The writer is not expected to join them.
    WriteOperationReportXml(xml,
                            MakeEvents({{RootStart, 4, -1, "/home/u/docs/"},
                                        {LockedFile, 4, 1, "sub/locked.db"},
                                        {DownloadedFileContent, 4, 1, "sub/a.txt"},
                                        {UndecodableFile, 4, 1, "sub/secret.bin"},
                                        {NotKeptAtDateFile, 4, 1, "old.txt"},
                                        {RestoredTo, 4, 1, "/tmp/elsewhere/"},
                                        {StreamWriteError, 4, 1, "sub/cut.bin"},
                                        {OperationEnd, -1, -1, "0"}}),
                            header);
    const std::string written = xml.AsString();
    EXPECT_NE(written.find("<RestoredTo>\r\n        <Folder>/tmp/elsewhere/</Folder>\r\n      </RestoredTo>"),
              std::string::npos)
        << written;
    TKsReportRenderOptions options;
    // Needed for the successfully restored file, "sub/a.txt", which would otherwise be left out of
    // the text and fail the loop below.
    options.ShowDetailLists = true;
    const std::string text = Render(written, options);
    // The target folder comes directly after the root's heading, before any list of files. No time
    // line stands between them, as the start time is -1.
    EXPECT_NE(text.find(L1Lines({"    Traitement de \"/home/u/docs/\".", "    ",
                                 "      Fichiers restaurés dans : ", "      ", "        /tmp/elsewhere/"})),
              std::string::npos)
        << text;
    for (const char* file : {"sub/locked.db", "sub/a.txt", "sub/secret.bin", "old.txt", "sub/cut.bin"}) {
        SCOPED_TRACE(file);
        // Eight spaces before and a line break after force a match on the whole line, so a name
        // with a folder in front of it would not pass.
        EXPECT_NE(text.find(std::string("\r\n        ") + file + "\r\n"), std::string::npos) << text;
    }
    // Neither the original root nor the target folder may be put in front of a file name; both are
    // named in their own lines.
    EXPECT_EQ(text.find("/home/u/docs/sub"), std::string::npos) << text;
    EXPECT_EQ(text.find("/tmp/elsewhere/sub"), std::string::npos) << text;
}

// The empty files a backup's options left out are no filter's work: a list and a count of their
// own, shown whatever the details, and the filters' list and count keep only what the filters
// left out. The run stays a whole one.
TEST(RenderBackupReport, EmptyFilesLeftOutAreListedApartFromTheFilters)
{
    TKsReportXmlHeader header;
    header.BackupName = "Docs";
    const int64_t t = kMarch3At1405;
    // There is a count event for the filters but none for the empty files. The expected "2" must
    // therefore come from the two file events themselves, whereas the "1" for the filters is
    // passed on from its event.
    const std::vector<TKsReportEvent> events = {
        {RootStart, 4, t, "/home/u/src/"},
        {ExcludedByFilters, 4, t, "link"},
        {EmptyFileLeftOut, 4, t, "pkg/__init__.py"},
        {EmptyFileLeftOut, 4, t, "empty.txt"},
        {CountUploadedContent, 4, t, "3"},
        {CountExcludedByFilters, 4, t, "1"},
        {OperationEnd, -1, t, "1"},
    };
    TKsMemoryStream xml;
    WriteOperationReportXml(xml, MakeEvents(events), header);
    const std::string written = xml.AsString();
    EXPECT_NE(written.find("GlobalSuccess=\"1\""), std::string::npos) << written;
    // The files stay in the order of their events, not in alphabetical order, which holds because
    // events of equal code are inserted one after the other.
    EXPECT_NE(written.find("<ExcludedEmptyFiles>\r\n        <File>pkg/__init__.py</File>\r\n        "
                           "<File>empty.txt</File>\r\n      </ExcludedEmptyFiles>"),
              std::string::npos)
        << written;

    const std::string emptyList =
        L1Lines({"      Les fichiers vides suivants n'ont pas été sauvegardés, la sauvegarde n'incluant pas les "
                 "fichiers vides : ",
                 "      ", "        pkg/__init__.py", "        empty.txt", "      "});
    const std::string filtersList =
        L1Lines({"      Les fichiers suivants ont été exclus par les filtres de sauvegarde: ", "      ", "        link",
                 "      "});
    const struct {
        const char* Name;
        bool Details;
    } cases[] = {{"without the detail lists", false}, {"with the detail lists", true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        TKsReportRenderOptions options;
        options.ShowDetailLists = test.Details;
        const std::string text = Render(written, options);
        // Checked in both rounds, as this list does not depend on the detail option; the list of
        // the filters, checked last, does.
        EXPECT_NE(text.find(emptyList), std::string::npos) << text;
        // Both counters are matched as neighbouring lines, and an empty file added to the count of
        // the filters would turn its 1 into 3.
        EXPECT_NE(text.find(L1Lines({"        Eléments exclus par les filtres de sauvegarde: 1",
                                     "        Fichiers vides non sauvegardés : 2"})),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("empty.txt"), text.rfind("empty.txt")) << "listed once: " << text;
        EXPECT_NE(text.find(L1("L'opération a pu se dérouler jusqu'à son terme.")), std::string::npos) << text;
        // Compares presence with the option, so the round without details fails if the list of the
        // filters appears and the other fails if it is missing.
        EXPECT_EQ(text.find(filtersList) != std::string::npos, test.Details) << text;
    }
}
