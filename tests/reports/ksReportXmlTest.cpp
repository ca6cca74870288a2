/*
 * Checks the XML operation report from its text helpers up to the whole document, and the one-line
 * reason given for a failed run. The report tests share one path: MakeEvents puts a list of events
 * into a code-ordered collection, WriteXml has it written to a memory stream, and the text is
 * compared, searched or handed to pugixml. Expected texts hold literal blanks and CR LF, so a
 * change of indentation, element order or line ends shows up as a failure. The last test replaces
 * the memory stream with one that stops accepting bytes.
 */
#include "ksReportXml.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "ksReportEvents.h"

using namespace KsReportCode;

namespace {

// Events in code order as the report manager keeps them (one code's events in the order
// given here).
TKsReportEvents MakeEvents(const std::vector<TKsReportEvent>& Items)
{
    TKsReportEvents events;
    for (const TKsReportEvent& item : Items) {
        // FindCode sets index through its parameter; its return value is not needed, as the loop
        // below works whether the code is already there or not.
        int index = 0;
        events.FindCode(item.Code, index);
        // The comparison is <= and not <, so a new event goes behind those of its own code. With <
        // it could land before an equal one, and lists such as a.txt, b.txt in the full report
        // would come out reversed.
        while (index < events.Count() && events.GetEvent(index).Code <= item.Code) {
            ++index;
        }
        events.Insert(index, item);
    }
    return events;
}

std::string WriteXml(const TKsReportEvents& Events, const TKsReportXmlHeader& Header)
{
    TKsMemoryStream stream;
    WriteOperationReportXml(stream, Events, Header);
    return stream.AsString();
}

// Lines joined with CR LF, each ended by one.
std::string Lines(std::initializer_list<const char*> Items)
{
    std::string text;
    for (const char* item : Items) {
        text += item;
        text += "\r\n";
    }
    return text;
}

} // namespace

TEST(ReportXmlHelpers, LinesAndLevels)
{
    int level = 1;
    // The level is passed by reference. The tag is indented by two blanks per level, here 1 x 2,
    // and the level then goes up by one so that whatever follows sits deeper.
    EXPECT_EQ(XmlOpenTag("A", {MakeReportProp("x", "1"), MakeReportIntProp("y", -2)}, true, level),
              "  <A x=\"1\" y=\"-2\">\r\n");
    EXPECT_EQ(level, 2);
    // The level rises even when no line end is asked for: the flag governs the CR LF only.
    EXPECT_EQ(XmlOpenTag("B", {}, false, level), "    <B>");
    EXPECT_EQ(level, 3);
    // A property with a name but no value writes nothing except its separating blank, hence the
    // two blanks before z.
    EXPECT_EQ(XmlOpenTag("C", {{"only"}, MakeReportBoolProp("z", true)}, true, level), "      <C  z=\"1\">\r\n");
    // Closing lowers the level before indenting: C was opened at 3 and left 4 behind, so the close
    // goes back to 3 and gets the same six blanks as its opening tag.
    EXPECT_EQ(XmlCloseTag("C", level, true), "      </C>\r\n");
    EXPECT_EQ(level, 3);
    EXPECT_EQ(XmlElement("E", "a<b", 0, true), "<E>a&lt;b</E>\r\n");
    EXPECT_EQ(XmlTag("?x ?", 2, false), "    <?x ?>");
    // A negative level gives no indentation instead of a huge repeat count.
    EXPECT_EQ(XmlIndent(-1), "");
    EXPECT_EQ(MakeReportInt64Prop("n", INT64_MIN)[1], "-9223372036854775808");
}

