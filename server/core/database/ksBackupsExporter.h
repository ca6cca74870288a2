#pragma once
// The catalog rows of one backup written out as fast-ini text and read back into a catalog as
// a new backup with new identifiers. The storage writes the metadata and content exports into
// the backup folder at each commit; the ExportBackup and ImportBackup administration commands
// send and receive the same texts.
//
// Sections are named "K=<kind>; O=<old id>" (kind 1 backup, 2 program, 3 validator, 4 filter,
// 5 root, 6 file, 7 version, 8 backup version, 9 account (O = the backup's id), 10
// association, 11 user, 12 group). The metadata export holds kinds 1, 5, 9, 2, 10, 11, 12, 3
// and 4; the content export kinds 6, 7 and 8. Values: decimal integers, -1 or 0 for Booleans,
// raw text, dates as whole seconds since 1970 of the clock the catalog keeps them on. The dates
// of runs (CSD, CED of kind 8) are UTC instants, which each backup version section says by its
// key Z=UTC; a section without it was written before the catalog kept instants, when those dates
// were readings of the server's local clock, and the import takes them in its own server's zone
// (see ksZoneReadings.h). The versions' file dates are the client's readings in every export.
// User sections carry no password hash: it is as good as a password, and these sections are
// never read back.
//
// The export and import operations run their statements on a driver the caller has connected,
// without taking its operation lock (the caller holds it or is the driver's only user);
// imported rows go into the driver's current transaction, which the caller ends. Each returns
// false when any step failed (rows already inserted stay in the transaction); LastError then
// says which step and why. Rows that cannot be mapped (a file of an unknown root, a version of
// an unknown file or backup version, a validator of an unknown root) are skipped.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ksFastIniSerializer.h"
#include "ksKestrumDbDriver.h"
#include "ksStreams.h"

// Section kinds of an export.
enum TKsExportKind : uint8_t {
    ekBackup = 1,
    ekProgram = 2,
    ekValidator = 3,
    ekFilter = 4,
    ekRoot = 5,
    ekFile = 6,
    ekVersion = 7,
    ekBackupVersion = 8,
    ekAccount = 9,
    ekAssociation = 10,
    ekUser = 11,
    ekGroup = 12,
};

// The key of a backup version section that names the clock of its dates, and its one value.
inline constexpr char kRunDatesClockKey[] = "Z";
inline constexpr char kRunDatesOnUtc[] = "UTC";

class TKsBackupSerializer : public TKsFastIniSerializer {
public:
    // A new empty memory stream of its own.
    TKsBackupSerializer();
    // The caller's stream (not owned, must outlive the serializer), loaded at once from its
    // current position.
    explicit TKsBackupSerializer(TKsStream& Stream);

    void SaveToOwnStream() { SaveToStream(*FStream); }
    // SaveToOwnStream, then the stream.
    TKsStream& GetStream();
    void LoadFromOwnStream() { LoadFromStream(*FStream); }
    TKsStream& Stream() { return *FStream; }

    // Opens the write section "K=<Kind>; O=<OldID>"; false when one is open already (the row
    // is then not written).
    bool BeginExportSection(uint8_t Kind, int64_t OldID);
    void EndExportSection() { CloseWriteSection(); }

    void WriteExportString(const std::string& Key, const std::string& Value) { WriteString(Key, Value); }
    void WriteExportInteger(const std::string& Key, int32_t Value) { WriteInteger(Key, Value); }
    void WriteExportInt64(const std::string& Key, int64_t Value) { WriteInteger(Key, Value); }
    void WriteExportBool(const std::string& Key, bool Value) { WriteBool(Key, Value); }
    void WriteExportDate(const std::string& Key, TDateTime Value);

    // Defaults when absent or not a number: "", 0, 0, false, 1970-01-01.
    std::string ReadExportString(const std::string& Key) const { return ReadString(Key, ""); }
    int32_t ReadExportInteger(const std::string& Key) const { return ReadInteger(Key, 0); }
    int64_t ReadInt64(const std::string& Key) const;
    bool ReadExportBool(const std::string& Key) const { return ReadBool(Key, false); }
    TDateTime ReadDate(const std::string& Key) const;
    // The low 32 bits of a 64-bit value.
    int32_t ReadExportInt64AsInteger(const std::string& Key) const;

