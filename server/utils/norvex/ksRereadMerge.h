#pragma once
// The save of an edit dialog whose record another console may have changed since the dialog
// read it: the record is read again from the server, only what this dialog changed goes over
// it (MergeChangedFields), and a field changed meanwhile to another value is asked about
// (ConfirmOverwrite) before anything is sent. The user, group and storage account dialogs save
// through RereadAndMerge; the backup and server configuration dialogs read again among other
// requests whose failures they word themselves, and merge through MergeConfirmed.
//
// GUI thread: the read runs behind the wait window, and the boxes are shown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ksRecordMerge.h"
#include "linkgate.h"

class QWidget;

// Reads the record again: Call runs as RunSessionRequest runs it (a session the server lost is
// renewed once, and Settings and Session then hold the new one). False when it failed, said in
// an error box over Parent: GoneText when it is not empty and the server no longer has the
// record (566), else the failure of a read made before a store (ShowSaveFailure, Read). Gone,
// when given, is set to whether the failure was the record's absence (566). EarlierSaveGivenUp:
// as ShowSaveFailure takes it.
bool ReadRecordAgain(QWidget* Parent, TKsConnectionSettings& Settings, int64_t& Session,
                     const std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)>& Call,
                     const std::string& GoneText, bool* Gone = nullptr, bool EarlierSaveGivenUp = false);

// What to send for Mine, the record Read as this dialog changed it: the record as Get reads it
// now (ReadRecordAgain, with GoneText), with the fields of Fields that this dialog changed taken
// from Mine (MergeChangedFields), once the administrator agreed to replace those changed
// meanwhile (ConfirmOverwrite). Nothing when the read failed (said; Gone as ReadRecordAgain sets
// it) or he answered No. GivenUp: what an earlier save of this dialog sent before its wait was
// given up (nullptr when none was): its values are this dialog's own, and a failed read says
// that it may still land.
template <typename TRecord>
std::optional<TRecord> RereadAndMerge(
    QWidget* Parent, TKsConnectionSettings& Settings, int64_t& Session, const TRecord& Read, const TRecord& Mine,
    const std::vector<TKsMergedField<TRecord>>& Fields,
    const std::type_identity_t<
        std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session, TRecord& Current)>>& Get,
    const std::string& GoneText = {}, bool* Gone = nullptr, const TRecord* GivenUp = nullptr)
{
    TRecord current{};
    const auto read = [&](const TKsConnectionSettings& Connection, int64_t Current) {
        return Get(Connection, Current, current);
    };
    if (!ReadRecordAgain(Parent, Settings, Session, read, GoneText, Gone, GivenUp != nullptr)) {
        return std::nullopt;
    }
    return MergeConfirmed(Parent, Read, Mine, current, Fields, GivenUp);
}