TEST(ReportXmlHelpers, TextIsTrue)
{
    // The text is read as a number that must equal 1, not merely differ from zero: "2" is false,
    // while a leading blank or the $ form of 1 is accepted. Empty or unreadable text counts as
    // false.
    const struct {
        const char* Text;
        bool Expected;
    } cases[] = {{"1", true}, {" 1", true}, {"0", false}, {"2", false}, {"", false}, {"x", false}, {"$1", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(ReportTextIsTrue(c.Text), c.Expected) << c.Text;
    }
}

TEST(ReportXmlHelpers, EscapeOnceAndControlBytes)
{
    EXPECT_EQ(XmlEscape("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;");
    // Text that already looks like an entity is escaped again. A reader undoes one level only, so
    // leaving it alone would hand back "&" where the name really held "&amp;".
    EXPECT_EQ(XmlEscape("&amp;"), "&amp;amp;");
    // TAB, LF and CR become character references, the other control bytes below 0x20 become "?",
    // and 0x7F and 0xE9 pass unchanged. The zero byte is added as a char because inside the
    // literal it would end the string early.
    EXPECT_EQ(XmlEscape(std::string("t\tl\nr\rz\x01y\x1f") + '\0' + "\x7f\xe9"),
              std::string("t&#9;l&#10;r&#13;z?y??\x7f\xe9"));
}

TEST(ReportXml, ParserGetsTheTextBack)
{
    // E9 is a single ISO-8859-1 byte here. XmlEscape leaves it as it is, so this test also covers
    // the conversion to UTF-8 that the report needs.
    const std::string odd = "C:\\a<b>&\"q\" 'x' \xe9t\xe9";
    TKsReportXmlHeader header;
    header.BackupName = odd;
    const TKsReportEvents events = MakeEvents({{UserName, -1, 5, odd}});
    const std::string xml = WriteXml(events, header);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
    const pugi::xml_node report = doc.child("BackupReport");
    // The parser hands back UTF-8; é is C3 A9 there.
    const std::string utf8 = "C:\\a<b>&\"q\" 'x' \xc3\xa9t\xc3\xa9";
    EXPECT_EQ(std::string(report.attribute("BackupName").value()), utf8);
    EXPECT_EQ(std::string(report.child("ClientConfig").child("UserName").text().get()), utf8);
}

// A TAB, a line feed or a carriage return in a name comes back as it was, in an attribute as in
// a text, where a reader makes a blank of each of them written raw.
TEST(ReportXml, ParserGetsTabsAndLineEndsBack)
{
    // The CR LF pair stands beside the lone characters because a reader folds a raw pair into a
    // single line end, which would lose a character.
    const std::string odd = "a\tb\nc\rd\r\ne";
    TKsReportXmlHeader header;
    header.BackupName = odd;
    const std::string xml = WriteXml(MakeEvents({{UserName, -1, 5, odd}}), header);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
    const pugi::xml_node report = doc.child("BackupReport");
    EXPECT_EQ(std::string(report.attribute("BackupName").value()), odd);
    EXPECT_EQ(std::string(report.child("ClientConfig").child("UserName").text().get()), odd);
}

TEST(ReportXml, FullBackupReportByteForByte)
{
    TKsReportXmlHeader header;
    header.BackupID = 42;
    header.BackupName = "Docs & Co";
    // Must be printed unsigned, as 4294967294; through a signed 32-bit value it would read -2.
    header.ReportOptions = 0xFFFFFFFE;
    header.TransactionClass = 0;
    // The hard quota error comes from the header, with no event behind it, yet it appears among
    // the first level errors.
    header.HardQuotaExceeded = true;
    // Root 9 has a locked file but no RootStart, which gives the Root element with dates -1 and an
    // empty path. Events with root -1 belong to the operation as a whole.
    const TKsReportEvents events = MakeEvents({
        {SessionStart, -1, 1000, ""},
        {TransactionStart, -1, 1001, ""},
        {UserName, -1, 1002, "jean"},
        {ComputerName, -1, 1002, "PC1"},
        {KernelVersion, -1, 1002, "3.1"},
        {PreProgram, -1, 1003, "backup.cmd /q"},
        {PreProgramsFailed, -1, 1003, ""},
        {RootNotFound, -1, 1004, "D:\\gone"},
        {OpenStorageError, -1, 1004, "3"},
        {CloseStorageError, -1, 1004, ""},
        {VssDriveNotInSnapshot, -1, 1004, "E:"},
        {RootStart, 7, 1010, "C:\\Data"},
        {UpdatedFileContent, 7, 1011, "a.txt"},
        {UpdatedFileContent, 7, 1012, "b.txt"},
        {CountUploadedContent, 7, 1019, "2"},
        {RootEnd, 7, 1020, ""},
        {LockedFile, 9, 1021, "C:\\Other\\x.db"},
        {OperationEnd, -1, 1030, "1"},
    });
    // Summary figures come from count events, not from the files listed: CountUploadedContent
    // gives 2 for root 7, while root 9 keeps ErrorsFile 0 beside its locked file.
    // CloseStorageError has no text and is written as 1, whereas OpenStorageError shows its own 3.
    // GlobalSuccess is 0 although OperationEnd says "1", because errors were recorded.
    const std::string expected = Lines({
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line of the report, split to fit
        "<BackupReport BackupID=\"42\" BackupName=\"Docs &amp; Co\" StartDate=\"1000\" EndDate=\"1030\" "
        "TransactionClass=\"0\" ClientReportOptions=\"4294967294\" GlobalSuccess=\"0\">",
        "  <ClientConfig>",
        "    <UserName>jean</UserName>",
        "    <ComputerName>PC1</ComputerName>",
        "    <KerVer>3.1</KerVer>",
        "  </ClientConfig>",
        "  <FirstLevelErrors>",
        "    <HardQuotasExceeded>1</HardQuotasExceeded>",
        "    <OpenStorageError>3</OpenStorageError>",
        "    <CloseStorageError>1</CloseStorageError>",
        "    <RootsNotFound>",
        "      <RootNotFound>D:\\gone</RootNotFound>",
        "    </RootsNotFound>",
        "    <VSSDriveNotInSnapshot>",
        "      <Drive>E:</Drive>",
        "    </VSSDriveNotInSnapshot>",
        "  </FirstLevelErrors>",
        "  <BackupPrograms>",
        "    <PrePrograms Success=\"0\">",
        "      <Program>backup.cmd /q</Program>",
        "    </PrePrograms>",
        "  </BackupPrograms>",
        "  <Roots>",
        "    <Root StartDate=\"-1\" EndDate=\"-1\" Path=\"\">",
        "      <Summary>",
        "        <ExcludedFromSnapSet>0</ExcludedFromSnapSet>",
        "        <ExcludedByFilters>0</ExcludedByFilters>",
        "        <LocalDeleted>0</LocalDeleted>",
        "        <ServerDeleted>0</ServerDeleted>",
        "        <DownloadedContent>0</DownloadedContent>",
        "        <LocalUpdated>0</LocalUpdated>",
        "        <UploadedContent>0</UploadedContent>",
        "        <UploadedMetadata>0</UploadedMetadata>",
        "        <ErrorsFile>0</ErrorsFile>",
        "      </Summary>",
        "      <LockedFiles>",
        "        <File>C:\\Other\\x.db</File>",
        "      </LockedFiles>",
        "    </Root>",
        "    <Root StartDate=\"1010\" EndDate=\"1020\" Path=\"C:\\Data\">",
        "      <Summary>",
        "        <ExcludedFromSnapSet>0</ExcludedFromSnapSet>",
        "        <ExcludedByFilters>0</ExcludedByFilters>",
        "        <LocalDeleted>0</LocalDeleted>",
        "        <ServerDeleted>0</ServerDeleted>",
        "        <DownloadedContent>0</DownloadedContent>",
        "        <LocalUpdated>0</LocalUpdated>",
        "        <UploadedContent>2</UploadedContent>",
        "        <UploadedMetadata>0</UploadedMetadata>",
        "        <ErrorsFile>0</ErrorsFile>",
        "      </Summary>",
        "      <UpdatedFilesContent>",
        "        <File>a.txt</File>",
        "        <File>b.txt</File>",
        "      </UpdatedFilesContent>",
        "    </Root>",
        "  </Roots>",
        "</BackupReport>",
    });
    EXPECT_EQ(WriteXml(events, header), expected);
}

TEST(ReportXml, EmptyReportAndClasses)
{
    // No event 203: EndDate -1 and failure; class 2 and 3 have no Roots even with root
    // events; an unknown class is written as a backup.
    const struct {
        uint8_t StoredClass;
        const char* ClassText;
        bool HasRoots;
    } cases[] = {{0, "0", true}, {1, "1", true}, {2, "2", false}, {3, "3", false}, {9, "0", true}};
    for (const auto& c : cases) {
        TKsReportXmlHeader header;
        header.BackupID = -1;
        header.TransactionClass = c.StoredClass;
        // Each case carries a root event, so a missing Roots element can only be due to the class.
        const std::string xml = WriteXml(MakeEvents({{RootStart, 3, 5, "/r"}}), header);
        EXPECT_NE(xml.find(std::string("<BackupReport BackupID=\"-1\" BackupName=\"\" StartDate=\"-1\" EndDate=\"-1\" "
                                       "TransactionClass=\"") +
                           c.ClassText + "\" ClientReportOptions=\"0\" GlobalSuccess=\"0\">\r\n"),
                  std::string::npos)
            << xml;
        // Both sections are written even when they have nothing to hold.
        EXPECT_NE(
            xml.find("  <ClientConfig>\r\n  </ClientConfig>\r\n  <FirstLevelErrors>\r\n  </FirstLevelErrors>\r\n"),
            std::string::npos);
        // The class is cast to int because a uint8_t would be printed as a character.
        EXPECT_EQ(xml.find("<Roots>") != std::string::npos, c.HasRoots) << int(c.StoredClass);
    }
}

TEST(ReportXml, GlobalSuccess)
{
    // Success needs both an OperationEnd whose text reads as 1 and no event that counts as a
    // failure. The failure cases keep "1" and add such an event, so that event alone must turn the
    // result.
    const struct {
        std::vector<TKsReportEvent> Events;
        const char* Expected;
    } cases[] = {
        {{{OperationEnd, -1, 1, "1"}}, "1"},
        {{{OperationEnd, -1, 1, "0"}}, "0"},
        {{{OperationEnd, -1, 1, "yes"}}, "0"},
        {{{OperationEnd, -1, 1, "1"}, {ErroneousErasedFile, -1, 1, "C:\\x"}}, "0"},
        {{{OperationEnd, -1, 1, "1"}, {RootNotFound, -1, 1, "x"}}, "0"},
        {{{OperationEnd, -1, 1, "1"}, {OperationCanceledByUser, -1, 1, ""}}, "0"},
        {{{OperationEnd, -1, 1, "1"}, {StreamWriteError, 4, 1, "f"}}, "0"},
        {{{OperationEnd, -1, 1, "1"}, {DamagedStoredFile, 4, 1, "/home/u/f"}}, "0"},
        {{{OperationEnd, -1, 1, "1"}, {StorageClearError, -1, 1, ""}}, "1"},
        // A file the client could not back up fails the run's GlobalSuccess as the history
        // counts it among the run's errors; one left out by the walk (14) does not.
        {{{OperationEnd, -1, 1, "1"}, {LockedFile, 2, 1, "l"}}, "0"},
        {{{OperationEnd, -1, 1, "1"}, {ExcludedByFilters, 2, 1, "link"}, {RootStart, 2, 1, "/r/"}}, "1"},
        // One root missing beside one that ran.
        {{{OperationEnd, -1, 1, "1"}, {RootNotFound, -1, 1, "/gone/"}, {RootStart, 2, 1, "/r/"}}, "0"},
        // A name that cannot travel is a failed file, not one left out.
        {{{OperationEnd, -1, 1, "1"}, {UnstorableNameFile, 2, 1, "a\\x09b"}, {RootStart, 2, 1, "/r/"}}, "0"},
    };
    for (const auto& c : cases) {
        const std::string xml = WriteXml(MakeEvents(c.Events), {});
        EXPECT_NE(xml.find(std::string("GlobalSuccess=\"") + c.Expected + "\""), std::string::npos) << xml;
    }
}

// The reason the server's log gives for a failed run: what failed, and for copies that could
// not be decoded, that the pass phrase may be wrong.
TEST(ReportXml, FailureReason)
{
    // A refusal is reported with its own text. Otherwise failed files are counted over all their
    // codes, as in 2 undecodable + 1 locked = 3, and with none of either the run is said not to
    // have reached its end.
    const struct {
        std::vector<TKsReportEvent> Events;
        std::string Expected;
    } cases[] = {
        {{{OperationEnd, -1, 1, "0"}, {OperationRefused, -1, 1, "Backup currently in use. (550)"}},
         "refused: Backup currently in use. (550)"},
        {{{OperationEnd, -1, 1, "0"}, {LockedFile, 2, 1, "a"}, {UnstorableNameFile, 2, 1, "b\\x0Ac"}},
         "files failed: 2"},
        {{{OperationEnd, -1, 1, "0"}, {UndecodableFile, 2, 1, "a"}, {UndecodableFile, 2, 1, "b"}, {LockedFile, 2, 1, "c"}},
         "files failed: 3, of which 2 could not be decoded from their stored copies (the pass phrase may be wrong)"},
        {{{OperationEnd, -1, 1, "0"}}, "it did not reach its end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReportFailureReason(MakeEvents(c.Events)), c.Expected);
    }
}

TEST(ReportXml, StreamErrorPropagates)
{
    class TFailingStream : public TKsMemoryStream {
    public:
        int64_t Write(const void* Buffer, int64_t Count) override
        {
            // The first three writes go through and later ones report 0 bytes taken. The report
            // must therefore need more than three writes for this test to meet the failure.
            return ++FWrites > 3 ? 0 : TKsMemoryStream::Write(Buffer, Count);
        }

    private:
        int FWrites = 0;
    } stream;
    // Write itself throws nothing, so the error has to be raised from its short count and must
    // leave the report writer uncaught; a truncated report would otherwise pass for a complete
    // one.
    EXPECT_THROW(WriteOperationReportXml(stream, MakeEvents({{RootStart, 1, 1, "/"}}), {}), EStreamError);
}
