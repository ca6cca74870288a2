#pragma once
// Record codecs: how a flat record of the protocol becomes properties of a message and back.
//
// A record's wire form is declared ONCE, as a table of fields (key, wire type, required or
// optional with its default, characters kept, feature that gates it). The same table drives
// the encoder (keys written in table order) and the decoder (every key looked up by name, so
// the order of the lines of a request is free). Nothing is written out twice.
//
// How a record family is added (every codec unit does it this way):
//
// 1. The packed record goes into the family's header, with static_asserts on its size and on
//    the offsets the protocol fixes:
//        #pragma pack(push, 1)
//        struct TKsRootOfBackupStruct { int64_t ID; int64_t BackupID; char LocalPath[512];
//                                       bool Recursive; uint8_t Class; };
//        #pragma pack(pop)
// 2. The family's .cpp declares the wire form once, keys in the order of writing:
//        const TKsRecordFields<TKsRootOfBackupStruct>& RootFields()
//        {
//            static const TKsRecordFields<TKsRootOfBackupStruct> fields = {
//                KS_FIELD(TKsRootOfBackupStruct, ID, wtInt64),
//                KS_FIELD(TKsRootOfBackupStruct, BackupID, wtInt64),
//                KS_FIELD(TKsRootOfBackupStruct, LocalPath, wtText),   // 511 kept: char[512]
//                KS_FIELD(TKsRootOfBackupStruct, Recursive, wtBoolean),
//                KS_FIELD(TKsRootOfBackupStruct, Class, wtInteger).Optional(0),
//            };
//            return fields;
//        }
//    A field is required unless .Optional(...) / .OptionalText(...) / .OptionalBy(...) says
//    otherwise. KS_FIELD_KEY names a key that differs from the member. .ReadAs(type) reads a
//    key with another type than it is written with; .Keep(n) cuts a std::string member to n
//    characters (a char[N] member always keeps N - 1); .WrittenWith(feature) writes a key
//    only when the feature mask given to the encoder holds that platform feature.
//    .SessionDate() marks a date of the catalog that crosses a session's edge: it is written
//    and read through the crossing in force on the thread (ksDateCrossing.h). Every other
//    date key is a reading of the clock of the side that made it (a file's dates, an
//    operation record's) and travels as it is.
// 3. The family's codec operations are one-liners over the table: EncodeRecord /
//    DecodeRecord under an index (-1 bare keys, i >= 0 for Name[i]), EncodeRecordList /
//    DecodeRecordList for "Count" and the elements. What travels over a connection is
//    ksCommandCodec.h's: WriteRecordResponse / WriteListResponse for replies,
//    ReadRequestMessage for the property block of a request, WriteQuery and
//    ReadResponseMessage on the client side, WriteRecordPacket / ReadRecordPackets /
//    WriteInPackets for multi-packet replies. A command's single key (an identifier, a
//    flag) is a one-key table declared once with KS_SINGLE_KEY, never a key name passed to a
//    reader or a writer.
// 4. The codec "classes" TKsGatewayStack, TKsAdminStack, TKsBlockStack and TKsBackupStack
//    are namespaces, because a C++ class cannot be extended outside its one definition and
//    every family lives in its own unit. A family header reopens the namespace of its codec
//    class and declares its operations there; the .cpp defines them qualified
//    (void TKsGatewayStack::EncodeBackupStruct(...)). Calls read as the operation names do:
//    TKsGatewayStack::ReadGetBackupInfosRequest(Handler, BackupID). The bases are using-
//    directives: TKsAdminStack sees every TKsGatewayStack operation, TKsBackupStack every
//    TKsBlockStack one; the message routines themselves are called as TKsStackBase::....
//
// Use by the server: the dispatch reads a query's status line; the handler calls
// Read<Command>Request (which reads the property block, so the connection is at the next
// message even when the request had no properties), does its work, and answers with
// Write<Command>Response, TKsStackBase::SendOK or an error reply. A decoding failure leaves
// the reader as an exception, before anything of the request was acted on; what to answer
// then is the command layer's.
// Use by the gateway library and the client kernel: build the request with EncodeRecord or
// the Add*Property routines, send it with WriteQuery (session id after the at sign), then read
// the reply with the family's Read...Response, or with DecodeRecord / DecodeRecordList /
// ReadRecordPackets over ReadResponseMessage and the family's published field table.
//
// Decoding failures are the message layer's: a missing required key raises
// EKsPropertyNotExists "The requested property (\"%s\") does not exists." (the key with its
// index), a text that does not convert raises EKsPropertyBadType.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ksClock.h"
#include "ksStackBase.h"
#include "ksText.h"

