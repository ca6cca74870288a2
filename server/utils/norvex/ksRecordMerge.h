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
// compare), and how a record takes it from another.
template <typename TRecord>
struct TKsMergedField {
    std::string Label;
    std::function<std::string(const TRecord&)> Value;
    std::function<void(TRecord& To, const TRecord& From)> Take;
};

// A field of one bit of a record's word of boxes (a right): "1" or "0", and only that bit taken,
// the word's other bits kept, so that two consoles that changed different boxes do not conflict
// and a question names the box. Get and Set read and write the word.
template <typename TRecord>
TKsMergedField<TRecord> MergedBit(std::string Label, uint32_t Bit, uint32_t (*Get)(const TRecord&),
                                  void (*Set)(TRecord&, uint32_t))
{
    const uint32_t mask = uint32_t{1} << Bit;
    return {std::move(Label), [Get, mask](const TRecord& R) { return std::string((Get(R) & mask) != 0 ? "1" : "0"); },
            [Get, Set, mask](TRecord& To, const TRecord& From) { Set(To, (Get(To) & ~mask) | (Get(From) & mask)); }};
}

// Current with each field of Fields that the dialog changed (Mine differs from Read) taken from
// Mine. Conflicts: the labels of the fields changed here and, to another value, elsewhere.
template <typename TRecord>
TRecord MergeChangedFields(const TRecord& Read, const TRecord& Mine, const TRecord& Current,
                           const std::vector<TKsMergedField<TRecord>>& Fields, std::vector<std::string>& Conflicts)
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
        if (current != read && current != mine) {
            Conflicts.push_back(field.Label);
        }
        field.Take(merged, Mine);
    }
    return merged;
}

// "Depuis l'ouverture de ce dialogue, un autre poste a modifié : "<label>", ... ." and the
// question whether this dialog's values replace those.
std::string ConflictQuestion(const std::vector<std::string>& Labels);
// True when Labels is empty, or when the administrator answers Yes to ConflictQuestion.
bool ConfirmOverwrite(QWidget* Parent, const std::vector<std::string>& Labels);

// The merge of Read, Mine and Current (MergeChangedFields), once the administrator agreed to
// replace the fields changed meanwhile (ConfirmOverwrite over Parent); nothing when he answered
// No.
template <typename TRecord>
std::optional<TRecord> MergeConfirmed(QWidget* Parent, const TRecord& Read, const TRecord& Mine, const TRecord& Current,
                                      const std::vector<TKsMergedField<TRecord>>& Fields)
{
    std::vector<std::string> conflicts;
    TRecord merged = MergeChangedFields(Read, Mine, Current, Fields, conflicts);
    if (!ConfirmOverwrite(Parent, conflicts)) {
        return std::nullopt;
    }
    return merged;
}
