/*
 * Holds an ini file in memory as lines, each with its raw text and, where it has one, its parsed
 * key and value. SetText does the parsing, the readers look lines up through FindSection and
 * FindKey, and the typed writers all end in WriteString, which must change raw text and value
 * together. Because Text joins the raw lines, comments, blank lines and order survive a load and
 * save. Changes stay in memory until SaveToFile puts a complete new file in place of the old one.
 */
#include "ksIniFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ksExceptions.h"
#include "ksFileIdentity.h"
#include "ksText.h"

namespace {

// Control characters count as blank too. Without the cast, a byte such as 0xC3 would be negative
// where char is signed and would pass for a blank.
bool IsBlank(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

bool HasLineBreak(std::string_view Text)
{
    // Either character alone counts, because SetText ends a line at either one.
    return Text.find_first_of("\r\n") != std::string_view::npos;
}

bool IsQuoted(std::string_view Value)
{
    // The length test keeps a lone quote from serving as both opening and closing quote; two
    // quotes with nothing between are a quoted empty value.
    return Value.size() >= 2 && Value.front() == '"' && Value.back() == '"';
}

// The value as the reader will give it back: quoted when trimming or dropping quotes on the
// way in would change it.
std::string EncodeValue(std::string_view Value)
{
    // Testing for empty comes first because front and back need a character. A value already in
    // quotes gets a second pair: "a" is written as ""a"", and the reader removes just the outer
    // one.
    if (!Value.empty() && (IsBlank(Value.front()) || IsBlank(Value.back()) || IsQuoted(Value))) {
        return "\"" + std::string(Value) + "\"";
    }
    return std::string(Value);
}

// Reads 1 to MaxDigits decimal digits at Pos.
bool ReadNumber(std::string_view Text, size_t& Pos, size_t MaxDigits, int& Value)
{
    // On failure Pos has not moved. Digits beyond MaxDigits are left for the caller's next check:
    // "123" read with 2 gives 12 and leaves the 3. Callers ask for at most 4 digits, so Value
    // cannot overflow.
    const size_t start = Pos;
    Value = 0;
    while (Pos < Text.size() && Pos - start < MaxDigits && Text[Pos] >= '0' && Text[Pos] <= '9') {
        Value = Value * 10 + (Text[Pos] - '0');
        ++Pos;
    }
    return Pos > start;
}

bool ReadChar(std::string_view Text, size_t& Pos, char Expected)
{
    // Pos moves only on a match, so a caller can try another separator at the same place.
    if (Pos < Text.size() && Text[Pos] == Expected) {
        ++Pos;
        return true;
    }
    return false;
}

int DaysInMonth(int Year, int Month)
{
    // Month must already be 1 to 12, as it indexes this table. For February, 2000 gives 29 days
    // and 1900 gives 28.
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    return Month == 2 && leap ? 29 : days[Month - 1];
}

// Takes the error number as an argument because cleanup calls made before it, such as unlink, may
// overwrite errno.
[[noreturn]] void RaiseFileError(const std::string& FileName, int Error)
{
    throw EKsException(Format("Cannot write the file %s: %s.", FileName, std::strerror(Error)));
}

} // namespace

// Replaces the whole content. Lines ahead of the first section header go to the preamble, which is
// written back but not searched, so keys there cannot be read. A repeated section stays a separate
// entry, and lookups find the first.
void TKsIniFile::SetText(std::string_view Text)
{
    FPreamble.clear();
    FSections.clear();
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = Text.size();
        }
        const std::string_view raw = Text.substr(start, end - start);
        if (end == Text.size()) {
            // The last line has no line break; moving to the end stops the loop.
            start = end;
        } else if (Text[end] == '\r' && end + 1 < Text.size() && Text[end + 1] == '\n') {
            // CR and LF together are one break; taken singly they would add an empty line after
            // every line.
            start = end + 2;
        } else {
            start = end + 1;
        }