// How a value travels: one of the message layer's typed values.
enum TKsWireType : uint8_t {
    wtText,
    wtBoolean,
    wtInteger,  // 32-bit signed
    wtCardinal, // 32-bit unsigned; read as a 64-bit integer whose low 32 bits are kept
    wtByte,     // read as a 32-bit integer whose low 8 bits are kept
    wtInt64,
    wtDate, // seconds since 1970-01-01 00:00 of the local clock
};

// A value between a record field and the wire: Number for Booleans and integers (a field of
// any integer width is widened to it, an unsigned one zero-extended), Date for date-times,
// Text for texts.
struct TKsWireValue {
    int64_t Number = 0;
    TDateTime Date = 0;
    std::string Text;
};

// The feature mask an encoder writes everything with.
inline constexpr uint8_t kKsAllFeatures = 0xFF;
// A field that is written whatever the mask.
inline constexpr uint8_t kKsNoFeature = 0xFF;

// The hash by which a property name is matched first (FNV-1a over the name with A to Z
// folded, as SameText compares names); equal names without regard to case hash alike.
uint32_t KsFoldedNameHash(std::string_view Name);

// One key of a record's wire form. Built with KS_FIELD / KS_FIELD_KEY and the modifiers.
template <typename R>
struct TKsRecordField {
    using TLoad = void (*)(const R&, TKsWireValue&);
    using TStore = void (*)(R&, const TKsWireValue&);
    using TDefaultBy = void (*)(R&);

    std::string Key;
    uint32_t KeyHash = 0;          // KsFoldedNameHash(Key)
    TKsWireType Type = wtText;     // written as
    TKsWireType ReadType = wtText; // read as
    TLoad Load = nullptr;
    TStore Store = nullptr;
    // Characters a text keeps on reading; npos keeps all.
    size_t MaxLength = std::string::npos;
    bool Required = true;
    // What a missing optional key stores (DefaultBy, when set, fills the field instead; it
    // runs after the fields before it in the table were decoded).
    TKsWireValue Default;
    TDefaultBy DefaultBy = nullptr;
    // A platform feature (pfSize...) the key is written with, or kKsNoFeature.
    uint8_t Feature = kKsNoFeature;
    // A date (wtDate, or seconds since 1970 in an integer type) in the session's frame on the
    // wire: converted through the thread's crossing on writing and on reading.
    bool CrossesSession = false;

    TKsRecordField Optional(int64_t Value = 0) &&
    {
        Required = false;
        Default.Number = Value;
        return std::move(*this);
    }
    TKsRecordField OptionalText(std::string Value) &&
    {
        Required = false;
        Default.Text = std::move(Value);
        return std::move(*this);
    }
    TKsRecordField OptionalDate(TDateTime Value) &&
    {
        Required = false;
        Default.Date = Value;
        return std::move(*this);
    }
    TKsRecordField OptionalBy(TDefaultBy Fill) &&
    {
        Required = false;
        DefaultBy = Fill;
        return std::move(*this);
    }
    TKsRecordField ReadAs(TKsWireType Type_) &&
    {
        ReadType = Type_;
        return std::move(*this);
    }
    TKsRecordField Keep(size_t Characters) &&
    {
        MaxLength = std::min(MaxLength, Characters);
        return std::move(*this);
    }
    TKsRecordField WrittenWith(uint8_t Feature_) &&
    {
        Feature = Feature_;
        return std::move(*this);
    }
    TKsRecordField SessionDate() &&
    {
        CrossesSession = true;
        return std::move(*this);
    }
};

