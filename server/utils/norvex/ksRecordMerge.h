#pragma once
// What a dialog sends when it saves a record that another console may have changed since the
// dialog read it: the record as the server has it now, with only the fields this dialog
// changed taken from the dialog. A field both changed (to different values) is a conflict the
// administrator is told of before his value replaces the other one. Every dialog that saves a
// record read earlier (group, storage account, backup and its users' rights, user, server
// configuration) merges through MergeChangedFields with a table of the fields it shows; one
// record merged and asked about is MergeConfirmed, read again first RereadAndMerge
// (ksRereadMerge.h).
//
// Plain functions; ConfirmOverwrite and MergeConfirmed show a box (GUI thread).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

// One field of a record as a dialog shows it: its label in the dialog, its value as text (to
// compare), how a record takes it from another, and how a question shows a value (Shown; the
// value's text itself when empty).
template <typename TRecord>
struct TKsMergedField {
    TKsMergedField(std::string FieldLabel, std::function<std::string(const TRecord&)> FieldValue,
                   std::function<void(TRecord& To, const TRecord& From)> FieldTake,
                   std::function<std::string(const std::string& Value)> FieldShown = {})
        : Label(std::move(FieldLabel)), Value(std::move(FieldValue)), Take(std::move(FieldTake)),
          Shown(std::move(FieldShown))
    {
    }

    std::string Label;
    std::function<std::string(const TRecord&)> Value;
    std::function<void(TRecord& To, const TRecord& From)> Take;
    std::function<std::string(const std::string& Value)> Shown;
};

// A field that this dialog and another console both changed, to different values: its label,
// the other console's value and this dialog's, as the question shows them.
struct TKsFieldConflict {
    std::string Label;
    std::string Theirs;
    std::string Mine;

    bool operator==(const TKsFieldConflict&) const = default;
};

// A box's state as a question shows it: "coch\xE9\x65" or "non coch\xE9\x65".
std::string BoxValueText(bool Checked);

// A field of one bit of a record's word of boxes (a right): "1" or "0", and only that bit taken,
// the word's other bits kept, so that two consoles that changed different boxes do not conflict
// and a question names the box. Get and Set read and write the word; CheckedWhenSet: whether the
// box is checked when the bit is set (a bit that refuses what its box grants is not).
template <typename TRecord>
TKsMergedField<TRecord> MergedBit(std::string Label, uint32_t Bit, uint32_t (*Get)(const TRecord&),
                                  void (*Set)(TRecord&, uint32_t), bool CheckedWhenSet = true)
{
    const uint32_t mask = uint32_t{1} << Bit;
    return {std::move(Label), [Get, mask](const TRecord& R) { return std::string((Get(R) & mask) != 0 ? "1" : "0"); },
            [Get, Set, mask](TRecord& To, const TRecord& From) { Set(To, (Get(To) & ~mask) | (Get(From) & mask)); },
            [CheckedWhenSet](const std::string& Value) { return BoxValueText((Value == "1") == CheckedWhenSet); }};
}

// How a question shows a field whose value is an object's id: "<What> #<id>".
inline std::function<std::string(const std::string&)> ShownAsId(std::string What)
{
    return [What = std::move(What)](const std::string& Value) { return What + " #" + Value; };
}

// Current with each field of Fields that the dialog changed (Mine differs from Read) taken from
// Mine. Conflicts: the fields changed here and, to another value, elsewhere. GivenUp: what an
// earlier save of this dialog sent before its wait was given up, which the server may have
// stored since: a value the server holds from it is this dialog's own, no other console's.
template <typename TRecord>
TRecord MergeChangedFields(const TRecord& Read, const TRecord& Mine, const TRecord& Current,
                           const std::vector<TKsMergedField<TRecord>>& Fields, std::vector<TKsFieldConflict>& Conflicts,
                           const TRecord* GivenUp = nullptr)
{
    TRecord merged = Current;
    Conflicts.clear();
    for (const TKsMergedField<TRecord>& field : Fields) {
        const std::string read = field.Value(Read);
        const std::string mine = field.Value(Mine);
        if (mine == read) {
            continue;
        }
        const std::string current = field.Value(Current);
        if (current != read && current != mine && (GivenUp == nullptr || current != field.Value(*GivenUp))) {
            const auto shown = [&field](const std::string& Value) { return field.Shown ? field.Shown(Value) : Value; };
            Conflicts.push_back({field.Label, shown(current), shown(mine)});
        }
        field.Take(merged, Mine);
    }
    return merged;
}

// "Depuis l'ouverture de ce dialogue, un autre poste a modifié :", a line for each field with
// both values ("- "<label>" : "<theirs>" (ce dialogue : "<mine>")"), then the question whether
// this dialog's values replace the other's.
std::string ConflictQuestion(const std::vector<TKsFieldConflict>& Conflicts);
// True when Conflicts is empty, or when the administrator answers Yes to ConflictQuestion.
bool ConfirmOverwrite(QWidget* Parent, const std::vector<TKsFieldConflict>& Conflicts);

// The merge of Read, Mine and Current (MergeChangedFields, with GivenUp), once the administrator
// agreed to replace the fields changed meanwhile (ConfirmOverwrite over Parent); nothing when he
// answered No.
template <typename TRecord>
std::optional<TRecord> MergeConfirmed(QWidget* Parent, const TRecord& Read, const TRecord& Mine, const TRecord& Current,
                                      const std::vector<TKsMergedField<TRecord>>& Fields,
                                      const TRecord* GivenUp = nullptr)
{
    std::vector<TKsFieldConflict> conflicts;
    TRecord merged = MergeChangedFields(Read, Mine, Current, Fields, conflicts, GivenUp);
    if (!ConfirmOverwrite(Parent, conflicts)) {
        return std::nullopt;
    }
    return merged;
}