        const std::string trimmed = Trim(raw);
        if (!trimmed.empty() && trimmed.front() == '[') {
            const size_t close = trimmed.find(']');
            TSection section;
            // A header without a closing bracket takes the rest of the line as its name, so "[abc"
            // is section abc. Text after the bracket survives in Header.
            section.Name = Trim(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            section.Header = std::string(raw);
            FSections.push_back(std::move(section));
            continue;
        }
        TLine line;
        line.Raw = std::string(raw);
        const size_t equals = raw.find('=');
        // Comments, blank lines and lines without an equals sign keep an empty Key, which is how
        // the lookups know to pass over them.
        if (!trimmed.empty() && trimmed.front() != ';' && equals != std::string_view::npos) {
            // The first equals sign splits the line: "a=b=c" is key a with value b=c.
            line.Key = Trim(raw.substr(0, equals));
            if (!line.Key.empty()) {
                line.Value = Trim(raw.substr(equals + 1));
                if (IsQuoted(line.Value)) {
                    line.Value = line.Value.substr(1, line.Value.size() - 2);
                }
            }
        }
        (FSections.empty() ? FPreamble : FSections.back().Lines).push_back(std::move(line));
    }
}

std::string TKsIniFile::Text() const
{
    // Every line gets CR LF, whatever break it was read with and even if the last had none, so an
    // unchanged file can still differ in bytes after a save.
    std::string text;
    for (const TLine& line : FPreamble) {
        text += line.Raw + "\r\n";
    }
    for (const TSection& section : FSections) {
        text += section.Header + "\r\n";
        for (const TLine& line : section.Lines) {
            text += line.Raw + "\r\n";
        }
    }
    return text;
}

bool TKsIniFile::LoadFromFile(const std::string& FileName)
{
    // Emptied before opening, so a failed load leaves no earlier content. A read error halfway
    // also returns false with nothing loaded, not with a part of the file.
    SetText("");
    const int handle = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
        return false;
    }
    std::string content;
    char chunk[65536];
    bool ok = true;
    while (true) {
        const ssize_t count = ::read(handle, chunk, sizeof chunk);
        if (count < 0) {
            // A signal interrupted the read before any data came; it is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (count == 0) {
            break;
        }
        content.append(chunk, static_cast<size_t>(count));
    }
    ::close(handle);
    if (!ok) {
        return false;
    }
    SetText(content);
    return true;
}

void TKsIniFile::SaveToFile(const std::string& FileName, unsigned Mode) const
{
    const std::string text = Text();
    // The temporary file sits beside the target because rename works only within one file system.
    // There it replaces the target in one step, so other processes see the old file or the new
    // one, never half of it. mkstemp writes the final name into this string.
    std::string temporary = FileName + ".XXXXXX";
    // mkstemp creates the file with mode 0600, so a secret never lies open, not even briefly.
    const int handle = ::mkstemp(temporary.data());
    if (handle < 0) {
        RaiseFileError(FileName, errno);
    }
    int error = 0;
    // Set explicitly, as fchmod is not subject to the umask.
    if (::fchmod(handle, static_cast<mode_t>(Mode)) != 0) {
        error = errno;
    }
    // The new file belongs to whoever writes it: an administrator's tool run as root would
    // leave the server's own account unable to read its configuration. It keeps the old
    // file's owner and group; without the right to change them the writer was the owner.
    if (const auto identity = FileIdentity(FileName)) {
        if (::fchown(handle, identity->st_uid, identity->st_gid) != 0) {
            // Not permitted: the file stays the writer's.
        }
    }
    // write may take only part of the text, so the loop goes on from what was accepted.
    size_t done = 0;
    while (error == 0 && done < text.size()) {
        const ssize_t written = ::write(handle, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno != EINTR) {
                error = errno;
            }
            continue;
        }
        done += static_cast<size_t>(written);
    }
    // The data must reach the disk before the rename, or a crash could leave the real name on an
    // incomplete file.
    if (error == 0 && ::fsync(handle) != 0) {
        error = errno;
    }
    // The close runs even after an earlier failure, but then the first error is the one reported.
    if (::close(handle) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), FileName.c_str()) != 0) {
        error = errno;
    }
    // Covers a failed rename as well: the temporary file is removed and the old file remains as it
    // was.
    if (error != 0) {
        ::unlink(temporary.c_str());
        RaiseFileError(FileName, error);
    }
}

const TKsIniFile::TSection* TKsIniFile::FindSection(std::string_view Name) const
{
    for (const TSection& section : FSections) {
        if (SameText(section.Name, Name)) {
            return &section;
        }
    }
    return nullptr;
}