template <typename R>
using TKsRecordFields = std::vector<TKsRecordField<R>>;

// Key is moved into the field; clang-tidy does not see a move into a member of a dependent type.
template <typename R, typename M>
// NOLINTNEXTLINE(performance-unnecessary-value-param)
TKsRecordField<R> KsMakeField(std::string Key, TKsWireType Type, typename TKsRecordField<R>::TLoad Load,
                              typename TKsRecordField<R>::TStore Store)
{
    TKsRecordField<R> field;
    field.Key = std::move(Key);
    field.KeyHash = KsFoldedNameHash(field.Key);
    field.Type = Type;
    field.ReadType = Type;
    field.Load = Load;
    field.Store = Store;
    if constexpr (std::is_array_v<M>) {
        static_assert(std::extent_v<M> > 0);
        field.MaxLength = std::extent_v<M> - 1;
    }
    return field;
}

// The member is named in the lambdas (not bound to a reference) so that members of packed
// records are read and written with their own alignment. A char[N] member keeps N - 1
// characters, an integer member keeps the low bits of the wire value, a bool is non-zero.
#define KS_FIELD_KEY(R, Member, Key, Type)                                                                             \
    KsMakeField<R, decltype(R::Member)>(                                                                               \
        Key, Type,                                                                                                     \
        [](const auto& r, TKsWireValue& v) {                                                                           \
            using M = std::remove_cvref_t<decltype(r.Member)>;                                                         \
            if constexpr (std::is_array_v<M>) {                                                                        \
                v.Text = CharArrayToString(r.Member);                                                                  \
            } else if constexpr (std::is_same_v<M, std::string>) {                                                     \
                v.Text = r.Member;                                                                                     \
            } else if constexpr (std::is_floating_point_v<M>) {                                                        \
                v.Date = r.Member;                                                                                     \
            } else {                                                                                                   \
                v.Number = static_cast<int64_t>(r.Member);                                                             \
            }                                                                                                          \
        },                                                                                                             \
        [](auto& r, const TKsWireValue& v) {                                                                           \
            using M = std::remove_cvref_t<decltype(r.Member)>;                                                         \
            if constexpr (std::is_array_v<M>) {                                                                        \
                CopyToCharArray(r.Member, v.Text);                                                                     \
            } else if constexpr (std::is_same_v<M, std::string>) {                                                     \
                r.Member = v.Text;                                                                                     \
            } else if constexpr (std::is_floating_point_v<M>) {                                                        \
                r.Member = v.Date;                                                                                     \
            } else if constexpr (std::is_same_v<M, bool>) {                                                            \
                r.Member = v.Number != 0;                                                                              \
            } else {                                                                                                   \
                r.Member = static_cast<M>(v.Number);                                                                   \
            }                                                                                                          \
        })

#define KS_FIELD(R, Member, Type) KS_FIELD_KEY(R, Member, #Member, Type)

// Finds the properties of a message by name, without regard to case; when a name arrived
// several times the last arrival wins (the first part in Parts order, as FindProperty).
// Large messages (lists, packets) get an index built once, so that decoding a list does not
// scan the whole message for every key. Since the keys of a record are read in the order they
// were written, a large message is first tried at the parts next to the one found last (after
// it, or before it in a block read from a connection, whose parts are held last line first),
// and the index is consulted only when that guess misses: a list then decodes with its parts read in
// order instead of with a cache miss in an index of millions of keys for every field. The
// message must outlive the lookup; the guess is state of its own, so one lookup serves one
// thread at a time.
class TKsPropertyLookup {
public:
    explicit TKsPropertyLookup(const TKsMessage& Message);

    const TKsMessage& Message() const { return FMessage; }
    // False when there is no such property.
    bool Find(const std::string& Name, std::string& Value) const;
    // The text of the property; when it is missing: Found false and Default, or with
    // Required EKsPropertyNotExists.
    std::string Text(const std::string& Name, bool Required, bool& Found) const;

private:
    // The slot of FIndex where Name is or would go (an empty slot when it is not there).
    size_t Slot(std::string_view Name, uint32_t Hash) const;

