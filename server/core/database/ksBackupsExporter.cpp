// Export of one backup's catalog rows as fast-ini text, and their import as a new backup.

#include "ksBackupsExporter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <string>

#include "ksAccessStrings.h"
#include "ksDbFileVersions.h"
#include "ksDbVersionRows.h"
#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksScopeExit.h"
#include "ksText.h"
#include "ksTrace.h"
#include "ksZoneReadings.h"

// ---------------------------------------------------------------------------------------------
// TKsBackupSerializer

TKsBackupSerializer::TKsBackupSerializer() : FOwnStream(std::make_unique<TKsMemoryStream>()), FStream(FOwnStream.get())
{
}

// Reads existing export text. FStream points at the caller's stream and FOwnStream stays empty, so
// Stream is not owned here and must outlive the serializer.
TKsBackupSerializer::TKsBackupSerializer(TKsStream& Stream) : FStream(&Stream)
{
    LoadFromStream(Stream);
}

// Returns the stream chosen by the constructor: the serializer's own after default construction,
// the caller's after loading. The serializer keeps its pointer to it, so the caller must not free
// it.
TKsStream& TKsBackupSerializer::GetStream()
{
    // Saving comes before the return so that the stream handed out reflects the sections written
    // up to this call.
    SaveToOwnStream();
    return *FStream;
}

// The name carries both the kind and the exported ID: kind 1 with ID 42 becomes "K=1; O=42".
// ParseSectionName reads this form back and FirstSection searches by its beginning, so the three
// must change together. On false no section is open, and the caller must write no keys.
bool TKsBackupSerializer::BeginExportSection(uint8_t Kind, int64_t OldID)
{
    return OpenWriteSection(Format("K=%d; O=%d", Kind, OldID));
}

// The date is stored as a whole number of seconds, which ReadDate turns back. The number does not
// say which clock it was read on, which is why run sections carry a separate clock key.
void TKsBackupSerializer::WriteExportDate(const std::string& Key, TDateTime Value)
{
    WriteInteger(Key, DateTimeToLocalSeconds(Value));
}

// A missing key and text that is not a number both give 0, so a caller cannot tell them from a
// stored 0. The import relies on this: 0 in a reference such as RID, CV or DV means that nothing
// is referred to.
int64_t TKsBackupSerializer::ReadInt64(const std::string& Key) const
{
    return StrToInt64Def(ReadString(Key, ""), 0);
}

// A missing key is read as second 0 and gives the date of that second, not an error.
TDateTime TKsBackupSerializer::ReadDate(const std::string& Key) const
{
    return LocalSecondsToDateTime(ReadInt64(Key));
}

// Keeps the low 32 bits instead of failing on a large value: 4294967297 gives 1 and 4294967295
// gives -1. It serves keys written as 64-bit IDs whose catalog column is imported as a 32-bit
// integer, such as PfID.
int32_t TKsBackupSerializer::ReadExportInt64AsInteger(const std::string& Key) const
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ReadInt64(Key))));
}

// Splits the name at semicolons and accepts K and O in either order and any letter case. Unknown
// items are ignored, the first K and the first O count, and both must be present. "K=1; O=42" is
// cut into "K=1" and " O=42" and yields 1 and 42. Kind and OldID may already have been changed
// when the result is false, so use them only on true.
bool TKsBackupSerializer::ParseSectionName(const std::string& Name, uint8_t& Kind, int64_t& OldID)
{
    bool haveKind = false;
    bool haveOld = false;
    size_t start = 0;
    // The test includes start equal to the size, which happens for an empty name or one ending in
    // a semicolon. That pass sees an empty item and then moves start past the end, so the loop
    // still stops.
    while (start <= Name.size()) {
        size_t end = Name.find(';', start);
        if (end == std::string::npos) {
            end = Name.size();
        }
        std::string item = Name.substr(start, end - start);
        // Drops the space after the semicolon. For an item of spaces alone the search returns
        // npos, and erase then clears the whole item, which the test for '=' skips.
        item.erase(0, item.find_first_not_of(' '));
        const size_t equals = item.find('=');
        if (equals != std::string::npos) {
            const std::string key = item.substr(0, equals);
            const std::string value = item.substr(equals + 1);
            if (SameText(key, "K") && !haveKind) {
                int32_t kind = 0;
                if (!TryStrToInt(value, kind)) {
                    return false;
                }
                Kind = static_cast<uint8_t>(kind);
                haveKind = true;
            } else if (SameText(key, "O") && !haveOld) {
                if (!TryStrToInt64(value, OldID)) {
                    return false;
                }
                haveOld = true;
            }
        }
        start = end + 1;
    }
    return haveKind && haveOld;
}

// Starts a walk over the sections of one kind, ending any walk in progress first, since the
// serializer has room for just one. True means the first section is open for reading and OldID
// holds its exported ID. When the kind has no section the walk stays closed, and OldID may hold
// the ID of some other section.
bool TKsBackupSerializer::FirstSection(uint8_t Kind, int64_t& OldID)
{
    CloseSection();
    int32_t index = 0;
    // The name "K=<kind>" sorts just before every name of its kind and after those of the
    // kinds whose number it merely begins (K=1 before K=1; O=.. before K=10; O=..).
    FindSection(Format("K=%d", Kind), index);
    uint8_t kind = 0;
    // The index is only where the name would stand. It can lie past the last section or on one of
    // another kind, and both mean that nothing was found.
    if (index >= SectionCount() || !ParseSectionName(SectionName(index), kind, OldID) || kind != Kind) {
        return false;
    }
    // The kind and index are remembered for NextSection, which takes neither as an argument.
    FCurrentKind = Kind;
    FCurrentIndex = index;
    return OpenReadSection(index);
}

// Moves to the following section and stops at the first one of another kind, which is enough
// because names are sorted and equal kinds stand together. A false result does not reset the walk,
// so the caller still has to call CloseSection, as ForEachSection does.
bool TKsBackupSerializer::NextSection(int64_t& OldID)
{
    // CloseSection sets the index to -1, so a step after the walk was closed ends here.
    if (FCurrentIndex < 0) {
        return false;
    }
    // Closes just the open section. CloseSection would also clear the kind and index that the next
    // lines need.
    CloseReadSection();
    ++FCurrentIndex;
    uint8_t kind = 0;
    if (FCurrentIndex >= SectionCount() || !ParseSectionName(SectionName(FCurrentIndex), kind, OldID) ||
        kind != FCurrentKind) {
        return false;
    }
    return OpenReadSection(FCurrentIndex);
}

