#pragma once
// The French text of an operation report: RenderBackupReport walks the report XML and
// drives an output object; TKsTextReportRenderer writes plain single-byte text (the body of
// the report mails, and what the console shows).

#include <optional>
#include <string>

#include "ksClock.h"
#include "ksRunVerdict.h"
#include "ksStreams.h"

// An output of the walk. Section kinds: 0 detail lists, 1 information, 2 one root, 3 an
// error, 4 the summary of a root. IsHeading marks the first line of a section, IsListItem
// the lines between BeginList and EndList.
class TKsReportRenderer {
public:
    virtual ~TKsReportRenderer() = default;
    virtual void BeginSection(int SectionKind) = 0;
    virtual void EndSection() = 0;
    virtual void WriteFooter(const std::string& Producer, TDateTime Date) = 0;
    virtual void WriteTitle(const std::string& Text) = 0;
    virtual void WriteLine(const std::string& Text, bool IsHeading = false, bool IsListItem = false) = 0;
    virtual void BeginList() = 0;
    virtual void EndList() = 0;
};

// Plain text into Stream (not owned): every line ends with CR LF and is indented by two
// blanks per level; the level starts at 1. Kinds and flags are ignored. The text is
// ISO-8859-1, a character of a name beyond U+00FF written "?"; or, with Utf8, UTF-8 whole
// (what a mail that declares UTF-8 carries).
class TKsTextReportRenderer : public TKsReportRenderer {
public:
    explicit TKsTextReportRenderer(TKsStream& Stream, bool Utf8 = false) : FStream(Stream), FUtf8(Utf8) {}

    void BeginSection(int SectionKind) override;
    void EndSection() override;
    void WriteFooter(const std::string& Producer, TDateTime Date) override;
    void WriteTitle(const std::string& Text) override;
    void WriteLine(const std::string& Text, bool IsHeading = false, bool IsListItem = false) override;
    void BeginList() override;
    void EndList() override;

    int Level() const { return FLevel; }

private:
    void Put(const std::string& Text);

    TKsStream& FStream;
    bool FUtf8 = false;
    int FLevel = 1;
};

// Two blanks per level (none for 0 or less).
std::string MakeIndent(int Level);

// "dddd d mmmm yyyy, hh:nn " with French day and month names in lower case (ISO-8859-1),
// the day without leading zero, 24-hour clock, and the trailing blank.
std::string FormatReportDateTime(TDateTime Value);
// "hh:nn".
std::string FormatReportTime(TDateTime Value);

struct TKsReportRenderOptions {
    // Show the lists of excluded, updated, deleted and restored files whatever the
    // backup's report options say.
    bool ShowDetailLists = false;
    // When set, the text opens with a line that says which of the three verdicts the run had
    // (the mail's first line): "Il y a eu des erreurs" alone tells a run that kept nothing from
    // one that missed a file.
    std::optional<TKsRunVerdict> Verdict;
};

// Renders the report XML held by XmlStream (read from its start, whatever its position;
// the encoding comes from the document's declaration). A document without BackupReport
// renders nothing. A document that cannot be parsed, or a date, class or Success attribute
// that is not a number, raises (EKsLocalException or EConvertError).
void RenderBackupReport(TKsStream& XmlStream, TKsReportRenderer& Renderer, const TKsReportRenderOptions& Options);
