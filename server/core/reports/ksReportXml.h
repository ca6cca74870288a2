#pragma once
// The operation report as an XML document, written line by line by our own code (no
// document object): each tag or element on its own line, two blanks of indentation per
// level, CR LF after every line, text in UTF-8 as the declaration says (see TextToUtf8).
// Only the reader (the text rendering) parses it.

#include <cstdint>
#include <string>
#include <vector>

#include "ksReportEvents.h"
#include "ksRunVerdict.h"
#include "ksStreams.h"

// One attribute: {name, value}. A pair with fewer than two strings writes nothing.
using TKsPropVal = std::vector<std::string>;
using TKsPropVals = std::vector<TKsPropVal>;
using TKsRootsList = std::vector<int64_t>;

// Two blanks per level (none for 0 or less).
std::string XmlIndent(int Level);
// "&", "<", ">", '"' and "'" become entities, each character exactly once; TAB, LF and CR
// become character references, which a reader gives back as they were in an attribute and a
// text alike; any other control byte becomes "?", so that no text of a client can make the
// report unreadable.
std::string XmlEscape(const std::string& Text);
// Indentation, "<" Text ">", CR LF when NewLine; the level is unchanged.
std::string XmlTag(const std::string& Text, int Level, bool NewLine);
// Indentation, "<" Name, then ` name="escaped value"` for each pair, ">", CR LF when
// NewLine; then Level + 1.
std::string XmlOpenTag(const std::string& Name, const TKsPropVals& Attributes, bool NewLine, int& Level);
// Level - 1 first; then indentation, "</" Name ">", CR LF when NewLine.
std::string XmlCloseTag(const std::string& Name, int& Level, bool NewLine);
// Indentation, "<Name>escaped value</Name>", CR LF when NewLine.
std::string XmlElement(const std::string& Name, const std::string& Value, int Level, bool NewLine);

TKsPropVal MakeReportProp(const std::string& Name, const std::string& Value);
TKsPropVal MakeReportIntProp(const std::string& Name, int32_t Value);
TKsPropVal MakeReportInt64Prop(const std::string& Name, int64_t Value);
TKsPropVal MakeReportBoolProp(const std::string& Name, bool Value);
// "1" or "0".
std::string ReportBoolText(bool Value);
// True when Text read as an integer (0 when it is not a number) equals 1.
bool ReportTextIsTrue(const std::string& Text);

// What the report document says besides its events: taken from the report manager.
struct TKsReportXmlHeader {
    int64_t BackupID = 0;
    std::string BackupName;       // up to 64 characters
    uint32_t ReportOptions = 0;   // the backup's report option word
    uint8_t TransactionClass = 0; // 0 backup, 1 restore, 2 reinitialise, 3 delete
    bool HardQuotaExceeded = false;
    bool SoftQuotaExceeded = false;
};

// What the events of an operation say of it, for the rule every record of a run shares
// (KsRunVerdict): ended when its end event says it succeeded and no cancel was told; the roots
// it selected, those the client found missing, and its failed files (told by the client or
// found by the server).
TKsRunFacts ReportRunFacts(const TKsReportEvents& Events);
// Why the events say the operation failed, in a few words for the server's log: the refusal, the
// interruption or the kernel's reason when there is one; a cancel; the missing roots when no
// root was there; the count of files that failed; else that it did not reach its end.
std::string ReportFailureReason(const TKsReportEvents& Events);

// Writes the whole document of the events to Stream (from its current position). Stream
// errors propagate; the Roots close tag is written even when a root fails.
void WriteOperationReportXml(TKsStream& Stream, const TKsReportEvents& Events, const TKsReportXmlHeader& Header);