// Ends the walk and forgets its position. FirstSection calls this before anything has been opened,
// so it has to remain harmless with no open section.
void TKsBackupSerializer::CloseSection()
{
    FCurrentKind = 0;
    FCurrentIndex = -1;
    CloseReadSection();
}

// ---------------------------------------------------------------------------------------------
// TKsIDMap

void TKsIDMap::AddID(int64_t OldID, int64_t NewID)
{
    // emplace keeps an existing entry, so when an old ID is added twice the first new ID stays.
    FMap.emplace(IntToStr(OldID), NewID);
}

// On false NewID is left as the caller set it, so the result must be tested before the value is
// used.
bool TKsIDMap::TryGetNewID(int64_t OldID, int64_t& NewID) const
{
    const auto found = FMap.find(IntToStr(OldID));
    if (found == FMap.end()) {
        return false;
    }
    NewID = found->second;
    return true;
}

// For references that must resolve: an unknown ID raises, which ends the surrounding import step,
// whereas callers of TryGetNewID can skip the row.
int64_t TKsIDMap::GetNewID(int64_t OldID) const
{
    int64_t id = 0;
    if (!TryGetNewID(OldID, id)) {
        throw EKsException(Format("ID %d not found in the map.", OldID));
    }
    return id;
}

std::vector<std::string> TKsIDMap::Lines() const
{
    std::vector<std::string> lines;
    lines.reserve(FMap.size());
    for (const auto& [old, id] : FMap) {
        // Gives one line per pair, old ID first: 42 mapped to 900 becomes "42=900".
        lines.push_back(old + "=" + IntToStr(id));
    }
    return lines;
}

// Appends to List without clearing it, so lines already there are kept. Lines() returns a fresh
// vector, so moving the strings out of it leaves the map untouched.
void WriteIDMapLines(std::vector<std::string>& List, const TKsIDMap& Map)
{
    for (std::string& line : Map.Lines()) {
        List.push_back(std::move(line));
    }
}

// ---------------------------------------------------------------------------------------------
// Export

