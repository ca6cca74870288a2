/*
 * Holds ini-like text as a sorted list of named sections, each an array of key and value pairs in
 * order of arrival. Sections are found by binary search under CompareFastIniNames, so AddSection
 * puts a new name where FindSection says it belongs and shifts the open read and write indexes to
 * match. Writing runs through OpenWriteSection, the Write calls and CloseWriteSection; reading
 * through OpenReadSection, the Read calls and CloseReadSection. Loading uses the same AddSection
 * and SetValue and adds to what memory holds.
 */
#include "ksFastIniSerializer.h"

#include <algorithm>

#include "ksText.h"

namespace {

constexpr int32_t kEntryGrowth = 10;
constexpr int64_t kLoadChunk = 64 * 1024;
const char kLineEnd[] = "\r\n";

unsigned char FoldCase(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') {
        return static_cast<unsigned char>(c + 0x20);
    }
    // In ISO-8859-1 the accented capitals lie 0x20 below their small letters, so 0xC9 becomes
    // 0xE9. 0xD7, the multiplication sign, sits inside that range but is no letter and must stay
    // as it is.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return static_cast<unsigned char>(c + 0x20);
    }
    return c;
}

// 0 punctuation, symbols and controls; 1 digits; 2 letters (after folding).
int CharClass(unsigned char folded)
{
    if (folded >= '0' && folded <= '9') {
        return 1;
    }
    // Expects a folded byte: a capital would fall through to class 0. 0xF7 is the division sign,
    // so it counts as a symbol.
    if ((folded >= 'a' && folded <= 'z') || (folded >= 0xDF && folded != 0xF7)) {
        return 2;
    }
    return 0;
}

// The base letter of a folded accented letter, so that "é" sorts among the "e".
unsigned char BaseLetter(unsigned char folded)
{
    // One entry for each of the 32 bytes: 0xE9 reads index 9, an "e". Index 23 belongs to 0xF7,
    // which is not looked up because CharClass keeps it out of the letters.
    static const char kBase[] = "aaaaaaaceeeeiiiidnooooo/ouuuuyty"; // 0xE0 .. 0xFF
    if (folded == 0xDF) {
        return 's';
    }
    if (folded >= 0xE0) {
        return static_cast<unsigned char>(kBase[folded - 0xE0]);
    }
    return folded;
}

void PutText(TKsStream& Stream, const std::string& Text)
{
    if (!Text.empty()) {
        Stream.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    }
}

} // namespace