    const TKsMessage& FMessage;
    // Open-addressed index of the first part of each name, empty for small messages: a slot
    // holds the name's case-folded hash in its high half and the part's index + 1 in its low
    // half (0: free). One flat table, so that building it allocates nothing per name.
    std::vector<uint64_t> FIndex;
    // Per part of an indexed message: whether it is the first part of its name, the one a
    // lookup by name finds (a guess that lands on a later duplicate is a miss).
    std::vector<bool> FFirstOfName;
    // The part found last; its neighbours are where the next key is looked for first (the
    // start value makes the first guess part 0).
    mutable size_t FLast = static_cast<size_t>(-1);
};

// The parts of a request of a few dozen properties with their names hashed once, for
// decoding its records straight from them (DecodeRecord over a TKsPartKeys): each key of a
// table is matched by its hash, kept in the field, before its name is compared, and no name
// is built nor any value copied on the way, as a lookup does. Every stored file's PutFile
// request is decoded this way, and every block header. It finds what TKsPropertyLookup
// finds: names without regard to case, and of a name that arrived several times the first
// part in Parts order. Bare keys only (no Name[i]); the message must outlive it.
class TKsPartKeys {
public:
    explicit TKsPartKeys(const TKsMessage& Message);

    const TKsMessage& Message() const { return FMessage; }
    // The index of the first part named Key, whose KsFoldedNameHash is KeyHash; -1 when there
    // is none.
    int32_t Find(std::string_view Key, uint32_t KeyHash) const;

private:
    const TKsMessage& FMessage;
    std::vector<uint32_t> FHashes; // KsFoldedNameHash of each part's name, in Parts order
};

// ---- One key ------------------------------------------------------------------------------

// A record of one key: the request or reply of a command that carries one value.
template <typename T>
struct TKsSingleKey {
    T Value{};
};

template <typename T>
using TKsSingleKeyFields = TKsRecordFields<TKsSingleKey<T>>;

// The wire form of one key; .Optional(...) and the other modifiers apply to the result.
template <typename T>
TKsRecordField<TKsSingleKey<T>> KsSingleKeyField(const char* Key, TKsWireType Type)
{
    using R = TKsSingleKey<T>;
    return KS_FIELD_KEY(R, Value, Key, Type);
}

// Defines Name(), the table of one required key, built on first use. A record family
// declares each of its single keys once with it, in its own unit, and reads and writes the key
// through that table only: KS_SINGLE_KEY(BackupIDFields, int64_t, "BackupID", wtInt64). Name
// may be qualified (TKsGatewayStack::BackupIDFields) to define a table the family's header
// publishes. A key that needs a modifier gets a function of its own.
#define KS_SINGLE_KEY(Name, T, Key, Type)                                                                              \
    const TKsSingleKeyFields<T>& Name()                                                                                \
    {                                                                                                                  \
        static const TKsSingleKeyFields<T> fields = {KsSingleKeyField<T>(Key, Type)};                                  \
        return fields;                                                                                                 \
    }

// ---- Values -------------------------------------------------------------------------------

// Appends Name with Value in the form of Type.
void KsAddWireValue(TKsMessage& Message, const std::string& Name, TKsWireType Type, const TKsWireValue& Value);
// The value of a property text read as Type; EKsPropertyBadType when it does not convert.
TKsWireValue KsWireValueOf(TKsWireType Type, std::string_view Text);
// The same for the property Name: a text that does not convert raises EKsPropertyBadType
// naming it (KsRaiseBadProperty).
TKsWireValue KsWireValueOf(TKsWireType Type, std::string_view Text, std::string_view Name);
// A property read as Type: the default when missing (EKsPropertyNotExists when Required).
TKsWireValue KsReadWireValue(const TKsPropertyLookup& Lookup, const std::string& Name, TKsWireType Type, bool Required,
                             const TKsWireValue& Default, bool& Found);