namespace {

// How one key of a section is written from the current row (Clock: the clock of the section's
// dates of runs, no column).
enum class TKeyType { Id, Int, Bool, Text, Date, Empty, Clock };

// Ties a short key of the export text to a catalog column. The keys are the file format: the
// import functions look them up by the same literal names, so renaming one here alone makes the
// import read a default value. Column is not read for the Empty and Clock types.
struct TExportKey {
    const char* Key;
    TKeyType Type;
    const char* Column;
};

// Needs Db to stand on a row and Out to have an open section. Keys are written in the order of the
// table passed in.
void WriteRow(TKsServerDbDriver& Db, TKsBackupSerializer& Out, const std::vector<TExportKey>& Keys)
{
    for (const TExportKey& key : Keys) {
        switch (key.Type) {
        case TKeyType::Id:
            Out.WriteExportInt64(key.Key, Db.GetFieldInt64(key.Column));
            break;
        case TKeyType::Int:
            Out.WriteExportInteger(key.Key, Db.GetFieldInteger(key.Column));
            break;
        case TKeyType::Bool:
            Out.WriteExportBool(key.Key, Db.GetFieldBoolean(key.Column));
            break;
        case TKeyType::Text:
            Out.WriteExportString(key.Key, Db.GetFieldString(key.Column));
            break;
        case TKeyType::Date:
            Out.WriteExportDate(key.Key, Db.GetFieldDateTime(key.Column));
            break;
        // The key stays in the section with no value, and the column named beside it is never
        // read.
        case TKeyType::Empty:
            Out.WriteExportString(key.Key, "");
            break;
        // Writes a fixed mark in place of a column value. ReadRunDates compares against the same
        // constant to decide how to read the dates of the section.
        case TKeyType::Clock:
            Out.WriteExportString(key.Key, kRunDatesOnUtc);
            break;
        }
    }
}

// Runs Sql with its one identifier parameter and writes a section of Kind per row; SectionID
// names the section (the row's ID when empty). OnRow runs after each row's section.
void ExportKind(TKsServerDbDriver& Db, TKsBackupSerializer& Out, uint8_t Kind, const char* Sql, const char* Param,
                int64_t Value, const std::vector<TExportKey>& Keys, const std::function<void()>& OnRow = nullptr,
                const int64_t* SectionID = nullptr)
{
    Db.SetSQL(Sql);
    // The value is bound once by name, which also covers queries that use the parameter several
    // times, such as the unions for validators and filters.
    Db.SetParamInt64(Param, Value);
    Db.Open();
    while (!Db.Eof()) {
        // If the section cannot be begun, the row's keys are not written, but OnRow still runs and
        // the loop goes on to the next row.
        if (Out.BeginExportSection(Kind, SectionID ? *SectionID : Db.GetFieldInt64("ID"))) {
            // The guard ends the section even when reading a column raises, so a failed row leaves
            // no section open for writing.
            TScopeExit endSection([&] { Out.EndExportSection(); });
            WriteRow(Db, Out, Keys);
        }
        if (OnRow) {
            // The query is still open and standing on this row. OnRow may read its fields but must
            // not start another query on Db, because Db.Next() below has to step this one.
            OnRow();
        }
        Db.Next();
    }
}

// Kinds 1 and 9: the one section of the backup row and of its account. A missing row fails
// the export rather than writing a section of zeros.
void ExportSingle(TKsServerDbDriver& Db, TKsBackupSerializer& Out, uint8_t Kind, const char* Sql, int64_t BackupID,
                  const std::vector<TExportKey>& Keys, bool SectionIsBackup)
{
    Db.SetSQL(Sql);
    Db.SetParamInt64("ID", BackupID);
    Db.Open();
    if (Db.Eof()) {
        throw EKsException(Format("No catalog row of kind %d for backup %d.", Kind, BackupID));
    }
    // The account's section is named after the backup, not after its own row: for backup 42 on
    // account 7 the name holds O=42 while the key ID holds 7.
    if (Out.BeginExportSection(Kind, SectionIsBackup ? BackupID : Db.GetFieldInt64("ID"))) {
        TScopeExit endSection([&] { Out.EndExportSection(); });
        WriteRow(Db, Out, Keys);
    }
}

// ImportBackupRow reads these keys except ID and SID, which it replaces with a newly generated ID
// and the account found or created by ImportAccount. PfID is written as 64 bits but read back as
// 32.
const std::vector<TExportKey> kBackupKeys = {
    {"ID", TKeyType::Id, "ID"},
    {"SID", TKeyType::Id, "ACCOUNTID"},
    {"N", TKeyType::Text, "BACKUPNAME"},
    {"CN", TKeyType::Text, "CATEGORYNAME"},
    {"PfID", TKeyType::Id, "PLATFORMID"},
    {"M", TKeyType::Bool, "MULTIPLEVERS"},
    {"TTLM", TKeyType::Int, "MULTIPLETTLMINUTES"},
    {"TTLT", TKeyType::Int, "MULTIPLETTLTIMES"},
    {"S", TKeyType::Bool, "SUCCEEDED"},
    {"E", TKeyType::Bool, "EMPTY"},
    {"Mir", TKeyType::Bool, "MIRROR"},
    {"AD", TKeyType::Int, "DELAY"},
    {"CC", TKeyType::Int, "CCRITERIA"},
    {"BO", TKeyType::Int, "BACKUPOPTIONS"},
    {"SO", TKeyType::Int, "STORAGEOPTIONS"},
    {"F", TKeyType::Int, "FLAGS"},
    {"RO", TKeyType::Int, "REPORTOPTIONS"},
    {"SV", TKeyType::Int, "STORAGEVER"},
};
// ID and BID are replaced on import. OID is carried over unchanged because it holds the order of
// the programs.
const std::vector<TExportKey> kProgramKeys = {
    {"ID", TKeyType::Id, "ID"},         {"BID", TKeyType::Id, "BACKUPID"},  {"OID", TKeyType::Int, "ORDERID"},
    {"PN", TKeyType::Text, "PATHNAME"}, {"P", TKeyType::Text, "APPPARAMS"}, {"R", TKeyType::Int, "RETCODE"},
    {"C", TKeyType::Int, "CLASS"},      {"O", TKeyType::Int, "OPTIONS"},
};
// RID names the exported root and is translated through the map of roots on import. BID is written
// but not read back, since each imported validator is given the new backup's ID.
const std::vector<TExportKey> kValidatorKeys = {
    {"ID", TKeyType::Id, "ID"},      {"C", TKeyType::Int, "VALIDATORCLASS"}, {"N", TKeyType::Text, "ALGONAME"},
    {"W", TKeyType::Bool, "WEAK"},   {"B", TKeyType::Int, "BEHAVIOUR"},      {"BID", TKeyType::Id, "BACKUPID"},
    {"RID", TKeyType::Id, "ROOTID"},
};
// VID refers to the ID in a validator's section, so each filter written needs its validator in the
// same export.
const std::vector<TExportKey> kFilterKeys = {
    {"ID", TKeyType::Id, "ID"},
    {"VID", TKeyType::Id, "VALIDATORID"},
    {"F", TKeyType::Text, "FILTERSTRING"},
    {"C", TKeyType::Int, "CRITERIA"},
};
const std::vector<TExportKey> kRootKeys = {
    {"ID", TKeyType::Id, "ID"},         {"BID", TKeyType::Id, "BACKUPID"}, {"P", TKeyType::Text, "LOCALPATH"},
    {"R", TKeyType::Bool, "RECURSIVE"}, {"C", TKeyType::Int, "CLASS"},
};
// RID points at a root section, which ExportBackupMetadata writes, not ExportBackupContent. The
// content can therefore be imported only with the map of roots built from the metadata.
const std::vector<TExportKey> kFileKeys = {
    {"ID", TKeyType::Id, "ID"},
    {"RID", TKeyType::Id, "ROOTID"},
    {"P", TKeyType::Text, "FILEPATH"},
};
// FID, CV and DV hold exported IDs that the import translates through its maps of files and runs.
// D names the stored file and is not translated. The sizes use the 64-bit type, so files over 2 GB
// keep their size.
const std::vector<TExportKey> kVersionKeys = {
    {"ID", TKeyType::Id, "ID"},          {"FID", TKeyType::Id, "FILEID"},
    {"CV", TKeyType::Id, "CVERSION"},    {"DV", TKeyType::Id, "DVERSION"},
    {"H", TKeyType::Text, "HASH"},       {"S", TKeyType::Id, "FILESIZE"},
    {"SS", TKeyType::Id, "STOREDSIZE"},  {"MD", TKeyType::Date, "LASTMODDATE"},
    {"CD", TKeyType::Date, "CREATDATE"}, {"LAD", TKeyType::Date, "LASTACCESSDATE"},
    {"A", TKeyType::Int, "WINATTR"},     {"UR", TKeyType::Int, "UNIXRIGHTS"},
    {"UU", TKeyType::Int, "UNIXUID"},    {"UG", TKeyType::Int, "UNIXGID"},
    {"CA", TKeyType::Text, "CMPRALGO"},  {"EA", TKeyType::Text, "ENCRALGO"},
    {"PV", TKeyType::Bool, "PV"},        {"SO", TKeyType::Int, "STORAGEOPTS"},
    {"D", TKeyType::Id, "STORAGEID"},
};
// The clock key must stay beside CSD and CED. Without it ReadRunDates takes both for local
// readings of the importing server and shifts them.
const std::vector<TExportKey> kBackupVersionKeys = {
    {"ID", TKeyType::Id, "ID"},
    {"BID", TKeyType::Id, "BACKUPID"},
    {"CSD", TKeyType::Date, "CLIENTSTARTDATE"},
    {"CED", TKeyType::Date, "CLIENTENDDATE"},
    {kRunDatesClockKey, TKeyType::Clock, ""},
};
// P is the exported access string. ImportAccount uses it as the base on which the caller's own
// pairs are laid, unless it is told to take the caller's string as it is.
const std::vector<TExportKey> kAccountKeys = {
    {"ID", TKeyType::Id, "ID"},
    {"N", TKeyType::Text, "NAME"},
    {"P", TKeyType::Text, "PATH"},
    {"SS", TKeyType::Id, "STORAGESIZE"},
};
// The import functions below do not read association, user or group sections. They can create an
// association for one given user instead.
const std::vector<TExportKey> kAssociationKeys = {
    {"ID", TKeyType::Id, "ID"},          {"UID", TKeyType::Id, "USERID"},       {"BID", TKeyType::Id, "BACKUPID"},
    {"B", TKeyType::Bool, "CANBACKUP"},  {"R", TKeyType::Bool, "CANRESTORE"},   {"C", TKeyType::Bool, "CANCLEAR"},
    {"L", TKeyType::Date, "LASTBACKUP"}, {"W", TKeyType::Bool, "PASSVWATCHED"},
};
// The password hash is never written: it is as good as the password.
const std::vector<TExportKey> kUserKeys = {
    {"ID", TKeyType::Id, "ID"},
    {"U", TKeyType::Text, "USERNAME"},
    {"F", TKeyType::Text, "USERFULLNAME"},
    {"P", TKeyType::Empty, "PASSHASH"},
    {"I", TKeyType::Text, "LASTIP"},
    {"SP", TKeyType::Int, "SERVERPORT"},
    {"M", TKeyType::Int, "MODE"},
    {"R", TKeyType::Int, "RIGHTS"},
    {"PG", TKeyType::Id, "PARENTGROUP"},
    {"VQS", TKeyType::Id, "VQSOFT"},
    {"SQS", TKeyType::Id, "SQSOFT"},
    {"VQH", TKeyType::Id, "VQHARD"},
    {"SQH", TKeyType::Id, "SQHARD"},
    {"GSD", TKeyType::Date, "GRACESTARTDATE"},
    {"GT", TKeyType::Id, "GRACETIME"},
};
const std::vector<TExportKey> kGroupKeys = {
    {"ID", TKeyType::Id, "ID"},
    {"N", TKeyType::Text, "GROUPNAME"},
    {"D", TKeyType::Text, "DESCRIPTION"},
    {"A", TKeyType::Id, "DEFAULTSTORACCOUNT"},
    {"M", TKeyType::Int, "DEFAULTUSERMASK"},
};

// Goes from associations to users to their parent groups. Each step first collects IDs and queries
// the next table after its own loop has ended, because all the queries share the one driver. An ID
// without a row simply writes no section, unlike in ExportSingle.
void ExportUsersOfBackup(TKsServerDbDriver& Db, TKsBackupSerializer& Out, int64_t BackupID)
{
    std::vector<int64_t> users; // one entry per association, in query order
    ExportKind(Db, Out, ekAssociation, "SELECT * FROM TUSERSBACKUPS WHERE BACKUPID=:ID", "ID", BackupID,
               kAssociationKeys, [&] { users.push_back(Db.GetFieldInt64("USERID")); });
    std::vector<int64_t> groups; // each parent group once, in the order first met
    for (const int64_t user : users) {
        ExportKind(Db, Out, ekUser, "SELECT * FROM TUSERS WHERE ID=:ID", "ID", user, kUserKeys, [&] {
            const int64_t group = Db.GetFieldInt64("PARENTGROUP");
            // Users often share a group, so a group already listed is skipped: parents 3, 5, 3
            // give the list 3, 5. Each group is then queried and written once.
            if (std::find(groups.begin(), groups.end(), group) == groups.end()) {
                groups.push_back(group);
            }
        });
    }
    for (const int64_t group : groups) {
        ExportKind(Db, Out, ekGroup, "SELECT * FROM TUSERSGROUPS WHERE ID=:ID", "ID", group, kGroupKeys);
    }
}

// Runs Step; false with the failure's message in LastError when it raised.
template <typename Step>
bool Guarded(std::string* LastError, Step Run)
{
    // Turns an exception into a false result, so callers of the export and import functions need
    // no handler of their own. LastError may be null and is left alone on success. No transaction
    // is started, committed or rolled back here, so what happens to rows inserted before a failure
    // is up to the caller.
    try {
        Run();
        return true;
    } catch (const std::exception& e) {
        if (LastError != nullptr) {
            *LastError = e.what();
        }
    } catch (...) {
        if (LastError != nullptr) {
            *LastError = "Unknown failure.";
        }
    }
    return false;
}

} // namespace

