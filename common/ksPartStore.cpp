/*
 * Packs each property as a length-prefixed name and value into one byte buffer and keeps the order
 * of the parts apart, as offsets into it. New text passes through AppendText, which adds only at
 * the end, so offsets given out earlier stay right, while views may not survive, because a growing
 * buffer can move. A bulk reader takes TextMark, calls StoreText for each part, and finishes with
 * PlaceLastFirst or, on failure, DropText.
 */
#include "ksPartStore.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

constexpr size_t kMaxText = std::numeric_limits<uint32_t>::max();

// A length of 300 becomes the bytes AC 02: its low seven bits, 2C, with the high bit set, then 300
// >> 7 = 2.
void AppendLength(std::string& Text, size_t Length)
{
    while (Length >= 0x80) {
        Text += static_cast<char>((Length & 0x7F) | 0x80);
        Length >>= 7;
    }
    Text += static_cast<char>(Length);
}

// At must stand on a length written by AppendLength; it is left on the first byte after it, where
// the text begins.
size_t ReadLength(const char*& At)
{
    size_t length = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*At++);
        length |= static_cast<size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            return length;
        }
    }
}

} // namespace

void TKsPartStore::clear()
{
    FText.clear();
    FPlaces.clear();
}

TKsPartView TKsPartStore::PartAt(uint32_t Offset) const
{
    const char* at = FText.data() + Offset;
    const size_t nameLength = ReadLength(at);
    const std::string_view name(at, nameLength);
    at += nameLength;
    const size_t valueLength = ReadLength(at);
    return TKsPartView{name, std::string_view(at, valueLength)};
}

uint32_t TKsPartStore::AppendText(std::string_view Name, std::string_view Value)
{
    // The size test comes before the first append, so a refused part leaves the buffer unchanged.
    const size_t offset = FText.size();
    // Ten bytes at most for the two lengths.
    if (Name.size() + Value.size() + 10 > kMaxText - offset) {
        throw std::length_error("The properties of a message exceed 4 GiB of text");
    }
    AppendLength(FText, Name.size());
    FText += Name;
    AppendLength(FText, Value.size());
    FText += Value;
    return static_cast<uint32_t>(offset);
}

void TKsPartStore::push_back(std::string_view Name, std::string_view Value)
{
    const uint32_t offset = AppendText(Name, Value);
    FPlaces.push_back(offset);
}

void TKsPartStore::insert(const_iterator Where, const TKsMessagePart& Part)
{
    const uint32_t offset = AppendText(Part.Name, Part.Value);
    // Only offsets shift; the new text still goes to the end of the buffer.
    FPlaces.insert(FPlaces.begin() + (Where - begin()), offset);
}

void TKsPartStore::Set(size_t Index, std::string_view Name, std::string_view Value)
{
    // An Index past the last part raises std::out_of_range.
    FPlaces.at(Index) = AppendText(Name, Value);
}

void TKsPartStore::StoreText(std::string_view Name, std::string_view Value)
{
    AppendText(Name, Value);
}

void TKsPartStore::PlaceLastFirst(size_t From)
{
    // The texts follow one another from the mark, so their starts are found by walking them;
    // the list of places grows once, to its final size, after the texts are all in.
    size_t count = 0;
    const char* const end = FText.data() + FText.size();
    for (const char* at = FText.data() + From; at < end; ++count) {
        const size_t nameLength = ReadLength(at);
        at += nameLength;
        const size_t valueLength = ReadLength(at);
        at += valueLength;
    }
    // With two parts placed and texts A, B, C kept, A goes to slot 4, B to 3 and C to 2.
    const size_t first = FPlaces.size();
    FPlaces.resize(first + count);
    size_t slot = FPlaces.size();
    for (const char* at = FText.data() + From; at < end;) {
        FPlaces[--slot] = static_cast<uint32_t>(at - FText.data());
        const size_t nameLength = ReadLength(at);
        at += nameLength;
        const size_t valueLength = ReadLength(at);
        at += valueLength;
    }
}

void TKsPartStore::DropText(size_t From)
{
    // The minimum keeps a mark beyond the end from growing the buffer. FPlaces is not adjusted, so
    // no part may already have its place at or after From.
    FText.resize(std::min(From, FText.size()));
}