const TKsIniFile::TLine* TKsIniFile::FindKey(std::string_view Section, std::string_view Key) const
{
    const TSection* section = FindSection(Section);
    if (section == nullptr) {
        return nullptr;
    }
    for (const TLine& line : section->Lines) {
        // Without the test for an empty key, a search for an empty name would match a comment or
        // blank line. Of duplicate keys the first wins. The returned pointer lasts only until
        // lines or sections are added or replaced.
        if (!line.Key.empty() && SameText(line.Key, Key)) {
            return &line;
        }
    }
    return nullptr;
}

bool TKsIniFile::SectionExists(std::string_view Section) const
{
    return FindSection(Section) != nullptr;
}

bool TKsIniFile::ValueExists(std::string_view Section, std::string_view Key) const
{
    return FindKey(Section, Key) != nullptr;
}

std::string TKsIniFile::ReadString(std::string_view Section, std::string_view Key, const std::string& Default) const
{
    const TLine* line = FindKey(Section, Key);
    // A key that is present but empty yields the empty string, not Default.
    return line != nullptr ? line->Value : Default;
}

int32_t TKsIniFile::ReadInteger(std::string_view Section, std::string_view Key, int32_t Default) const
{
    const TLine* line = FindKey(Section, Key);
    return line != nullptr ? StrToIntDef(line->Value, Default) : Default;
}

bool TKsIniFile::ReadBool(std::string_view Section, std::string_view Key, bool Default) const
{
    const TLine* line = FindKey(Section, Key);
    int32_t value = 0;
    // Text that is no number gives Default rather than false; any number but 0 is true.
    if (line == nullptr || !TryStrToInt(line->Value, value)) {
        return Default;
    }
    return value != 0;
}

std::vector<std::pair<std::string, std::string>> TKsIniFile::ReadSectionValues(std::string_view Section) const
{
    // Keeps file order and duplicate keys; an absent section gives an empty list.
    std::vector<std::pair<std::string, std::string>> values;
    if (const TSection* section = FindSection(Section)) {
        for (const TLine& line : section->Lines) {
            if (!line.Key.empty()) {
                values.emplace_back(line.Key, line.Value);
            }
        }
    }
    return values;
}

TDateTime TKsIniFile::ReadDateTime(std::string_view Section, std::string_view Key, TDateTime Default) const
{
    const TLine* line = FindKey(Section, Key);
    TDateTime value = 0;
    // An impossible date such as 31/02/2024 is treated like a missing key.
    if (line == nullptr || !TryParseIniDateTime(line->Value, value)) {
        return Default;
    }
    return value;
}

void TKsIniFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value)
{
    // These names would not come back as written: a bracket ends the name early and outer blanks
    // are trimmed. All checks come before the first change, so a throw leaves the content
    // untouched.
    if (Section.empty() || HasLineBreak(Section) || Section.find(']') != std::string_view::npos ||
        Trim(Section) != Section) {
        throw EKsException(Format("Invalid ini section name \"%s\".", std::string(Section)));
    }
    // A leading bracket would be read as a section header, a semicolon as a comment, and an equals
    // sign would cut the key short.
    if (Key.empty() || HasLineBreak(Key) || Key.find('=') != std::string_view::npos || Key.front() == '[' ||
        Key.front() == ';' || Trim(Key) != Key) {
        throw EKsException(Format("Invalid ini key name \"%s\".", std::string(Key)));
    }
    // The rest of such a value would be read back as a line of its own, possibly as another key or
    // section.
    if (HasLineBreak(Value)) {
        throw EKsException(
            Format("Invalid value for the ini key \"%s\": line breaks are not allowed.", std::string(Key)));
    }

    TSection* section = const_cast<TSection*>(FindSection(Section));
    if (section == nullptr) {
        // Sets a new section off with a blank line, unless the text before it already ends in one
        // or the last section has no lines.
        if (!FSections.empty() && !FSections.back().Lines.empty() && !Trim(FSections.back().Lines.back().Raw).empty()) {
            FSections.back().Lines.push_back(TLine{});
        } else if (FSections.empty() && !FPreamble.empty() && !Trim(FPreamble.back().Raw).empty()) {
            FPreamble.push_back(TLine{});
        }
        FSections.push_back(TSection{std::string(Section), "[" + std::string(Section) + "]", {}});
        section = &FSections.back();
    }
    for (TLine& line : section->Lines) {
        if (!line.Key.empty() && SameText(line.Key, Key)) {
            line.Value = std::string(Value);
            // The key keeps its spelling from the file, but spacing is normalised: "Name = x"
            // becomes "Name=y". Quotes go into Raw only; Value holds the plain text.
            line.Raw = line.Key + "=" + EncodeValue(Value);
            return;
        }
    }
    // A new key goes after the last line that carries something, so that the blank line
    // separating this section from the next stays where it is.
    auto position = section->Lines.end();
    // With the lines "a=1" and a blank, the new key lands between them; with blanks alone it comes
    // directly under the header.
    while (position != section->Lines.begin() && Trim((position - 1)->Raw).empty()) {
        --position;
    }
    section->Lines.insert(position,
                          TLine{std::string(Key) + "=" + EncodeValue(Value), std::string(Key), std::string(Value)});
}