// Writes the description of the backup without its files and versions. On false the serializer may
// already hold some sections, so its content must not be used as a complete export.
bool ExportBackupMetadata(TKsServerDbDriver& Driver, TKsBackupSerializer& Serializer, int64_t BackupID,
                          std::string* LastError)
{
    return Guarded(LastError, [&] {
        // Comes first so that an unknown BackupID raises at once, before any other query is run.
        ExportSingle(Driver, Serializer, ekBackup, "SELECT * FROM TBACKUPS WHERE ID=:ID", BackupID, kBackupKeys, false);
        ExportKind(Driver, Serializer, ekRoot, "SELECT * FROM TROOTS WHERE BACKUPID=:ID", "ID", BackupID, kRootKeys);
        ExportSingle(Driver, Serializer, ekAccount,
                     "SELECT * FROM TACCOUNTS WHERE ID=(SELECT ACCOUNTID FROM TBACKUPS WHERE ID=:ID)", BackupID,
                     kAccountKeys, true);
        ExportKind(Driver, Serializer, ekProgram, "SELECT * FROM TBACKUPPROGRAMS WHERE BACKUPID=:ID", "ID", BackupID,
                   kProgramKeys);
        ExportUsersOfBackup(Driver, Serializer, BackupID);
        // The backup's validators, then its roots' ones not already met, each branch by its
        // index: an OR of the two conditions reads every validator and filter of the catalog, and
        // so would the engine's own choice on a catalog whose statistics are small.
        ExportKind(Driver, Serializer, ekValidator,
                   "SELECT * FROM TVALIDATORS WHERE BACKUPID=:BACKUPID PLAN (TVALIDATORS INDEX "
                   "(IX_TVALIDATORS_BACKUPID)) UNION ALL SELECT V.* FROM TROOTS R JOIN TVALIDATORS V ON "
                   "V.ROOTID=R.ID WHERE R.BACKUPID=:BACKUPID AND (V.BACKUPID IS NULL OR V.BACKUPID<>:BACKUPID) "
                   "PLAN JOIN (R INDEX (IX_TROOTS_BACKUPID), V INDEX (IX_TVALIDATORS_ROOTID))",
                   "BACKUPID", BackupID, kValidatorKeys);
        // Uses the same two branches as the validators query, so the filters written belong to
        // validators that were written too. The second branch leaves out validators already met
        // through BACKUPID. It needs the IS NULL test because in SQL comparing NULL with <> is not
        // true, and a validator tied only to a root would be lost.
        ExportKind(Driver, Serializer, ekFilter,
                   "SELECT F.* FROM TVALIDATORS V JOIN TVALIDATORSFILTERS F ON F.VALIDATORID=V.ID WHERE "
                   "V.BACKUPID=:BACKUPID PLAN JOIN (V INDEX (IX_TVALIDATORS_BACKUPID), F INDEX "
                   "(IX_TVALIDATORSFILTERS_VALID)) UNION ALL SELECT F.* FROM TROOTS R JOIN TVALIDATORS V ON "
                   "V.ROOTID=R.ID JOIN TVALIDATORSFILTERS F ON F.VALIDATORID=V.ID WHERE R.BACKUPID=:BACKUPID "
                   "AND (V.BACKUPID IS NULL OR V.BACKUPID<>:BACKUPID) PLAN JOIN (R INDEX (IX_TROOTS_BACKUPID), "
                   "V INDEX (IX_TVALIDATORS_ROOTID), F INDEX (IX_TVALIDATORSFILTERS_VALID))",
                   "BACKUPID", BackupID, kFilterKeys);
    });
}

