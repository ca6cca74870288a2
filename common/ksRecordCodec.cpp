/*
 * Finds message properties by name without regard to case and converts them between wire text and
 * typed values. TKsPropertyLookup finds the first part of a name, through a hash index when the
 * message is large; KsReadWireValue passes the text found to KsWireValueOf, and text of the wrong
 * type ends as an error that names the key. TKsPartKeys serves callers that bring the key's hash
 * along. Both classes take their hashes at construction, so these match the message as it stood
 * then.
 */
#include "ksRecordCodec.h"

#include <algorithm>
#include <stdexcept>

#include "ksDateCrossing.h"
#include "ksPlatforms.h"

namespace {

// Below this many properties a linear search costs less than building an index.
constexpr size_t kIndexFrom = 32;

// The key is not known here; the KsWireValueOf overload that takes a Name catches this exception
// and raises one with the key.
[[noreturn]] void RaiseBadType()
{
    EKsPropertyBadType::RaiseMessage("");
}

int32_t ToInteger(std::string_view Text)
{
    int32_t value = 0;
    if (!TryStrToInt(Text, value)) {
        RaiseBadType();
    }
    return value;
}

} // namespace

// 32-bit FNV-1a over the name with A to Z folded to lower case, so "Size" and "SIZE" hash alike.
// The searches compare hashes before texts, so without the folding they would miss names that
// differ only in case.
uint32_t KsFoldedNameHash(std::string_view Name)
{
    uint32_t hash = 2166136261u;
    for (const char c : Name) {
        const unsigned char folded =
            (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : static_cast<unsigned char>(c);
        hash = (hash ^ folded) * 16777619u;
    }
    return hash;
}

// ---- TKsPropertyLookup --------------------------------------------------------------------

TKsPropertyLookup::TKsPropertyLookup(const TKsMessage& Message) : FMessage(Message)
{
    // FIndex stays empty for a small message, which is how Find knows to search linearly.
    if (Message.Parts.size() < kIndexFrom) {
        return;
    }
    // At most half full, so that a probe ends after a slot or two.
    size_t slots = 64;
    // 100 parts need at least 200 slots, so 64 doubles to 128 and then 256. The size must remain a
    // power of two, since masking with size - 1 picks the slot.
    while (slots < Message.Parts.size() * 2) {
        slots *= 2;
    }
    FIndex.assign(slots, 0);
    FFirstOfName.resize(Message.Parts.size());
    // The names are hashed a batch ahead and their slots fetched early, so that the cache
    // misses of a large table overlap instead of following one another.
    constexpr size_t kBatch = 16;
    uint32_t hashes[kBatch];
    const size_t mask = FIndex.size() - 1;
    for (size_t first = 0; first < Message.Parts.size(); first += kBatch) {
        const size_t count = std::min(kBatch, Message.Parts.size() - first);
        for (size_t k = 0; k < count; ++k) {
            hashes[k] = KsFoldedNameHash(Message.Parts[first + k].Name);
            __builtin_prefetch(&FIndex[hashes[k] & mask], 1);
        }
        for (size_t k = 0; k < count; ++k) {
            const size_t i = first + k;
            const size_t slot = Slot(Message.Parts[i].Name, hashes[k]);
            // The first part of a name keeps its slot: it is the one FindProperty finds.
            if (FIndex[slot] == 0) {
                // The high half holds the hash and the low half the part's index plus one, so 0
                // can mean a free slot: part 0 with hash ABCD1234 is stored as ABCD123400000001.
                FIndex[slot] = (uint64_t{hashes[k]} << 32) | static_cast<uint32_t>(i + 1);
                FFirstOfName[i] = true;
            }
        }
    }
}

// Linear probing: answers the slot that holds Name, or the free slot where it would go. The loop
// ends because at least half the slots are free. FIndex must not be empty.
size_t TKsPropertyLookup::Slot(std::string_view Name, uint32_t Hash) const
{
    const size_t mask = FIndex.size() - 1;
    for (size_t slot = Hash & mask;; slot = (slot + 1) & mask) {
        const uint64_t entry = FIndex[slot];
        if (entry == 0) {
            return slot;
        }
        if (static_cast<uint32_t>(entry >> 32) == Hash &&
            SameText(FMessage.Parts[static_cast<uint32_t>(entry) - 1].Name, Name)) {
            return slot;
        }
    }
}

// Value is left as it was when the name is not found.
bool TKsPropertyLookup::Find(const std::string& Name, std::string& Value) const
{
    if (FIndex.empty()) {
        int32_t index = -1;
        if (!TKsStackBase::FindProperty(FMessage, Name, index)) {
            return false;
        }
        Value = FMessage.Parts[static_cast<size_t>(index)].Value;
        return true;
    }
    // A block read from a connection holds its parts last line first, so the next key is
    // either just after or just before the one found last.
    for (const size_t guess : {FLast + 1, FLast - 1}) {
        // With FLast at 0, FLast - 1 wraps to a huge number and fails the size test. The
        // FFirstOfName test refuses repeated names: in a run a, b, a, the guess after b would
        // otherwise give the second a, where the index gives the first.
        if (guess < FMessage.Parts.size() && FFirstOfName[guess] && SameText(FMessage.Parts[guess].Name, Name)) {
            Value = FMessage.Parts[guess].Value;
            FLast = guess;
            return true;
        }
    }
    const uint64_t entry = FIndex[Slot(Name, KsFoldedNameHash(Name))];
    if (entry == 0) {
        return false;
    }
    FLast = static_cast<uint32_t>(entry) - 1;
    Value = FMessage.Parts[FLast].Value;
    return true;
}

// An optional property that is absent gives an empty text with Found false; one present with no
// text gives Found true.
std::string TKsPropertyLookup::Text(const std::string& Name, bool Required, bool& Found) const
{
    std::string value;
    Found = Find(Name, value);
    if (!Found && Required) {
        // The message layer raises the missing property with its own text.
        TKsStackBase::LookupProperty(FMessage, Name, value, true, Found);
    }
    return value;
}

// ---- TKsPartKeys --------------------------------------------------------------------------

TKsPartKeys::TKsPartKeys(const TKsMessage& Message) : FMessage(Message)
{
    // Hashes stand in the order of the parts, so a position in FHashes is also the part's index.
    FHashes.reserve(Message.Parts.size());
    for (const TKsPartView part : Message.Parts) {
        FHashes.push_back(KsFoldedNameHash(part.Name));
    }
}

// KeyHash must be KsFoldedNameHash of Key, or no part matches. The scan runs from the front, so
// the first of several equal names wins; -1 means none.
int32_t TKsPartKeys::Find(std::string_view Key, uint32_t KeyHash) const
{
    for (size_t i = 0; i < FHashes.size(); ++i) {
        if (FHashes[i] == KeyHash && SameText(FMessage.Parts[i].Name, Key)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

void KsRaiseBadProperty(std::string_view Key)
{
    TKsStackBase::RaiseBadProperty(std::string(Key));
}

void KsRaiseMissingProperty(const std::string& Key)
{
    // The message layer raises it with its own text for a message that lacks the key.
    static const TKsMessage kEmpty;
    std::string value;
    bool found = false;
    TKsStackBase::LookupProperty(kEmpty, Key, value, true, found);
    // Reached only if the lookup returns, so that this routine still ends in an exception.
    throw std::logic_error("a required property was found in an empty message");
}

// ---- Values -------------------------------------------------------------------------------

void KsAddWireValue(TKsMessage& Message, const std::string& Name, TKsWireType Type, const TKsWireValue& Value)
{
    // Type decides which field of Value is sent: Text, Date or Number. Number is narrowed to the
    // wire type without a range check, so 300 sent as wtByte goes out as 44.
    switch (Type) {
    case wtText:
        TKsStackBase::AddStringProperty(Message, Name, Value.Text);
        return;
    case wtBoolean:
        TKsStackBase::AddBoolProperty(Message, Name, Value.Number != 0);
        return;
    case wtInteger:
        TKsStackBase::AddIntegerProperty(Message, Name, static_cast<int32_t>(Value.Number));
        return;
    case wtCardinal:
        TKsStackBase::AddCardinalProperty(Message, Name, static_cast<uint32_t>(Value.Number));
        return;
    case wtByte:
        TKsStackBase::AddByteProperty(Message, Name, static_cast<uint8_t>(Value.Number));
        return;
    case wtInt64:
        TKsStackBase::AddInt64Property(Message, Name, Value.Number);
        return;
    case wtDate:
        TKsStackBase::AddDateTimeProperty(Message, Name, Value.Date);
        return;
    }
}

// Fills only the field that belongs to Type; the others keep their defaults.
TKsWireValue KsWireValueOf(TKsWireType Type, std::string_view Text)
{
    TKsWireValue value;
    switch (Type) {
    case wtText:
        value.Text.assign(Text);
        break;
    case wtBoolean:
        value.Number = TKsStackBase::WireToBool(std::string(Text)) ? 1 : 0;
        break;
    case wtInteger:
        value.Number = ToInteger(Text);
        break;
    case wtCardinal:
        // Read as 64 bits because a cardinal above 2147483647 does not fit the signed 32-bit
        // parse.
        value.Number = TruncToCardinal(TKsStackBase::GetInt64Value(std::string(Text)));
        break;
    case wtByte:
        value.Number = TruncToByte(ToInteger(Text));
        break;
    case wtInt64:
        value.Number = TKsStackBase::GetInt64Value(std::string(Text));
        break;
    case wtDate:
        value.Date = LocalSecondsToDateTime(TKsStackBase::GetInt64Value(std::string(Text)));
        break;
    }
    return value;
}

TKsWireValue KsWireValueOf(TKsWireType Type, std::string_view Text, std::string_view Name)
{
    // Only the bad-type exception is turned into one naming the property; others pass through.
    try {
        return KsWireValueOf(Type, Text);
    } catch (const EKsPropertyBadType&) {
        KsRaiseBadProperty(Name);
    }
}

TKsWireValue KsReadWireValue(const TKsPropertyLookup& Lookup, const std::string& Name, TKsWireType Type, bool Required,
                             const TKsWireValue& Default, bool& Found)
{
    const std::string text = Lookup.Text(Name, Required, Found);
    // Default stands in for an absent property only; one that is present but malformed raises.
    return Found ? KsWireValueOf(Type, text, Name) : Default;
}

uint8_t KsCommonFeatures(uint8_t PlatformA, uint8_t PlatformB)
{
    uint8_t features = 0;
    // For platforms 1 and 2 the shared bits are 0, 5 and 7 (size, modification, last access),
    // giving 1 + 32 + 128 = 161.
    for (uint8_t feature = 0; feature < 8; ++feature) {
        if (BothPlatformsHaveFeature(feature, PlatformA, PlatformB)) {
            features = static_cast<uint8_t>(features | (1u << feature));
        }
    }
    return features;
}

int32_t KsReadElementCount(const TKsPropertyLookup& Lookup, const std::string& CountKey, TKsWireType CountType)
{
    bool found = false;
    int64_t count = KsReadWireValue(Lookup, CountKey, CountType, true, {}, found).Number;
    if (CountType == wtInt64) {
        // Only the low 32 bits count, read as signed: 4294967297 becomes 1, and 4294967295 becomes
        // -1, which the next test refuses.
        count = static_cast<int32_t>(static_cast<uint32_t>(count));
    }
    // Zero is accepted. The upper bound keeps a caller from looping or allocating for more
    // elements than the message's own Count.
    if (count < 0 || count > Lookup.Message().Count()) {
        KsRaiseBadProperty(CountKey);
    }
    return static_cast<int32_t>(count);
}

void KsSessionDateToWire(TKsWireType Type, TKsWireValue& Value)
{
    // The date sits in Date for wtDate and in Number for the other types, matching how
    // KsWireValueOf fills them; the argument's type selects the overload.
    if (Type == wtDate) {
        Value.Date = KsSessionDateToWire(Value.Date);
    } else {
        Value.Number = KsSessionDateToWire(Value.Number);
    }
}

// The counterpart for values just read; it must choose the field by the same rule as
// KsSessionDateToWire.
void KsSessionDateFromWire(TKsWireType Type, TKsWireValue& Value)
{
    if (Type == wtDate) {
        Value.Date = KsSessionDateFromWire(Value.Date);
    } else {
        Value.Number = KsSessionDateFromWire(Value.Number);
    }
}