// The feature mask of a transaction: the features both platforms have.
uint8_t KsCommonFeatures(uint8_t PlatformA, uint8_t PlatformB);
// A session date of Type (a date-time, else whole seconds) through the thread's crossing: as
// the wire carries it, and back (ksDateCrossing.h).
void KsSessionDateToWire(TKsWireType Type, TKsWireValue& Value);
void KsSessionDateFromWire(TKsWireType Type, TKsWireValue& Value);

// ---- Records ------------------------------------------------------------------------------

// Appends the record's keys under Index (-1: bare keys; i >= 0: Key[i]) in table order; a
// key gated by a feature is written only when Features holds it.
template <typename R>
void EncodeRecord(const TKsRecordFields<R>& Fields, const R& Record, TKsMessage& Message, int32_t Index,
                  uint8_t Features = kKsAllFeatures)
{
    for (const TKsRecordField<R>& field : Fields) {
        if (field.Feature != kKsNoFeature && (field.Feature > 7 || !(Features & (1u << field.Feature)))) {
            continue;
        }
        TKsWireValue value;
        field.Load(Record, value);
        if (field.CrossesSession) {
            KsSessionDateToWire(field.Type, value);
        }
        KsAddWireValue(Message, TKsStackBase::IndexedName(field.Key, Index), field.Type, value);
    }
}

// Stores one field into Record: the property's Text read as the field's type when Found,
// else the field's default. The caller has raised already for a required field not found.
template <typename R>
void KsDecodeField(const TKsRecordField<R>& Field, R& Record, bool Found, std::string_view Text)
{
    if (!Found && Field.DefaultBy != nullptr) {
        Field.DefaultBy(Record);
        return;
    }
    TKsWireValue value = Found ? KsWireValueOf(Field.ReadType, Text, Field.Key) : Field.Default;
    if (value.Text.size() > Field.MaxLength) {
        value.Text.resize(Field.MaxLength);
    }
    if (Found && Field.CrossesSession) {
        KsSessionDateFromWire(Field.ReadType, value);
    }
    Field.Store(Record, value);
}

// Raises EKsPropertyNotExists for a missing Key, with the message layer's text.
[[noreturn]] void KsRaiseMissingProperty(const std::string& Key);
// Raises EKsPropertyBadType for Key's value that does not convert, with the message layer's
// text (TKsStackBase::RaiseBadProperty).
[[noreturn]] void KsRaiseBadProperty(std::string_view Key);

// Reads the record's keys under Index into Record, whatever the features, field after field
// in table order: a missing optional key takes its default, a missing required one raises
// EKsPropertyNotExists, a value that does not convert EKsPropertyBadType.
template <typename R>
void DecodeRecord(const TKsRecordFields<R>& Fields, const TKsPropertyLookup& Lookup, int32_t Index, R& Record)
{
    for (const TKsRecordField<R>& field : Fields) {
        bool found = false;
        const std::string text = Lookup.Text(TKsStackBase::IndexedName(field.Key, Index), field.Required, found);
        KsDecodeField(field, Record, found, text);
    }
}

// The same for bare keys, straight from the parts: the same record, defaults and failures.
template <typename R>
void DecodeRecord(const TKsRecordFields<R>& Fields, const TKsPartKeys& Parts, R& Record)
{
    for (const TKsRecordField<R>& field : Fields) {
        const int32_t part = Parts.Find(field.Key, field.KeyHash);
        if (part < 0 && field.Required) {
            KsRaiseMissingProperty(field.Key);
        }
        KsDecodeField(field, Record, part >= 0,
                      part >= 0 ? Parts.Message().Parts[static_cast<size_t>(part)].Value : std::string_view());
    }
}

// Bare keys (Index -1) are decoded straight from the parts, keys under an index through a
// lookup.
template <typename R>
void DecodeRecord(const TKsRecordFields<R>& Fields, const TKsMessage& Message, int32_t Index, R& Record)
{
    if (Index < 0) {
        DecodeRecord(Fields, TKsPartKeys(Message), Record);
    } else {
        DecodeRecord(Fields, TKsPropertyLookup(Message), Index, Record);
    }
}