// Writes files, versions and runs, which refer to roots by their exported IDs. There is no check
// that the backup exists: an unknown BackupID writes no sections and still returns true.
bool ExportBackupContent(TKsServerDbDriver& Driver, TKsBackupSerializer& Serializer, int64_t BackupID,
                         std::string* LastError)
{
    return Guarded(LastError, [&] {
        // A file row knows its root but not its backup, so the backup is reached through TROOTS.
        // The versions query goes one level further, through TFILES.
        ExportKind(Driver, Serializer, ekFile,
                   "SELECT * FROM TFILES WHERE ROOTID IN (SELECT ID FROM TROOTS WHERE BACKUPID=:ID)", "ID", BackupID,
                   kFileKeys);
        ExportKind(Driver, Serializer, ekVersion,
                   "SELECT * FROM TVERSIONS WHERE FILEID IN (SELECT ID FROM TFILES WHERE ROOTID IN "
                   "(SELECT ID FROM TROOTS WHERE BACKUPID=:ID))",
                   "ID", BackupID, kVersionKeys);
        ExportKind(Driver, Serializer, ekBackupVersion, "SELECT * FROM TBACKUPVERSIONS WHERE BACKUPID=:ID", "ID",
                   BackupID, kBackupVersionKeys);
    });
}

bool ExportBackupMetadataToStream(TKsServerDbDriver& Driver, int64_t BackupID, TKsStream& Dest)
{
    // The export is built in a serializer of its own and copied to Dest at the end, so a failed
    // query leaves Dest untouched. The reason for a failure is not passed on, just false.
    TKsBackupSerializer serializer;
    if (!ExportBackupMetadata(Driver, serializer, BackupID)) {
        return false;
    }
    // The save is guarded as well, so an error while writing to Dest also comes back as false.
    // Dest may then hold part of the text.
    return Guarded(nullptr, [&] { serializer.SaveToStream(Dest); });
}

// Works as ExportBackupMetadataToStream does: Dest is written after the whole content has been
// collected, and a failing query or save gives false without a message.
bool ExportBackupContentToStream(TKsServerDbDriver& Driver, int64_t BackupID, TKsStream& Dest)
{
    TKsBackupSerializer serializer;
    if (!ExportBackupContent(Driver, serializer, BackupID)) {
        return false;
    }
    return Guarded(nullptr, [&] { serializer.SaveToStream(Dest); });
}

// ---------------------------------------------------------------------------------------------
// Import