    // The walk over the sections of one kind, in the order of their names: FirstSection opens
    // the first one (false when the kind has none), NextSection the next one of the same kind
    // (false at the end), CloseSection ends the walk.
    bool FirstSection(uint8_t Kind, int64_t& OldID);
    bool NextSection(int64_t& OldID);
    void CloseSection();

    // "K=<kind>; O=<id>" in any case, blanks before an item skipped; Kind keeps the low byte
    // of K. False when K or O is missing or not a number.
    static bool ParseSectionName(const std::string& Name, uint8_t& Kind, int64_t& OldID);

private:
    std::unique_ptr<TKsMemoryStream> FOwnStream;
    TKsStream* FStream = nullptr;
    int32_t FCurrentIndex = -1;
    uint8_t FCurrentKind = 0;
};

// Old identifiers (of the export text) to new ones (of the catalog).
class TKsIDMap {
public:
    // A second line for the same old identifier is ignored.
    void AddID(int64_t OldID, int64_t NewID);
    bool TryGetNewID(int64_t OldID, int64_t& NewID) const;
    // EKsException "ID %d not found in the map." when absent.
    int64_t GetNewID(int64_t OldID) const;
    size_t Count() const { return FMap.size(); }
    // The lines "old=new" in the map's order (of the old identifiers' texts).
    std::vector<std::string> Lines() const;

private:
    struct TTextOrder {
        bool operator()(const std::string& A, const std::string& B) const { return CompareFastIniNames(A, B) < 0; }
    };
    std::map<std::string, int64_t, TTextOrder> FMap; // decimal old id -> new id
};

// Appends the lines of Map to List.
void WriteIDMapLines(std::vector<std::string>& List, const TKsIDMap& Map);

// The export and import operations; see the top of this file. LastError (when not null) gets
// the failure's message.
bool ExportBackupMetadata(TKsServerDbDriver& Driver, TKsBackupSerializer& Serializer, int64_t BackupID,
                          std::string* LastError = nullptr);
bool ExportBackupContent(TKsServerDbDriver& Driver, TKsBackupSerializer& Serializer, int64_t BackupID,
                         std::string* LastError = nullptr);
// A new backup from a metadata text: its storage account (AccessString taken as it is, or its
// pairs set into the exported account path; with ReuseAccount an account of the same path is
// used instead of a new one), the backup row (empty and succeeded when ForceEmptySucceeded,
// read-only when ReadOnly), programs, roots (RootMap gets old -> new), validators and
// filters; with AddAssociation UserID is associated with the rights of its group's mask.
bool ImportBackupMetadata(bool AddAssociation, const std::string& AccessString, bool UseAccessStringAsIs,
                          int64_t& NewBackupID, TKsBackupSerializer& Serializer, TKsServerDbDriver& Driver,
                          TKsIDMap& RootMap, bool ReadOnly, bool ForceEmptySucceeded, bool ReuseAccount, int64_t UserID,
                          std::string* LastError = nullptr);
// The backup versions, files and versions of a content text into NewBackupID; VersionLines
// gets "old=new" of every imported version.
bool ImportBackupContent(TKsServerDbDriver& Driver, TKsBackupSerializer& Serializer, const TKsIDMap& RootMap,
                         std::vector<std::string>& VersionLines, int64_t NewBackupID, std::string* LastError = nullptr);

// The two exports as the storage writes them at a commit: the text of the backup's rows at
// Dest's position. False when any step failed (Dest may hold part of the text).
bool ExportBackupMetadataToStream(TKsServerDbDriver& Driver, int64_t BackupID, TKsStream& Dest);
bool ExportBackupContentToStream(TKsServerDbDriver& Driver, int64_t BackupID, TKsStream& Dest);