// A text of a request longer than the record's field keeps: DecodeRecord cuts it, and a
// store that kept it cut would keep another name, perhaps ending in part of a character.
struct TKsLongText {
    std::string Key;   // the field's key; empty: every text checked fits
    size_t Length = 0; // bytes the request gave
    size_t Room = 0;   // bytes the field keeps
};

// The first of the text fields named Keys (bare keys of Message, in table order) whose value is
// longer than its field keeps; Key empty when they all fit. Only the fields a command stores
// are named: a text it ignores may be of any length.
template <typename R>
TKsLongText KsFirstLongText(const TKsRecordFields<R>& Fields, const TKsMessage& Message,
                            std::initializer_list<std::string_view> Keys)
{
    const TKsPartKeys parts(Message);
    for (const TKsRecordField<R>& field : Fields) {
        if (field.ReadType != wtText || field.MaxLength == std::string::npos ||
            std::find(Keys.begin(), Keys.end(), std::string_view(field.Key)) == Keys.end()) {
            continue;
        }
        const int32_t part = parts.Find(field.Key, field.KeyHash);
        if (part >= 0) {
            const size_t length = Message.Parts[static_cast<size_t>(part)].Value.size();
            if (length > field.MaxLength) {
                return TKsLongText{field.Key, length, field.MaxLength};
            }
        }
    }
    return {};
}

// ---- Lists --------------------------------------------------------------------------------

// "Count" (Integer), then each element under its index.
template <typename R>
void EncodeRecordList(const TKsRecordFields<R>& Fields, const std::vector<R>& Items, TKsMessage& Message,
                      uint8_t Features = kKsAllFeatures)
{
    // Each element writes at most one property per field: the room is made once, instead of
    // being regrown (and every property moved) step by step over a long list.
    Message.Parts.reserve(Message.Parts.size() + 1 + Items.size() * Fields.size());
    TKsStackBase::AddIntegerProperty(Message, "Count", static_cast<int32_t>(Items.size()));
    for (size_t i = 0; i < Items.size(); ++i) {
        EncodeRecord(Fields, Items[i], Message, static_cast<int32_t>(i), Features);
    }
}

// The element count announced under CountKey (required), read as CountType: an Integer, or
// for wtInt64 the low 32 bits of a 64-bit value. A negative count, or one larger than the
// message's number of properties (every element carries at least one), raises
// EKsPropertyBadType before anything is allocated for it.
int32_t KsReadElementCount(const TKsPropertyLookup& Lookup, const std::string& CountKey,
                           TKsWireType CountType = wtInteger);

// Reads "Count" and the elements 0 to Count - 1, appended to Items (the list is not cleared,
// so that the packets of one reply collect into one list). Items is a vector, or any list of
// R with emplace_back, size and resize (a TKsChunkList for the long replies). A missing
// required key of any element fails the whole read.
template <typename R, typename TList>
void DecodeRecordList(const TKsRecordFields<R>& Fields, const TKsPropertyLookup& Lookup, TList& Items,
                      const std::string& CountKey = "Count", TKsWireType CountType = wtInteger)
{
    static_assert(std::is_same_v<typename TList::value_type, R>);
    const int32_t count = KsReadElementCount(Lookup, CountKey, CountType);
    // Grown element by element: room is made only for what decoded, whatever count was
    // announced (a short element list then costs no more than its own size). Each element is
    // decoded where it stays; a failed read takes back what it appended.
    const size_t before = Items.size();
    try {
        for (int32_t i = 0; i < count; ++i) {
            DecodeRecord(Fields, Lookup, i, Items.emplace_back());
        }
    } catch (...) {
        Items.resize(before);
        throw;
    }
}

template <typename R>
void DecodeRecordList(const TKsRecordFields<R>& Fields, const TKsMessage& Message, std::vector<R>& Items,
                      const std::string& CountKey = "Count")
{
    DecodeRecordList(Fields, TKsPropertyLookup(Message), Items, CountKey);
}