namespace {

// Runs Row for each section of Kind, in the order of their names; the walk is closed on every
// path. When there was a section, Walked runs after the walk, also when an exception ends it;
// it must raise nothing (what it raises is dropped).
void ForEachSection(TKsBackupSerializer& In, uint8_t Kind, const std::function<void(int64_t)>& Row,
                    const std::function<void()>& Walked = nullptr)
{
    // Row reads the open section through In and must not start another walk on it, since the
    // serializer remembers a single position. A kind without sections is not an error: neither Row
    // nor Walked is called.
    int64_t oldID = 0;
    if (!In.FirstSection(Kind, oldID)) {
        return;
    }
    // The guard is set once the first section is open. It closes the walk before Walked is called,
    // whether the loop ended normally or by an exception from Row.
    TScopeExit closeWalk([&] {
        In.CloseSection();
        if (!Walked) {
            return;
        }
        // This runs while the guard is being destroyed, perhaps with an exception from Row already
        // on its way. A second exception escaping at that point would terminate the process.
        try {
            Walked();
        } catch (const std::exception&) {
            // A trace line only, which only memory could fail.
        }
    });
    // The first section is already open, so the body runs before the first step.
    do {
        Row(oldID);
    } while (In.NextSection(oldID));
}

// Start and end of one run, already converted to the UTC instants that the catalog stores.
struct TRunDates {
    TDateTime Start = 0;
    TDateTime End = 0;
};

// The dates of the open backup version section as the catalog keeps them, UTC instants. A
// section without the clock key was written by a catalog that kept the server's local clock:
// its readings are taken in this server's zone, as the catalog's own upgrade took them (the
// import's server is the one that wrote them, or one its administrator chose for them). A
// clock not known fails the import rather than shift every date by a guess.
TRunDates ReadRunDates(const TKsBackupSerializer& In)
{
    const std::string clock = In.ReadString(kRunDatesClockKey, "");
    const int64_t start = In.ReadInt64("CSD");
    const int64_t end = In.ReadInt64("CED");
    // These seconds already count on UTC, so they are converted to dates with no shift.
    if (SameText(clock, kRunDatesOnUtc)) {
        return {LocalSecondsToDateTime(start), LocalSecondsToDateTime(end)};
    }
    if (!clock.empty()) {
        throw EKsException(Format("Backup version %d gives its dates on a clock this server does not know: %s=%s.",
                                  In.ReadInt64("ID"), kRunDatesClockKey, clock));
    }
    // Each local reading is first turned into an instant. On a server two hours ahead of UTC,
    // reading 7200 becomes instant 0. Start and end are converted separately because the zone's
    // offset can change between them.
    return {LocalSecondsToDateTime(LocalReadingToInstant(start)), LocalSecondsToDateTime(LocalReadingToInstant(end))};
}

// Whole seconds since Start.
int64_t SecondsSince(std::chrono::steady_clock::time_point Start)
{
    // Uses the steady clock, so a change of the system time cannot distort the result. The cast
    // drops fractions: 1.9 seconds gives 1.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - Start).count();
}

// Returns the ID of the account for the new backup, either an existing one or one inserted here.
// An export without an account section raises, since the backup row needs an account ID.
int64_t ImportAccount(TKsServerDbDriver& Db, TKsBackupSerializer& In, const std::string& AccessString,
                      bool UseAccessStringAsIs, bool ReuseAccount)
{
    int64_t oldID = 0;
    if (!In.FirstSection(ekAccount, oldID)) {
        throw EKsException("Cannot read storage account data");
    }
    const std::string name = In.ReadExportString("N");
    const std::string exported = In.ReadExportString("P");
    const int64_t storageSize = In.ReadInt64("SS");
    // The values were copied out above, so the section can be closed before the access strings are
    // parsed and the database is used.
    In.CloseSection();

    std::string path = AccessString;
    // Merges the two strings with the caller's pairs taking precedence. If the export has A=1 and
    // B=2 and the caller gives B=3, the result has A=1 and B=3. With UseAccessStringAsIs the
    // exported string is ignored.
    if (!UseAccessStringAsIs) {
        TKsAccessStringsKeyArray pairs = ParseAccessString(exported);
        for (const TKsAccessStringKey& pair : ParseAccessString(AccessString)) {
            SetAccessStringKey(pairs, pair.Key, pair.Value);
        }
        path = BuildAccessString(pairs);
    }
    if (ReuseAccount) {
        // The match is on the whole text of the final path, after the merge. On a match the
        // exported name and storage size are not used, and the existing row stays unchanged.
        Db.SetSQL("SELECT ID FROM TACCOUNTS WHERE PATH=:Path");
        Db.SetParamString("Path", path);
        Db.Open();
        if (!Db.Eof()) {
            return Db.GetFieldInt64("ID");
        }
    }
    // The ID is drawn before the insert so that it can be returned and written into the backup
    // row.
    const int64_t id = Db.NextGeneratorValue("GEN_TACCOUNTS");
    Db.SetSQL("INSERT INTO TACCOUNTS (ID, NAME, PATH, STORAGESIZE) VALUES (:ID, :Name, :Path, :StorageSize)");
    Db.SetParamInt64("ID", id);
    Db.SetParamString("Name", name);
    Db.SetParamString("Path", path);
    Db.SetParamInt64("StorageSize", storageSize);
    Db.Execute();
    return id;
}

// Inserts the new backup under a fresh ID, with the account given by ImportAccount. The exported
// ID and account ID are not used, so the import does not replace the backup the text came from.
int64_t ImportBackupRow(TKsServerDbDriver& Db, TKsBackupSerializer& In, int64_t AccountID, bool ReadOnly,
                        bool ForceEmptySucceeded)
{
    int64_t oldID = 0;
    if (!In.FirstSection(ekBackup, oldID)) {
        throw EKsException("Cannot read backup data");
    }
    // The section has to stay open while the parameters below are read from it. The destructor
    // closes it on return and also when a read or the insert raises.
    struct TCloser {
        TKsBackupSerializer& In;
        ~TCloser() { In.CloseSection(); }
    } closer{In};
    const int64_t id = Db.NextGeneratorValue("GEN_TBACKUPS");
    Db.SetSQL("INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME, CATEGORYNAME, PLATFORMID, MULTIPLEVERS, "
              "MULTIPLETTLMINUTES, MULTIPLETTLTIMES, CCRITERIA, MIRROR, BACKUPOPTIONS, STORAGEOPTIONS, "
              "REPORTOPTIONS, EMPTY, SUCCEEDED, DELAY, FLAGS, STORAGEVER, LOCALCUNAME, READONLY) "
              "VALUES (:ID, :AccountID, :BackupName, :CategoryName, :PlatformID, :MultipleVers, "
              ":TTLMinutes, :TTLTimes, :CCriteria, :Mirror, :BackupOptions, :StorageOptions, "
              ":ReportOptions, :Empty, :Succeeded, :Delay, :Flags, :StorageVer, :LocalCUName, :ReadOnly)");
    Db.SetParamInt64("ID", id);
    Db.SetParamInt64("AccountID", AccountID);
    Db.SetParamString("BackupName", In.ReadExportString("N"));
    Db.SetParamString("CategoryName", In.ReadExportString("CN"));
    Db.SetParamInteger("PlatformID", In.ReadExportInt64AsInteger("PfID"));
    Db.SetParamBoolean("MultipleVers", In.ReadExportBool("M"));
    Db.SetParamInteger("TTLMinutes", In.ReadExportInteger("TTLM"));
    Db.SetParamInteger("TTLTimes", In.ReadExportInteger("TTLT"));
    Db.SetParamInteger("CCriteria", In.ReadExportInteger("CC"));
    Db.SetParamBoolean("Mirror", In.ReadExportBool("Mir"));
    Db.SetParamInteger("BackupOptions", In.ReadExportInteger("BO"));
    Db.SetParamInteger("StorageOptions", In.ReadExportInteger("SO"));
    Db.SetParamInteger("ReportOptions", In.ReadExportInteger("RO"));
    // With ForceEmptySucceeded both flags are stored as true whatever was exported, so E=0 and S=0
    // still give an empty, succeeded backup. Otherwise the exported values are kept.
    Db.SetParamBoolean("Empty", ForceEmptySucceeded || In.ReadExportBool("E"));
    Db.SetParamBoolean("Succeeded", ForceEmptySucceeded || In.ReadExportBool("S"));
    Db.SetParamInteger("Delay", In.ReadExportInteger("AD"));
    Db.SetParamInteger("Flags", In.ReadExportInteger("F"));
    Db.SetParamInteger("StorageVer", In.ReadExportInteger("SV"));
    // This column has no key in the export, so it is stored empty.
    Db.SetParamString("LocalCUName", "");
    Db.SetParamBoolean("ReadOnly", ReadOnly);
    Db.Execute();
    return id;
}

void ImportPrograms(TKsServerDbDriver& Db, TKsBackupSerializer& In, int64_t BackupID)
{
    ForEachSection(In, ekProgram, [&](int64_t) {
        const int64_t id = Db.NextGeneratorValue("GEN_TBACKUPPROGRAMS");
        Db.SetSQL("INSERT INTO TBACKUPPROGRAMS (ID, BACKUPID, ORDERID, PATHNAME, APPPARAMS, RETCODE, "
                  "CLASS, OPTIONS) VALUES (:ID, :BackupID, :OrderID, :PathName, :AppParams, "
                  ":RetCode, :Class, :Options)");
        Db.SetParamInt64("ID", id);
        Db.SetParamInt64("BackupID", BackupID);
        // The walk follows section names, not the order in which programs run, so the exported
        // order number is what keeps their sequence.
        Db.SetParamInteger("OrderID", In.ReadExportInteger("OID"));
        Db.SetParamString("PathName", In.ReadExportString("PN"));
        Db.SetParamString("AppParams", In.ReadExportString("P"));
        Db.SetParamInteger("RetCode", In.ReadExportInteger("R"));
        Db.SetParamInteger("Class", In.ReadExportInteger("C"));
        Db.SetParamInteger("Options", In.ReadExportInteger("O"));
        Db.Execute();
    });
}

// Fills RootMap, which ImportValidators and later ImportBackupContent need in order to translate
// root IDs. It must therefore run before both.
void ImportRoots(TKsServerDbDriver& Db, TKsBackupSerializer& In, int64_t BackupID, TKsIDMap& RootMap)
{
    ForEachSection(In, ekRoot, [&](int64_t oldID) {
        const int64_t id = Db.NextGeneratorValue("GEN_TROOTS");
        // RECURSIVE is a keyword in SQL, so the column name has to be quoted.
        Db.SetSQL("INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH, \"RECURSIVE\", CLASS) VALUES (:ID, "
                  ":BackupID, :RootPath, :Recursive, :Class)");
        Db.SetParamInt64("ID", id);
        Db.SetParamInt64("BackupID", BackupID);
        Db.SetParamString("RootPath", In.ReadExportString("P"));
        Db.SetParamBoolean("Recursive", In.ReadExportBool("R"));
        Db.SetParamInteger("Class", In.ReadExportInteger("C"));
        Db.Execute();
        // Recorded after the insert has succeeded, so the map does not name a root whose row is
        // missing.
        RootMap.AddID(oldID, id);
    });
}

void ImportValidators(TKsServerDbDriver& Db, TKsBackupSerializer& In, int64_t BackupID, const TKsIDMap& RootMap)
{
    // Lives for this call only: it links the filters in the second walk to the validators inserted
    // in the first.
    TKsIDMap validators;
    ForEachSection(In, ekValidator, [&](int64_t oldID) {
        const int64_t exportedRoot = In.ReadInt64("RID");
        // A root ID of 0 or less names no root and is stored as it is. A positive one must be in
        // RootMap: with 5 mapped to 88, RID=5 is stored as 88.
        int64_t root = exportedRoot;
        if (root > 0 && !RootMap.TryGetNewID(exportedRoot, root)) {
            KsTrace(kLogDetail, "Cannot import validator data " + std::to_string(exportedRoot));
            return; // a validator of a root that was not imported
        }
        const int64_t id = Db.NextGeneratorValue("GEN_TVALIDATORS");
        Db.SetSQL("INSERT INTO TVALIDATORS (ID, VALIDATORCLASS, ALGONAME, WEAK, BEHAVIOUR, BACKUPID, "
                  "ROOTID) VALUES (:ID, :VCLASS, :ALGONAME, :WEAK, :BEHAVIOUR, :BACKUPID, :ROOTID)");
        Db.SetParamInt64("ID", id);
        Db.SetParamInteger("VCLASS", In.ReadExportInteger("C"));
        Db.SetParamString("ALGONAME", In.ReadExportString("N"));
        Db.SetParamBoolean("WEAK", In.ReadExportBool("W"));
        Db.SetParamInteger("BEHAVIOUR", In.ReadExportInteger("B"));
        // Root validators also receive the new backup's ID, whatever their exported BID was.
        Db.SetParamInt64("BACKUPID", BackupID);
        Db.SetParamInt64("ROOTID", root);
        Db.Execute();
        validators.AddID(oldID, id);
    });
    ForEachSection(In, ekFilter, [&](int64_t) {
        // GetNewID raises for a validator that is not in the map, and that fails the whole
        // metadata import. The walk over validators has to be finished before this one starts.
        const int64_t validator = validators.GetNewID(In.ReadInt64("VID"));
        const int64_t id = Db.NextGeneratorValue("GEN_TVALIDATORSFILTERS");
        Db.SetSQL("INSERT INTO TVALIDATORSFILTERS (ID, VALIDATORID, FILTERSTRING, CRITERIA) VALUES "
                  "(:ID, :VID, :FILTERSTRING, :CRITERIA)");
        Db.SetParamInt64("ID", id);
        Db.SetParamInt64("VID", validator);
        Db.SetParamString("FILTERSTRING", In.ReadExportString("F"));
        Db.SetParamInteger("CRITERIA", In.ReadExportInteger("C"));
        Db.Execute();
    });
}

} // namespace

