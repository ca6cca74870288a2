#pragma once
// An ini-like text held in memory: named sections of key and value pairs, written to a stream
// or a file and read back. The backup catalog exports are texts of this form.
//
// Text form (single-byte, CR LF line ends): for each section, in the order of the section
// names, "[" name "]", then one "key=value" line per pair in the order the keys were first
// set, then one empty line. No comments, quoting or escaping: a value runs to the end of its
// line and may hold "=", a key runs to the first "=" of its line. Booleans are written -1 and
// 0, integers in decimal.
//
// Section names are kept sorted by CompareFastIniNames (case-insensitive; punctuation before
// digits before letters, as the locale-aware comparison of the original orders them), so
// "K=1; O=5" sorts before "K=10; O=3", and a name present in any case is never added twice.
// One section at a time may be open for writing and one for reading.
//
// Not thread-safe: one owner at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ksStreams.h"

struct TKsFastIniKeyValue {
    std::string Key;
    std::string Value;
};
using TKsFastIniKeyValues = std::vector<TKsFastIniKeyValue>;

// <0, 0 or >0: the order of section names (case-insensitive over ISO-8859-1 letters).
int CompareFastIniNames(std::string_view A, std::string_view B);

class TKsFastIniSection {
public:
    // The pairs in the order of their first insertion; the array may be longer than Count
    // while the section is open for writing.
    TKsFastIniKeyValues Entries;
    int32_t Count = 0;

    // Index of a new pair (Count, then Count + 1); the array grows by 10 slots when full.
    int32_t AllocEntry();
    // Array length := Count.
    void Trim();
    // Case-insensitive (SameText); -1 when absent.
    int32_t IndexOfKey(std::string_view Key) const;
    bool GetValue(std::string_view Key, std::string& Value) const;
    // An existing key (any case) takes the value, keeping its first spelling and place; a new
    // key is appended.
    void SetValue(const TKsFastIniKeyValue& Pair);
    // The pair lines of the section.
    void SaveToStream(TKsStream& Stream) const;
};

class TKsFastIniSerializer {
public:
    TKsFastIniSerializer() = default;
    virtual ~TKsFastIniSerializer() = default;
    TKsFastIniSerializer(const TKsFastIniSerializer&) = delete;
    TKsFastIniSerializer& operator=(const TKsFastIniSerializer&) = delete;

    // The whole text at the stream's position.
    virtual void SaveToStream(TKsStream& Stream);
    // Creates (or truncates) the file. EStreamError when it cannot be written.
    virtual void SaveToFile(const std::string& FileName);
    // Reads the stream from its position to its end and adds what it holds (see the .cpp
    // for the rules of a damaged text: any text loads, none raises).
    virtual void LoadFromStream(TKsStream& Stream);
    // EStreamError when the file cannot be read.
    virtual void LoadFromFile(const std::string& FileName);

    // False when a write section is open already; else opens Name (found in any case, or
    // added empty).
    bool OpenWriteSection(const std::string& Name);
    void CloseWriteSection();
    // False when a read section is open already or Index is outside the list.
    bool OpenReadSection(int32_t Index);
    void CloseReadSection();
    // True and the index when present (any case); else false and the insert position.
    bool FindSection(std::string_view Name, int32_t& Index) const;

    // False when no write section is open.
    bool WriteString(const std::string& Key, const std::string& Value);
    bool WriteText(const std::string& Key, const std::string& Value) { return WriteString(Key, Value); }
    bool WriteBool(const std::string& Key, bool Value);
    bool WriteInteger(const std::string& Key, int64_t Value);

    // Default unless a read section is open and holds the key.
    std::string ReadString(std::string_view Key, const std::string& Default) const;
    // Default also when the value is no 32-bit integer.
    int32_t ReadInteger(std::string_view Key, int32_t Default) const;
    // 0 is false, any other integer true; the words true and false in any case; else Default.
    bool ReadBool(std::string_view Key, bool Default) const;

    int32_t SectionCount() const { return static_cast<int32_t>(FSections.size()); }
    const std::string& SectionName(int32_t Index) const { return FSections.at(Index).Name; }
    bool Modified() const { return FModified; }
    int32_t WriteSectionIndex() const { return FWriteSection; }
    int32_t ReadSectionIndex() const { return FReadSection; }

private:
    struct TNamedSection {
        std::string Name;
        std::unique_ptr<TKsFastIniSection> Section;
    };

    std::vector<TNamedSection> FSections; // sorted by CompareFastIniNames
    int32_t FWriteSection = -1;
    int32_t FReadSection = -1;
    bool FModified = false;

    // Inserts an empty section under Name when absent; its index. Keeps the open indexes on
    // their sections.
    int32_t AddSection(const std::string& Name, bool& Added);
    const TKsFastIniSection* ReadTarget() const;
};
