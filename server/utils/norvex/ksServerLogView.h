#pragma once
// What the server logs page shows, decided apart from the widgets: the records of the
// system-failure log taken apart into date, text and stack trace, the list's node record, and
// the lines a saved log holds. Plain functions; any thread.

#include <cstdint>
#include <string>
#include <vector>

// The logs, by the id the server knows them by (the index of the page's list).
inline constexpr uint8_t kFailureLog = 0;
inline constexpr uint8_t kStartLog = 1;
inline constexpr uint8_t kRunLog = 2;

// One line of the list: the line as shown, the stack trace of a failure record (else ""),
// whether the line is a record of the system-failure log, and the level its line names
// (kLogDetail to kLogCritical of ksLogger.h; -1 when it names none, as lines of older files).
struct TServerLogNode {
    std::string Text;
    std::string StackTrace;
    bool Failure = false;
    int Level = -1;

    bool operator==(const TServerLogNode&) const = default;
};

// The items of Text: blanks, CR and LF skipped at the start of each item; an item ends at
// Separator, CR, LF or the end; a single or double quote opens a stretch, closed by the same
// quote, in which neither ends it (the quotes stay); empty items dropped. So a record whose
// text holds one apostrophe gives fewer items.
std::vector<std::string> SplitItems(const std::string& Text, char Separator);

// A failure record "Text=...|StackTrace=l1,l2,|DateTime=<local seconds>|", its items in any
// order, names in any case; false (nothing set) for fewer than two items. DateText: the date
// in the default date and time form (no time at exactly midnight), "(non disponible)"
// without a date; Text "(Pas de description)" when empty or missing; StackTrace the trace's
// parts, each followed by CR LF.
bool ParseFailureRecord(const std::string& Line, std::string& Text, std::string& StackTrace, std::string& DateText);

// The node of one line of log LogID: a parsed failure record shows "[<date>] <text>" and
// keeps its stack trace; any other line shows as it is, with the level it names.
TServerLogNode ServerLogNodeOfLine(uint8_t LogID, const std::string& Line);

// The pictures of the lines, by index.
inline constexpr int kLogImageError = 0;
inline constexpr int kLogImageWarning = 1;
inline constexpr int kLogImageInformation = 2;

// The picture of a line: the error sign for a system failure and a critical line, the warning
// sign for a warning, the information sign for an information; none (-1) for a detail line and
// a line that names no level.
int ServerLogNodeImage(const TServerLogNode& Node);

// The lines of a saved log: each node's text, a node with a stack trace between a line of 49
// asterisks before it and "**** Stack trace :" with the trace after it.
std::vector<std::string> ServerLogSaveLines(const std::vector<TServerLogNode>& Nodes);

// "Pile d'appel:" CR LF and the node's stack trace: what the pane shows for a selected line.
std::string StackTracePaneText(const TServerLogNode& Node);
