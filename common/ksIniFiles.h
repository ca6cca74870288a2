#pragma once
// Ini files as the server's configuration has always been read and written on Windows:
// - a line "[Name]" opens a section; "Key=Value" lines follow; a line whose first non-blank
//   character is ";" is a comment; other lines and lines before the first section are kept
//   but carry nothing;
// - section names and keys match without regard to case; the first section of a name and
//   the first key of a name in it win, later ones are ignored;
// - a value is the text after the first "=", trimmed; one pair of double quotes around it is
//   dropped when the value both starts and ends with one and is at least two characters
//   long; there are no comments after a value ("ab ;cd" is the value "ab ;cd");
// - a present but empty value is the empty text, not the default;
// - integers are decimal, "0x" or "$" hexadecimal; a Boolean is an integer, 0 false and any
//   other number true; a text that is not a number gives the default.
// Writing keeps the order of sections, keys and other lines, changes a key in place, adds a
// new key at the end of its section and a new section at the end of the file, and saves
// with CR LF line ends.
//
// Not thread-safe: one object per reader or writer.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ksClock.h"

class TKsIniFile {
public:
    TKsIniFile() = default;

    // Replaces the content by the lines of Text (line ends CR LF, LF or CR).
    void SetText(std::string_view Text);
    // The whole file as it would be saved.
    std::string Text() const;

    // False when the file does not exist or cannot be read; the content is then empty.
    bool LoadFromFile(const std::string& FileName);
    // Replaces FileName as a whole (a new file in the same folder renamed over it), created
    // with Mode and with the owner and group of the file it replaces (when the writer may
    // give them); EKsException naming the file and the system's reason on failure.
    void SaveToFile(const std::string& FileName, unsigned Mode) const;

    bool SectionExists(std::string_view Section) const;
    bool ValueExists(std::string_view Section, std::string_view Key) const;

    std::string ReadString(std::string_view Section, std::string_view Key, const std::string& Default) const;
    int32_t ReadInteger(std::string_view Section, std::string_view Key, int32_t Default) const;
    bool ReadBool(std::string_view Section, std::string_view Key, bool Default) const;
    // Every Key=Value line of the first section of that name, in file order, keys as written:
    // unlike the readers above, a later key of the same name is not hidden (lists of paths
    // keep two names that differ in case). Empty when the section does not exist.
    std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view Section) const;
    // "yyyy-mm-dd[ hh:nn[:ss]]" or "dd/mm/yyyy[ hh:nn[:ss]]"; anything else gives Default.
    TDateTime ReadDateTime(std::string_view Section, std::string_view Key, TDateTime Default) const;

    // Section and key names must be non-empty and hold no line break; a key no "=" and a
    // section no "]"; values no line break. EKsException otherwise, and nothing changes.
    void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
    void WriteInteger(std::string_view Section, std::string_view Key, int32_t Value);
    // Written as 1 or 0.
    void WriteBool(std::string_view Section, std::string_view Key, bool Value);
    // Written as "yyyy-mm-dd hh:nn:ss".
    void WriteDateTime(std::string_view Section, std::string_view Key, TDateTime Value);

private:
    struct TLine {
        std::string Raw; // the line as read, or as it will be written
        std::string Key; // empty for anything but a Key=Value line
        std::string Value;
    };
    struct TSection {
        std::string Name;
        std::string Header; // the "[Name]" line as read
        std::vector<TLine> Lines;
    };

    const TSection* FindSection(std::string_view Name) const;
    const TLine* FindKey(std::string_view Section, std::string_view Key) const;

    std::vector<TLine> FPreamble; // lines before the first section
    std::vector<TSection> FSections;
};

// Parses a date-time the way ReadDateTime does; false on anything else.
bool TryParseIniDateTime(std::string_view Text, TDateTime& Value);