// Creates a new backup from exported metadata. RootMap is filled for the caller, who must pass it
// on to ImportBackupContent. NewBackupID is set as soon as the backup row is in, so it can hold an
// ID even when a later step fails and the result is false.
bool ImportBackupMetadata(bool AddAssociation, const std::string& AccessString, bool UseAccessStringAsIs,
                          int64_t& NewBackupID, TKsBackupSerializer& Serializer, TKsServerDbDriver& Driver,
                          TKsIDMap& RootMap, bool ReadOnly, bool ForceEmptySucceeded, bool ReuseAccount, int64_t UserID,
                          std::string* LastError)
{
    return Guarded(LastError, [&] {
        // The steps follow the references between tables: the backup row needs the account ID,
        // programs and roots need the backup ID, and validators need the map of roots.
        const int64_t account = ImportAccount(Driver, Serializer, AccessString, UseAccessStringAsIs, ReuseAccount);
        NewBackupID = ImportBackupRow(Driver, Serializer, account, ReadOnly, ForceEmptySucceeded);
        ImportPrograms(Driver, Serializer, NewBackupID);
        ImportRoots(Driver, Serializer, NewBackupID, RootMap);
        ImportValidators(Driver, Serializer, NewBackupID, RootMap);
        // UserID is used only here, so it does not matter when no association is wanted.
        if (AddAssociation) {
            Driver.AddUserBackupAssociation(true, false, false, false, NewBackupID, UserID);
        }
    });
}