// Accents decide only between names that are otherwise equal: "resume" comes before "résumé", and
// both come before the longer "resumes". The result is 0 only when the names match byte for byte
// after folding, which is what makes a section name unique in any case.
int CompareFastIniNames(std::string_view A, std::string_view B)
{
    // Primary: class and base letter; the shorter name first when one is a prefix of the other.
    const size_t common = std::min(A.size(), B.size());
    for (size_t i = 0; i < common; ++i) {
        const unsigned char a = FoldCase(static_cast<unsigned char>(A[i]));
        const unsigned char b = FoldCase(static_cast<unsigned char>(B[i]));
        const int classA = CharClass(a);
        const int classB = CharClass(b);
        // The class outranks the byte value: "{" (0x7B) sorts before "a" (0x61) because symbols
        // are class 0 and letters class 2.
        if (classA != classB) {
            return classA < classB ? -1 : 1;
        }
        const unsigned char baseA = classA == 2 ? BaseLetter(a) : a;
        const unsigned char baseB = classB == 2 ? BaseLetter(b) : b;
        if (baseA != baseB) {
            return baseA < baseB ? -1 : 1;
        }
    }
    if (A.size() != B.size()) {
        return A.size() < B.size() ? -1 : 1;
    }
    // Secondary: the accents.
    for (size_t i = 0; i < common; ++i) {
        const unsigned char a = FoldCase(static_cast<unsigned char>(A[i]));
        const unsigned char b = FoldCase(static_cast<unsigned char>(B[i]));
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// TKsFastIniSection

int32_t TKsFastIniSection::AllocEntry()
{
    // After a Trim to 3 pairs the array is full, so the next call grows it to 13 slots and returns
    // 3. Growing may move the pairs, so references into Entries do not survive this call.
    if (Count >= static_cast<int32_t>(Entries.size())) {
        Entries.resize(Entries.size() + kEntryGrowth);
    }
    return Count++;
}

void TKsFastIniSection::Trim()
{
    Entries.resize(static_cast<size_t>(Count));
}

int32_t TKsFastIniSection::IndexOfKey(std::string_view Key) const
{
    // Stops at Count, not at the array's end: the spare slots hold empty keys that are not pairs
    // of the section.
    for (int32_t i = 0; i < Count; ++i) {
        if (SameText(Entries[static_cast<size_t>(i)].Key, Key)) {
            return i;
        }
    }
    return -1;
}

bool TKsFastIniSection::GetValue(std::string_view Key, std::string& Value) const
{
    const int32_t index = IndexOfKey(Key);
    // Value stays untouched when the key is absent; ReadString relies on this to keep its default.
    if (index < 0) {
        return false;
    }
    Value = Entries[static_cast<size_t>(index)].Value;
    return true;
}

void TKsFastIniSection::SetValue(const TKsFastIniKeyValue& Pair)
{
    const int32_t index = IndexOfKey(Pair.Key);
    if (index >= 0) {
        Entries[static_cast<size_t>(index)].Value = Pair.Value;
        return;
    }
    // AllocEntry has returned before the element is looked up, so the index applies to the array
    // as already grown.
    Entries[static_cast<size_t>(AllocEntry())] = Pair;
}

void TKsFastIniSection::SaveToStream(TKsStream& Stream) const
{
    for (int32_t i = 0; i < Count; ++i) {
        const TKsFastIniKeyValue& pair = Entries[static_cast<size_t>(i)];
        PutText(Stream, pair.Key + "=" + pair.Value + kLineEnd);
    }
}

// ---------------------------------------------------------------------------------------------
// TKsFastIniSerializer

bool TKsFastIniSerializer::FindSection(std::string_view Name, int32_t& Index) const
{
    int32_t low = 0;
    int32_t high = SectionCount() - 1;
    while (low <= high) {
        const int32_t middle = low + (high - low) / 2;
        const int order = CompareFastIniNames(FSections[static_cast<size_t>(middle)].Name, Name);
        if (order < 0) {
            low = middle + 1;
        } else if (order > 0) {
            high = middle - 1;
        } else {
            Index = middle;
            return true;
        }
    }
    // On a miss, low is the first section that sorts after Name. With "A" and "C" held, looking
    // for "B" moves low to 1, then high to 0, and reports 1. An empty list reports 0.
    Index = low;
    return false;
}

int32_t TKsFastIniSerializer::AddSection(const std::string& Name, bool& Added)
{
    int32_t index = 0;
    Added = false;
    if (FindSection(Name, index)) {
        return index;
    }
    // The insert moves only the names and owning pointers; the section objects stay where they are
    // on the heap, so a pointer to one, such as LoadFromStream's current, stays valid.
    FSections.insert(FSections.begin() + index, TNamedSection{Name, std::make_unique<TKsFastIniSection>()});
    // The open sections stay on the sections they named.
    if (FWriteSection >= index) {
        // An open section at 2 becomes 3 when a name goes in at 1. A closed index (-1) never
        // passes the test, since index is at least 0.
        ++FWriteSection;
    }
    if (FReadSection >= index) {
        ++FReadSection;
    }
    Added = true;
    return index;
}

bool TKsFastIniSerializer::OpenWriteSection(const std::string& Name)
{
    if (FWriteSection >= 0) {
        return false;
    }
    bool added = false;
    FWriteSection = AddSection(Name, added);
    return true;
}

void TKsFastIniSerializer::CloseWriteSection()
{
    if (FWriteSection < 0) {
        return;
    }
    // Gives back the spare slots that AllocEntry added while the section was being written.
    FSections[static_cast<size_t>(FWriteSection)].Section->Trim();
    FWriteSection = -1;
}

bool TKsFastIniSerializer::OpenReadSection(int32_t Index)
{
    if (FReadSection >= 0 || Index < 0 || Index >= SectionCount()) {
        return false;
    }
    FReadSection = Index;
    return true;
}

void TKsFastIniSerializer::CloseReadSection()
{
    FReadSection = -1;
}

bool TKsFastIniSerializer::WriteString(const std::string& Key, const std::string& Value)
{
    if (FWriteSection < 0) {
        return false;
    }
    // Set even when the value is the same as before. Loading, saving and adding an empty section
    // leave the flag alone.
    FModified = true;
    FSections[static_cast<size_t>(FWriteSection)].Section->SetValue({Key, Value});
    return true;
}

bool TKsFastIniSerializer::WriteBool(const std::string& Key, bool Value)
{
    return WriteString(Key, Value ? "-1" : "0");
}

bool TKsFastIniSerializer::WriteInteger(const std::string& Key, int64_t Value)
{
    return WriteString(Key, IntToStr(Value));
}

const TKsFastIniSection* TKsFastIniSerializer::ReadTarget() const
{
    if (FReadSection < 0 || FReadSection >= SectionCount()) {
        return nullptr;
    }
    return FSections[static_cast<size_t>(FReadSection)].Section.get();
}

std::string TKsFastIniSerializer::ReadString(std::string_view Key, const std::string& Default) const
{
    std::string value = Default;
    if (const TKsFastIniSection* section = ReadTarget()) {
        section->GetValue(Key, value);
    }
    return value;
}

int32_t TKsFastIniSerializer::ReadInteger(std::string_view Key, int32_t Default) const
{
    const TKsFastIniSection* section = ReadTarget();
    std::string text;
    if (section == nullptr || !section->GetValue(Key, text)) {
        return Default;
    }
    return StrToIntDef(text, Default);
}

bool TKsFastIniSerializer::ReadBool(std::string_view Key, bool Default) const
{
    const TKsFastIniSection* section = ReadTarget();
    std::string text;
    if (section == nullptr || !section->GetValue(Key, text)) {
        return Default;
    }
    int64_t number = 0;
    // Numbers are tried first, so the "-1" that WriteBool stores reads as true. A value such as
    // "yes" is neither a number nor a known word and gives Default.
    if (TryStrToInt64(text, number)) {
        return number != 0;
    }
    const std::string word = Trim(text);
    if (SameText(word, "true")) {
        return true;
    }
    if (SameText(word, "false")) {
        return false;
    }
    return Default;
}

void TKsFastIniSerializer::SaveToStream(TKsStream& Stream)
{
    for (const TNamedSection& named : FSections) {
        PutText(Stream, "[" + named.Name + "]" + kLineEnd);
        // Writes Count pairs only, so saving while a write section is still open puts out no spare
        // slots.
        named.Section->SaveToStream(Stream);
        PutText(Stream, kLineEnd);
    }
}

void TKsFastIniSerializer::SaveToFile(const std::string& FileName)
{
    TKsFileStream file(FileName, TKsFileStream::Mode::Create);
    SaveToStream(file);
}

void TKsFastIniSerializer::LoadFromFile(const std::string& FileName)
{
    TKsFileStream file(FileName, TKsFileStream::Mode::OpenRead);
    LoadFromStream(file);
}

void TKsFastIniSerializer::LoadFromStream(TKsStream& Stream)
{
    // The bytes are read in chunks until the stream gives no more: no size announced by the
    // stream or the text decides an allocation.
    std::string text;
    std::string chunk(static_cast<size_t>(kLoadChunk), '\0');
    for (;;) {
        const int64_t got = Stream.Read(chunk.data(), kLoadChunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk.data(), static_cast<size_t>(got));
    }

    TKsFastIniSection* current = nullptr;
    std::unique_ptr<TKsFastIniSection> dropped; // a repeated header's lines go here
    auto closeCurrent = [&current]() {
        if (current != nullptr) {
            current->Trim();
        }
    };

    size_t start = 0;
    while (start < text.size()) {
        // Accepts CR LF, a lone CR or a lone LF as one line end. In "a\r\nb" the CR is found at 1,
        // start becomes 2, and the LF there moves it on to 3.
        size_t end = text.find_first_of("\r\n", start);
        const size_t lineEnd = end == std::string::npos ? text.size() : end;
        const std::string_view line(text.data() + start, lineEnd - start);
        if (end == std::string::npos) {
            start = text.size();
        } else {
            start = end + 1;
            if (text[end] == '\r' && start < text.size() && text[start] == '\n') {
                ++start;
            }
        }

        // This test comes before the search for "=", so "[x=1]" is a header named "x=1" and not a
        // pair. The shortest header is "[]".
        if (!line.empty() && line.front() == '[' && line.back() == ']') {
            // Must run before dropped is replaced below: after a repeated header, current points
            // into dropped, and trimming it later would touch a freed section.
            closeCurrent();
            std::string name;
            for (char c : line) {
                if (c != '[' && c != ']') {
                    name.push_back(c);
                }
            }
            bool added = false;
            // A section held before the load counts as a repeat too, so the first one wins: "[A]"
            // with x=1 followed by "[a]" with x=2 leaves x at 1.
            const int32_t index = AddSection(name, added);
            if (added) {
                current = FSections[static_cast<size_t>(index)].Section.get();
            } else {
                dropped = std::make_unique<TKsFastIniSection>();
                current = dropped.get();
            }
            continue;
        }
        if (current == nullptr) {
            continue; // lines before the first header
        }
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos) {
            current->SetValue({std::string(line.substr(0, equals)), std::string(line.substr(equals + 1))});
        } else {
            // The empty test is needed because substr(1) on an empty view throws
            // std::out_of_range.
            current->SetValue({std::string(), line.empty() ? std::string() : std::string(line.substr(1))});
        }
    }
    // The last section has no following header to trim it.
    closeCurrent();
}