void TKsIniFile::WriteInteger(std::string_view Section, std::string_view Key, int32_t Value)
{
    WriteString(Section, Key, IntToStr(Value));
}

void TKsIniFile::WriteBool(std::string_view Section, std::string_view Key, bool Value)
{
    WriteString(Section, Key, Value ? "1" : "0");
}

void TKsIniFile::WriteDateTime(std::string_view Section, std::string_view Key, TDateTime Value)
{
    const TKsDateTimeParts p = DecodeDateTime(Value);
    // This is the year-first form that TryParseIniDateTime accepts, so ReadDateTime can read it
    // back.
    WriteString(Section, Key,
                Format("%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second));
}

// Accepts 2024-03-05 or 05/03/2024, optionally followed by hours and minutes, and seconds if
// wanted. Value is assigned only on success.
bool TryParseIniDateTime(std::string_view Text, TDateTime& Value)
{
    TKsDateTimeParts parts;
    size_t pos = 0;
    int first = 0;
    const size_t firstStart = pos;
    if (!ReadNumber(Text, pos, 4, first)) {
        return false;
    }
    // The number of digits and the separator pick the form: four and a hyphen mean year first, one
    // or two and a slash mean day first. "24-03-05" fits neither and fails.
    if (pos - firstStart == 4 && ReadChar(Text, pos, '-')) {
        parts.Year = first;
        if (!ReadNumber(Text, pos, 2, parts.Month) || !ReadChar(Text, pos, '-') ||
            !ReadNumber(Text, pos, 2, parts.Day)) {
            return false;
        }
    } else if (pos - firstStart <= 2 && ReadChar(Text, pos, '/')) {
        parts.Day = first;
        if (!ReadNumber(Text, pos, 2, parts.Month) || !ReadChar(Text, pos, '/')) {
            return false;
        }
        const size_t yearAt = pos;
        // The year needs all four digits here, so 5/3/24 is refused instead of being read as the
        // year 24.
        if (!ReadNumber(Text, pos, 4, parts.Year) || pos - yearAt != 4) {
            return false;
        }
    } else {
        return false;
    }
    if (pos < Text.size()) {
        if (Text[pos] != ' ') {
            return false;
        }
        while (pos < Text.size() && Text[pos] == ' ') {
            ++pos;
        }
        if (!ReadNumber(Text, pos, 2, parts.Hour) || !ReadChar(Text, pos, ':') ||
            !ReadNumber(Text, pos, 2, parts.Minute)) {
            return false;
        }
        // Seconds may be left out together with their colon, but a colon without digits fails.
        if (ReadChar(Text, pos, ':') && !ReadNumber(Text, pos, 2, parts.Second)) {
            return false;
        }
        if (pos != Text.size()) {
            return false;
        }
    }
    // The month range is tested before DaysInMonth uses it as an index, so this order matters. The
    // time parts need only upper limits, since ReadNumber accepts no sign.
    if (parts.Year < 1 || parts.Month < 1 || parts.Month > 12 || parts.Day < 1 ||
        parts.Day > DaysInMonth(parts.Year, parts.Month) || parts.Hour > 23 || parts.Minute > 59 || parts.Second > 59) {
        return false;
    }
    Value = EncodeDateTime(parts);
    return true;
}