// Imports runs, then files, then versions, because each version refers to both of the others. It
// needs the NewBackupID and RootMap that ImportBackupMetadata produced from the same export.
bool ImportBackupContent(TKsServerDbDriver& Driver, TKsBackupSerializer& Serializer, const TKsIDMap& RootMap,
                         std::vector<std::string>& VersionLines, int64_t NewBackupID, std::string* LastError)
{
    return Guarded(LastError, [&] {
        TKsServerDbDriver& Db = Driver;
        TKsBackupSerializer& In = Serializer;
        // Maps exported run IDs to new ones, for the CV and DV references of the versions.
        TKsIDMap runs;
        ForEachSection(In, ekBackupVersion, [&](int64_t) {
            const TRunDates dates = ReadRunDates(In);
            const int64_t id = Db.NextGeneratorValue("GEN_TBACKUPVERSIONS");
            // No columns are listed, so the four values must match the table's columns in number
            // and order.
            Db.SetSQL("INSERT INTO TBACKUPVERSIONS VALUES (:ID, :BackupID, :ClientStartDate, :ClientEndDate)");
            Db.SetParamInt64("ID", id);
            Db.SetParamInt64("BackupID", NewBackupID);
            Db.SetParamDateTime("ClientStartDate", dates.Start);
            Db.SetParamDateTime("ClientEndDate", dates.End);
            Db.Execute();
            runs.AddID(In.ReadInt64("ID"), id);
        });

        TKsIDMap files;
        std::map<int64_t, int64_t> rootOfFile; // imported file id, its root
        const auto filesStart = std::chrono::steady_clock::now();
        KsTrace(kLogDetail, "Entering in ImportFiles()");
        const auto filesWalked = [&] {
            // The message is formatted only when there is a sink for this level, which spares the
            // work when detail is not traced.
            if (TKsTraceSink* trace = TraceSinkFor(kLogDetail)) {
                trace->Write(Format("Leaving ImportFiles() - exec time = %d", SecondsSince(filesStart)));
            }
        };
        ForEachSection(
            In, ekFile,
            [&](int64_t) {
                int64_t root = 0;
                const int64_t exportedRoot = In.ReadInt64("RID");
                // A file under an unknown root is skipped without failing the import. It gets no
                // entry in the map of files, so its versions are skipped in turn.
                if (!RootMap.TryGetNewID(exportedRoot, root)) {
                    if (TKsTraceSink* trace = TraceSinkFor(kLogDetail)) {
                        trace->Write(Format("Cannot import file. Parent root ID not found (%d).", exportedRoot));
                    }
                    return;
                }
                const int64_t id = Db.NextGeneratorValue("GEN_TFILES");
                Db.SetSQL("INSERT INTO TFILES (ID, RootID, FilePath, DSession) VALUES (:ID, :RootID, :FilePath, 0)");
                Db.SetParamInt64("ID", id);
                Db.SetParamInt64("RootID", root);
                Db.SetParamString("FilePath", In.ReadExportString("P"));
                Db.Execute();
                files.AddID(In.ReadInt64("ID"), id);
                // Keyed by the new file ID and filled together with the map of files, so each file
                // found through that map has its root here.
                rootOfFile[id] = root;
            },
            filesWalked);

        // Maps exported version IDs to new ones and becomes the caller's VersionLines at the end.
        TKsIDMap versions;
        KsTrace(kLogDetail, "Entering in ImportVersions()");
        // A version whose file or run was not imported is skipped, with its trace line.
        const auto skip = [](const char* Text, int64_t ExportedID) {
            if (TKsTraceSink* trace = TraceSinkFor(kLogDetail)) {
                trace->Write(Format(Text, ExportedID));
            }
        };
        ForEachSection(
            In, ekVersion,
            [&](int64_t) {
                const auto versionStart = std::chrono::steady_clock::now();
                int64_t file = 0;
                const int64_t exportedFile = In.ReadInt64("FID");
                if (!files.TryGetNewID(exportedFile, file)) {
                    skip("Cannot import version. Parent file ID not found (%d).", exportedFile);
                    return;
                }
                // A run of 0 names none (a partial version has no adding run, a live one no ending
                // run) and is kept as it is; any other run must have been imported.
                const int64_t exportedAdded = In.ReadInt64("CV");
                // Starts from the exported value so that 0 passes through unchanged. With run 5
                // mapped to 12, CV=5 is stored as 12, while CV=0 stays 0.
                int64_t added = exportedAdded;
                if (added > 0 && !runs.TryGetNewID(exportedAdded, added)) {
                    skip("Cannot import version. Parent creating version ID not found (%d).", exportedAdded);
                    return;
                }
                const int64_t exportedEnded = In.ReadInt64("DV");
                // Translated in the same way as the adding run, so a version that has not ended
                // keeps 0.
                int64_t ended = exportedEnded;
                if (ended > 0 && !runs.TryGetNewID(exportedEnded, ended)) {
                    skip("Cannot import version. Parent deleting version ID not found (%d).", exportedEnded);
                    return;
                }
                const int64_t oldID = In.ReadInt64("ID");
                const int64_t storageID = In.ReadInt64("D");
                // Imported versions keep naming the stored files they had.
                TKsDbVersionRows::TRow row;
                row.FileID = file;
                row.CVersion = added;
                row.DVersion = ended;
                row.Hash = In.ReadExportString("H");
                row.FileSize = In.ReadInt64("S");
                row.StoredSize = In.ReadInt64("SS");
                row.LastModDate = In.ReadDate("MD");
                row.CreatDate = In.ReadDate("CD");
                row.LastAccessDate = In.ReadDate("LAD");
                row.WinAttr = In.ReadExportInteger("A");
                row.UnixRights = In.ReadExportInteger("UR");
                row.UnixUID = In.ReadExportInteger("UU");
                row.UnixGID = In.ReadExportInteger("UG");
                row.CmprAlgo = In.ReadExportString("CA");
                row.EncrAlgo = In.ReadExportString("EA");
                row.Partial = In.ReadExportBool("PV");
                // Keeps the low byte: 419, which is 0x1A3, becomes 163, which is 0xA3.
                row.StorageOpts = In.ReadExportInteger("SO") & 0xFF;
                // An exported D of 0 means that the stored file goes by the version's own old ID.
                // For old ID 57, D=0 gives 57 and D=31 gives 31. The new ID must not be used here,
                // since the stored file does not carry it.
                row.StorageID = storageID != 0 ? storageID : oldID;
                const int64_t id = TKsDbVersionRows(Db).Insert(row, rootOfFile[file]);
                versions.AddID(oldID, id);
                if (TKsTraceSink* trace = TraceSinkFor(kLogDetail)) {
                    trace->Write(Format("%d", SecondsSince(versionStart)));
                }
            },
            [] { KsTrace(kLogDetail, "Leaving in ImportVersions()"); });
        // A file whose every version was skipped would be a row no listing shows.
        TKsDbFileVersions(Db).DeleteFilesWithoutVersions(NewBackupID);
        // Reached only when all the steps above succeeded, so a failed import adds nothing to
        // VersionLines. Each line pairs an exported version ID with its new one, as in "57=900".
        WriteIDMapLines(VersionLines, versions);
    });
}
