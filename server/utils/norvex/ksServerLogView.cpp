/*
 * Turns the raw lines of a server log into list nodes, and nodes back into the text that is saved
 * or shown. ServerLogNodeOfLine is the way in: a line of the failure log is cut into items by
 * SplitItems and read by ParseFailureRecord, and a line that does not parse falls back to plain
 * text with a level. Image, saved lines and pane text are then worked out from the node alone. The
 * functions share no state.
 */
#include "ksServerLogView.h"

#include <cerrno>
#include <cstdlib>

#include "ksClock.h"
#include "ksLogger.h"
#include "ksText.h"

namespace {

bool SameName(const std::string& A, const char* B)
{
    return LowerCase(A) == LowerCase(B);
}

// The value after the first "=" of the first item named Name; false when there is none.
bool ItemValue(const std::vector<std::string>& Items, const char* Name, std::string& Value)
{
    for (const std::string& item : Items) {
        // Only the first "=" divides name from value, so "Text=a=b" gives the value "a=b". An item
        // without one counts as a bare name with an empty value.
        const size_t equals = item.find('=');
        const std::string name = equals == std::string::npos ? item : item.substr(0, equals);
        if (SameName(name, Name)) {
            Value = equals == std::string::npos ? "" : item.substr(equals + 1);
            return true;
        }
    }
    return false;
}

// A decimal 64-bit integer, 0 for anything else.
int64_t IntegerOrZero(const std::string& Text)
{
    if (Text.empty()) {
        return 0;
    }
    char* end = nullptr;
    // strtoll reports an overflow only through errno and does not reset it on success, so an older
    // error would otherwise turn a good number into 0. The test of *end refuses trailing
    // characters: "12x" gives 0, not 12.
    errno = 0;
    const long long value = std::strtoll(Text.c_str(), &end, 10);
    return end != nullptr && *end == '\0' && errno == 0 ? value : 0;
}

} // namespace

std::vector<std::string> SplitItems(const std::string& Text, char Separator)
{
    std::vector<std::string> items;
    size_t i = 0;
    const size_t size = Text.size();
    while (i < size) {
        while (i < size && (Text[i] == ' ' || Text[i] == '\r' || Text[i] == '\n')) {
            ++i;
        }
        const size_t start = i;
        char quote = 0;
        while (i < size) {
            const char c = Text[i];
            // Inside a quote only the same quote character matters, so separators and line ends
            // pass as text. With '|', a|'b|c'| gives the two items a and 'b|c'. A quote that is
            // never closed runs to the end of Text and takes the rest into one item.
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                }
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == Separator || c == '\r' || c == '\n') {
                break;
            }
            ++i;
        }
        // Two separators in a row leave i at start and add nothing; the step over the separator
        // below still moves i on, so the loop ends.
        if (i > start) {
            items.push_back(Text.substr(start, i - start));
        }
        if (i < size) {
            ++i; // the separator or line end
        }
    }
    return items;
}

bool ParseFailureRecord(const std::string& Line, std::string& Text, std::string& StackTrace, std::string& DateText)
{
    const std::vector<std::string> items = SplitItems(Line, '|');
    if (items.size() < 2) {
        return false;
    }
    std::string value;
    if (ItemValue(items, "DateTime", value) && !value.empty()) {
        // A date that is present but not a number goes on as 0 seconds; only a missing or empty
        // one gives the text below.
        DateText = FormatDateTimeDefault(LocalSecondsToDateTime(IntegerOrZero(value)));
    } else {
        DateText = "(non disponible)";
    }
    // ItemValue leaves value alone when it finds no such item, so without this the date would pass
    // for the text. The same holds for the trace below.
    value.clear();
    ItemValue(items, "Text", value);
    Text = value.empty() ? "(Pas de description)" : value;
    value.clear();
    ItemValue(items, "StackTrace", value);
    StackTrace.clear();
    // The second split works on the value alone, with commas: "l1,l2," becomes "l1\r\nl2\r\n". A
    // comma inside quotes does not divide.
    for (const std::string& part : SplitItems(value, ',')) {
        StackTrace += part + "\r\n";
    }
    return true;
}

TServerLogNode ServerLogNodeOfLine(uint8_t LogID, const std::string& Line)
{
    TServerLogNode node;
    std::string text, stackTrace, date;
    // The log is tested first, so a line of another log that happens to look like a record is
    // never taken apart.
    if (LogID == kFailureLog && ParseFailureRecord(Line, text, stackTrace, date)) {
        node.Text = "[" + date + "] " + text;
        node.StackTrace = stackTrace;
        node.Failure = true;
    } else {
        node.Text = Line;
        node.Level = LogLineLevel(Line);
    }
    return node;
}

int ServerLogNodeImage(const TServerLogNode& Node)
{
    // Failure is tested ahead of the levels because a failure node keeps the level -1, which would
    // otherwise give it no picture.
    if (Node.Failure || Node.Level == kLogCritical) {
        return kLogImageError;
    }
    if (Node.Level == kLogWarning) {
        return kLogImageWarning;
    }
    return Node.Level == kLogInformation ? kLogImageInformation : -1;
}

std::vector<std::string> ServerLogSaveLines(const std::vector<TServerLogNode>& Nodes)
{
    std::vector<std::string> lines;
    lines.reserve(Nodes.size());
    for (const TServerLogNode& node : Nodes) {
        if (!node.StackTrace.empty()) {
            lines.push_back(std::string(49, '*'));
        }
        lines.push_back(node.Text);
        if (!node.StackTrace.empty()) {
            lines.push_back("**** Stack trace :");
            // The trace keeps its own line ends; the last one closes it.
            std::string trace = node.StackTrace;
            // A trace "l1\r\nl2\r\n" is stored as the single entry "l1\r\nl2", so the entry ends
            // without a line end like the others.
            if (trace.size() >= 2 && trace.compare(trace.size() - 2, 2, "\r\n") == 0) {
                trace.resize(trace.size() - 2);
            }
            lines.push_back(trace);
        }
    }
    return lines;
}

std::string StackTracePaneText(const TServerLogNode& Node)
{
    return "Pile d'appel:\r\n" + Node.StackTrace;
}
