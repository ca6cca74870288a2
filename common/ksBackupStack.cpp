/*
 * Translates the messages of backup transactions between C++ structs and keyed property messages
 * on a connection. Field tables give the key names, wire types and defaults, and the writing and
 * reading sides of an exchange share a table, so a changed key reaches both together. Where the
 * wire form differs from the public struct, a small struct in wire form sits between them, and
 * number conversion and range checks happen on the way across. No state is kept between calls: the
 * tables are built on first use and stay constant. Data outside the property block, such as the
 * greetings bytes, must be read in the order it was written.
 */
#include "ksBackupStack.h"

#include <iterator>

#include "ksPlatforms.h"

namespace {

// The position in this array is the wire value, so reordering or inserting entries changes the
// protocol for peers already in use. RefusedNoWire is left out on purpose: having no position is
// what makes it travel as 255.
const TKsPutType kWirePutTypes[] = {TKsPutType::SendFile,  TKsPutType::NothingToSend, TKsPutType::SoftQuota,
                                    TKsPutType::HardQuota, TKsPutType::Refused,       TKsPutType::RetryLater};

// Starts an outgoing message with a chosen GrowBy. Callers pass 30 for a message built around a
// file version record and 100 for a list of files to delete.
TKsMessage NewMessage(int32_t GrowBy = 5)
{
    TKsMessage message;
    message.GrowBy = GrowBy;
    return message;
}

// Each of these requests carries one property. The descriptor defined here is passed to both the
// reading and the writing call, so key name and type cannot drift apart between the two sides.
KS_SINGLE_KEY(RootIDFields, int64_t, "RootID", wtInt64)
KS_SINGLE_KEY(VersionIDFields, int64_t, "VersionID", wtInt64)
KS_SINGLE_KEY(TryCommitPartialFields, bool, "TryCommitPartial", wtBoolean)
KS_SINGLE_KEY(OptionsFields, int32_t, "Options", wtInteger)

// The PutFile reply as it travels: PutType is the wire value, StartBlock (always 0) is
// written for the peers that expect it and not read back.
struct TPutFileReplyWire {
    // WritePutFileResponse fills this struct by position, so member order matters. Swapping
    // BlocksMaxSize and BlocksSize would still compile, both being int32_t, and would send each
    // under the other's key.
    int32_t BlocksMaxSize = 0;
    int64_t StartOffset = 0;
    int32_t BlocksSize = 0;
    // Kept as wide as the wire integer, so that PutTypeFromWire judges the full value instead of
    // one already cut down to a byte.
    int32_t PutType = 0;
};

const TKsRecordFields<TPutFileReplyWire>& PutFileReplyFields()
{
    using R = TPutFileReplyWire;
    // A function-local static is built once, on the first call, and that initialization is
    // thread-safe. Callers share it by reference. StartOffset is the one key here that a peer may
    // leave out; it then reads as 0.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, BlocksMaxSize, wtInteger),
        KS_FIELD(R, StartOffset, wtInt64).Optional(0),
        KS_FIELD(R, BlocksSize, wtInteger),
        KS_FIELD(R, PutType, wtInteger),
    };
    return fields;
}

// The StartTransaction request as it travels: SessionType is the transaction kind + 1.
struct TStartTransactionWire {
    int64_t BackupID = -1;
    uint8_t ClientPlatform = 0;
    // Held as int32_t so that the range check sees the number as sent. Narrowed to a byte first,
    // 257 would become 1 and pass as a backup.
    int32_t SessionType = 0;
    int32_t Options = 0;
};

const TKsRecordFields<TStartTransactionWire>& StartTransactionFields()
{
    using R = TStartTransactionWire;
    // Options may be missing and then reads as 0, while the other three keys must be present. The
    // order of the members above matters too, because WriteStartTransactionRequest fills the
    // struct by position.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, BackupID, wtInt64),
        KS_FIELD(R, ClientPlatform, wtInteger).ReadAs(wtByte),
        KS_FIELD(R, SessionType, wtInteger),
        KS_FIELD(R, Options, wtInteger).Optional(0),
    };
    return fields;
}

// The StartTransaction reply's head; the greetings' bytes follow it.
struct TStartTransactionReplyWire {
    bool BackupCleared = false;
    uint8_t OriginalPlatform = 0;
    // Signed, so that a negative length from the peer stays recognizable and can be rejected
    // before it is turned into a size.
    int64_t GreetingsStreamLength = 0;
};

const TKsRecordFields<TStartTransactionReplyWire>& StartTransactionReplyFields()
{
    using R = TStartTransactionReplyWire;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, BackupCleared, wtBoolean),
        KS_FIELD(R, OriginalPlatform, wtInteger).ReadAs(wtByte),
        KS_FIELD(R, GreetingsStreamLength, wtInt64),
    };
    return fields;
}

// The PutFile request's keys after the file version: RootID, the algorithm settings,
// TryResume, all optional.
struct TPutFileTail {
    int64_t RootID = -1;
    bool TryResume = false;
};

// RootID and TryResume share a struct but have separate tables, because the algorithm settings are
// encoded between them. One joint table could not leave room for those keys in the middle.
const TKsRecordFields<TPutFileTail>& PutFileRootFields()
{
    using R = TPutFileTail;
    static const TKsRecordFields<R> fields = {KS_FIELD(R, RootID, wtInt64).Optional(-1)};
    return fields;
}

const TKsRecordFields<TPutFileTail>& PutFileResumeFields()
{
    using R = TPutFileTail;
    // A request without TryResume reads as false, so a peer that does not send the key gets a
    // plain, non-resuming PutFile.
    static const TKsRecordFields<R> fields = {KS_FIELD(R, TryResume, wtBoolean).Optional(0)};
    return fields;
}

// GetFile: the version and where its bytes start, both required.
struct TGetFileRequest {
    int64_t VersionID = -1;
    int64_t StartOffset = 0;
};

const TKsRecordFields<TGetFileRequest>& GetFileRequestFields()
{
    using R = TGetFileRequest;
    // Neither key has a default here, so a download from the beginning must still send StartOffset
    // as 0.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, VersionID, wtInt64),
        KS_FIELD(R, StartOffset, wtInt64),
    };
    return fields;
}

struct TGetAlgoListRequest {
    int32_t AlgoClass = 0;
    int64_t BackupID = -1;
};

const TKsRecordFields<TGetAlgoListRequest>& GetAlgoListRequestFields()
{
    using R = TGetAlgoListRequest;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, AlgoClass, wtInteger),
        KS_FIELD(R, BackupID, wtInt64),
    };
    return fields;
}

// The fallback for FilePath is built from r.FileID, so FileID has to be decoded first and must
// stay ahead of FilePath in the table. The text stands in for the path where one is shown; FileID
// remains the required identification.
const TKsRecordFields<TKsFileToDelete>& FileToDeleteFields()
{
    using R = TKsFileToDelete;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, FileID, wtInt64),
        KS_FIELD(R, FilePath, wtText).OptionalBy([](R& r) {
            r.FilePath = Format("Unresolved file reference. FileID: %d", r.FileID);
        }),
    };
    return fields;
}

// Used for both GetRootVersions and GetRootPrunedFiles, so a key added here appears in both
// requests. The defaults repeat the initializers of TKsVersionsListParams; keep the two in step,
// or a missing key would read differently from an untouched struct.
const TKsRecordFields<TKsVersionsListParams>& VersionsListParamsFields()
{
    using R = TKsVersionsListParams;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, GetPV, wtBoolean),
        KS_FIELD(R, Date, wtDate).SessionDate(),
        KS_FIELD(R, RestrictPathMode, wtByte).Optional(0),
        KS_FIELD(R, RestrictPathValue, wtText).Optional(),
        KS_FIELD(R, RestrictPathDelim, wtText).OptionalText("\\"),
    };
    return fields;
}

// The member is called Name but travels under the key "Algo", hence the macro variant with an
// explicit key.
const TKsRecordFields<TKsAlgoInfos>& AlgoInfosFields()
{
    using R = TKsAlgoInfos;
    static const TKsRecordFields<R> fields = {
        KS_FIELD_KEY(R, Name, "Algo", wtText),
    };
    return fields;
}

// Shared by the packet writer and the packet reader, which must agree on the names of the count
// and of the last-packet mark for the reader to know when to stop.
const TKsPacketKeys kRootVersionsPacket{"PacketFileCount", "LastPacket", true};

} // namespace

// Searches the table for the put type and returns its position. SoftQuota, enum value 3, is found
// at position 2 and travels as 2; RefusedNoWire is not found, so the loop runs out and 255 is
// returned.
uint8_t PutTypeToWire(TKsPutType PutType)
{
    for (size_t wire = 0; wire < std::size(kWirePutTypes); ++wire) {
        if (kWirePutTypes[wire] == PutType) {
            return static_cast<uint8_t>(wire);
        }
    }
    return 255;
}

// Looks the put type up by position, the reverse of PutTypeToWire. On false, PutType keeps
// whatever the caller had in it, so the caller has to choose a value itself.
bool PutTypeFromWire(int32_t Wire, TKsPutType& PutType)
{
    // The table size is cast to int32_t to keep the comparison signed. With six entries, 5 is the
    // last accepted value, and 6, 255 and -1 are all turned away before the array is indexed.
    if (Wire < 0 || Wire >= static_cast<int32_t>(std::size(kWirePutTypes))) {
        return false;
    }
    PutType = kWirePutTypes[Wire];
    return true;
}

// ---- File version record ------------------------------------------------------------------

const TKsRecordFields<TKsFileVersionItem>& TKsBackupStack::FileVersionItemFields()
{
    using R = TKsFileVersionItem;
    // WrittenWith ties a key to a metadata feature, and the encoder is given the features common
    // to both platforms. Every key gated this way also has a default, since a message between
    // unlike platforms may lack it. StorageID falls back to VersionID, so VersionID must come
    // before it in the table; without that order the fallback would copy the value from before
    // decoding.
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, RelativePath, wtText),
        KS_FIELD(R, FileHash, wtText),
        KS_FIELD(R, StoredSize, wtInt64).Optional(0),
        KS_FIELD(R, Attributes, wtCardinal).WrittenWith(pfAttributes).Optional(0),
        KS_FIELD(R, Size, wtInt64).WrittenWith(pfSize).Optional(0),
        KS_FIELD(R, Modification, wtDate).WrittenWith(pfModification).OptionalDate(0),
        KS_FIELD(R, Creation, wtDate).WrittenWith(pfCreation).OptionalDate(0),
        KS_FIELD(R, LastAccess, wtDate).WrittenWith(pfLastAccess).OptionalDate(0),
        KS_FIELD(R, Rights, wtCardinal).WrittenWith(pfRights).Optional(0),
        KS_FIELD(R, UID, wtCardinal).WrittenWith(pfUID).Optional(0),
        KS_FIELD(R, GID, wtCardinal).WrittenWith(pfGID).Optional(0),
        KS_FIELD(R, FileID, wtInt64),
        KS_FIELD(R, VersionID, wtInt64),
        KS_FIELD(R, StorageID, wtInt64).OptionalBy([](R& r) { r.StorageID = r.VersionID; }),
    };
    return fields;
}

// Extends the plain file version table instead of repeating it, so a key added there appears in
// root listings as well. RunStart belongs to listings only: the PutFile and metadata messages use
// the shorter table and do not carry it.
const TKsRecordFields<TKsFileVersionItem>& TKsBackupStack::RootVersionItemFields()
{
    using R = TKsFileVersionItem;
    static const TKsRecordFields<R> fields = [] {
        // This is a copy, so the push_back below leaves the shared table of FileVersionItemFields
        // unchanged.
        TKsRecordFields<R> listed = FileVersionItemFields();
        listed.push_back(KS_FIELD(R, RunStart, wtDate).OptionalDate(0).SessionDate());
        return listed;
    }();
    return fields;
}

// Both platforms count: a key gated by a feature that only one of them has is not written. Index
// selects the record's place in a list; the callers here pass -1 for a record that stands alone.
void TKsBackupStack::EncodeFileVersionItem(const TKsFileVersionItem& Item, TKsMessage& Message, int32_t Index,
                                           uint8_t ClientPlatform, uint8_t OriginalPlatform)
{
    EncodeRecord(FileVersionItemFields(), Item, Message, Index, KsCommonFeatures(ClientPlatform, OriginalPlatform));
}

void TKsBackupStack::DecodeFileVersionItem(const TKsMessage& Message, int32_t Index, TKsFileVersionItem& Item)
{
    // The reset clears members the table does not cover. RunStart is one, so a reused Item cannot
    // keep the run start of an earlier version.
    Item = {};
    DecodeRecord(FileVersionItemFields(), Message, Index, Item);
}

// ---- PutFile reply ------------------------------------------------------------------------

void TKsBackupStack::WritePutFileResponse(TKsConnection& Handler, const TKsPutFileReply& Reply)
{
    TKsMessage message;
    TKsStackBase::AddIntegerProperty(message, "StartBlock", 0);
    // Positional initialization, in the member order of TPutFileReplyWire. The put type is
    // converted here, so the enum's own numbering does not reach the wire.
    const TPutFileReplyWire wire{Reply.BlocksMaxSize, Reply.StartOffset, Reply.BlocksSize,
                                 PutTypeToWire(Reply.PutType)};
    EncodeRecord(PutFileReplyFields(), wire, message, -1);
    TKsStackBase::WriteResponse(Handler, message);
}

void TKsBackupStack::ReadPutFileResponse(TKsConnection& Handler, TKsPutFileReply& Reply)
{
    Reply = {};
    TPutFileReplyWire wire;
    KsReadRecordResponse(Handler, PutFileReplyFields(), wire);
    Reply.BlocksMaxSize = wire.BlocksMaxSize;
    Reply.StartOffset = wire.StartOffset;
    Reply.BlocksSize = wire.BlocksSize;
    // An unknown value becomes a refusal instead of an error, so the client does not go on to send
    // data. It also completes the round trip of RefusedNoWire, which is written as 255 and comes
    // back through this branch.
    if (!PutTypeFromWire(wire.PutType, Reply.PutType)) {
        Reply.PutType = TKsPutType::RefusedNoWire;
    }
}

// ---- StartTransaction ---------------------------------------------------------------------

void TKsBackupStack::ReadStartTransactionRequest(TKsConnection& Handler, TKsTransactionRequest& Request)
{
    // Request is filled only after the kind has been checked. If reading or the check raises, it
    // therefore holds its defaults, including tkBackup, and must not be used as a received
    // request.
    Request = {};
    TStartTransactionWire wire;
    KsReadRecordRequest(Handler, StartTransactionFields(), wire);
    // A kind the server does not know must not open a transaction of some other kind.
    if (wire.SessionType < 1 || wire.SessionType > 4) {
        TKsStackBase::RaiseBadProperty("SessionType");
    }
    Request.BackupID = wire.BackupID;
    Request.ClientPlatform = wire.ClientPlatform;
    // The range check above makes this cast valid: 1 to 4 become 0 to 3, so a SessionType of 3
    // gives tkReinitialise. A new kind needs the upper limit raised along with the enum.
    Request.Kind = static_cast<TKsTransactionKind>(wire.SessionType - 1);
    Request.Options = wire.Options;
}

void TKsBackupStack::WriteStartTransactionRequest(TKsConnection& Handler, int64_t SessionID,
                                                  const TKsTransactionRequest& Request)
{
    // Adds the 1 that ReadStartTransactionRequest subtracts: tkDelete, value 3, is sent as 4.
    const TStartTransactionWire wire{Request.BackupID, Request.ClientPlatform, static_cast<int32_t>(Request.Kind) + 1,
                                     Request.Options};
    KsWriteRecordQuery(Handler, "StartTransaction", SessionID, StartTransactionFields(), wire);
}

void TKsBackupStack::WriteStartTransactionResponse(TKsConnection& Handler, bool BackupCleared, uint8_t OriginalPlatform,
                                                   const std::string& Greetings)
{
    // The head has to go out first, since its length is the reader's only way to know how many raw
    // bytes follow. The length counts bytes, not characters.
    WriteRecordResponse(
        Handler, StartTransactionReplyFields(),
        TStartTransactionReplyWire{BackupCleared, OriginalPlatform, static_cast<int64_t>(Greetings.size())});
    if (!Greetings.empty()) {
        Handler.Write(Greetings);
    }
}

void TKsBackupStack::ReadStartTransactionResponse(TKsConnection& Handler, bool& BackupCleared,
                                                  uint8_t& OriginalPlatform, std::string& Greetings)
{
    TStartTransactionReplyWire head;
    KsReadRecordResponse(Handler, StartTransactionReplyFields(), head);
    // These two are assigned before the length is checked. If the check raises, they already hold
    // the new values while Greetings still has its old content.
    BackupCleared = head.BackupCleared;
    OriginalPlatform = head.OriginalPlatform;
    const int64_t length = head.GreetingsStreamLength;
    // Must come before the assign below: a negative length cast to size_t would become enormous,
    // and a very large one would allocate that much memory on the peer's word.
    EKsPropertyBadType::RaiseIf(length < 0 || length > kKsMaxGreetingsLength, "");
    // Sizes the string to the announced length, giving ReadBytes a buffer of exactly that size. A
    // length of 0 also clears any greetings left from an earlier call.
    Greetings.assign(static_cast<size_t>(length), '\0');
    if (length > 0) {
        Handler.ReadBytes(Greetings.data(), Greetings.size());
    }
}

// ---- Root and files -----------------------------------------------------------------------

void TKsBackupStack::ReadSetCurrentRootRequest(TKsConnection& Handler, int64_t& RootID)
{
    RootID = KsReadSingleKeyRequest(Handler, RootIDFields());
}

void TKsBackupStack::WriteSetCurrentRootRequest(TKsConnection& Handler, int64_t SessionID, int64_t RootID)
{
    KsWriteSingleKeyQuery(Handler, "SetCurrentRoot", SessionID, RootIDFields(), RootID);
}

// The platforms are not needed for reading. The sender has already left out the keys that do not
// apply, and the decoder gives those their defaults.
void TKsBackupStack::ReadPutFileRequest(TKsConnection& Handler, uint8_t /*ClientPlatform*/,
                                        uint8_t /*OriginalPlatform*/, TKsPutFileInfos& Infos, int64_t& RootID,
                                        bool& TryResume)
{
    Infos = {};
    const TKsMessage message = ReadRequestMessage(Handler);
    // Straight from the parts: this request comes for every file stored.
    const TKsPartKeys parts(message);
    DecodeRecord(FileVersionItemFields(), parts, Infos.Item);
    // One struct collects the results of both tail tables, with the algorithm settings decoded in
    // between, in the same sequence as WritePutFileRequest encodes them. Its initializers are -1
    // for RootID and false for TryResume.
    TPutFileTail tail;
    DecodeRecord(PutFileRootFields(), parts, tail);
    DecodeAlgoSettings(parts, false, Infos.Algo);
    DecodeRecord(PutFileResumeFields(), parts, tail);
    RootID = tail.RootID;
    TryResume = tail.TryResume;
}

void TKsBackupStack::WritePutFileRequest(TKsConnection& Handler, int64_t SessionID, uint8_t ClientPlatform,
                                         uint8_t OriginalPlatform, const TKsPutFileInfos& Infos, int64_t RootID,
                                         bool TryResume)
{
    TKsMessage message = NewMessage(30);
    // The file version record, RootID, algorithm settings and TryResume are appended in the
    // documented key order. Keep any change here in step with ReadPutFileRequest.
    EncodeFileVersionItem(Infos.Item, message, -1, ClientPlatform, OriginalPlatform);
    const TPutFileTail tail{RootID, TryResume};
    EncodeRecord(PutFileRootFields(), tail, message, -1);
    EncodeAlgoSettings(Infos.Algo, message);
    EncodeRecord(PutFileResumeFields(), tail, message, -1);
    WriteQuery(Handler, "PutFile", message, true, SessionID);
}

void TKsBackupStack::ReadFileMetadataRequest(TKsConnection& Handler, uint8_t /*ClientPlatform*/,
                                             uint8_t /*OriginalPlatform*/, TKsFileVersionItem& Item)
{
    DecodeFileVersionItem(ReadRequestMessage(Handler), -1, Item);
}

// Always sends the query name "SetProperties", although the matching reader also fits
// UpdateFileMetadatas, whose property block has the same layout.
void TKsBackupStack::WriteFileMetadataRequest(TKsConnection& Handler, int64_t SessionID, uint8_t ClientPlatform,
                                              uint8_t OriginalPlatform, const TKsFileVersionItem& Item)
{
    TKsMessage message = NewMessage(30);
    EncodeFileVersionItem(Item, message, -1, ClientPlatform, OriginalPlatform);
    WriteQuery(Handler, "SetProperties", message, true, SessionID);
}

void TKsBackupStack::ReadDeleteFileRequest(TKsConnection& Handler, TKsFileToDeleteArray& Files)
{
    // Emptied before the request is read, so a failed read cannot leave an earlier call's files in
    // the list for deletion.
    Files.clear();
    DecodeRecordList(FileToDeleteFields(), ReadRequestMessage(Handler, 100), Files);
}

void TKsBackupStack::WriteDeleteFileRequest(TKsConnection& Handler, int64_t SessionID,
                                            const TKsFileToDeleteArray& Files)
{
    TKsMessage message = NewMessage(100);
    EncodeRecordList(FileToDeleteFields(), Files, message);
    WriteQuery(Handler, "DeleteFile", message, true, SessionID);
}

void TKsBackupStack::ReadDownloadFileMetadatasRequest(TKsConnection& Handler, int64_t& VersionID)
{
    VersionID = KsReadSingleKeyRequest(Handler, VersionIDFields());
}

void TKsBackupStack::WriteDownloadFileMetadatasRequest(TKsConnection& Handler, int64_t SessionID, int64_t VersionID)
{
    KsWriteSingleKeyQuery(Handler, "DownloadFileMetadatas", SessionID, VersionIDFields(), VersionID);
}

// Encodes through the same table as EncodeFileVersionItem, so metadata that one of the two
// platforms lacks is left out and reaches the client as the default value.
void TKsBackupStack::WriteDownloadFileMetadatasResponse(TKsConnection& Handler, const TKsFileVersionItem& Item,
                                                        uint8_t ClientPlatform, uint8_t OriginalPlatform)
{
    WriteRecordResponse(Handler, FileVersionItemFields(), Item, KsCommonFeatures(ClientPlatform, OriginalPlatform));
}

void TKsBackupStack::ReadDownloadFileMetadatasResponse(TKsConnection& Handler, TKsFileVersionItem& Item)
{
    DecodeFileVersionItem(ReadResponseMessage(Handler), -1, Item);
}

// The two outputs are assigned only after the whole request has been decoded, so an exception
// leaves the caller's values as they were.
void TKsBackupStack::ReadGetFileRequest(TKsConnection& Handler, int64_t& VersionID, int64_t& StartOffset)
{
    TGetFileRequest request;
    KsReadRecordRequest(Handler, GetFileRequestFields(), request);
    VersionID = request.VersionID;
    StartOffset = request.StartOffset;
}

void TKsBackupStack::WriteGetFileRequest(TKsConnection& Handler, int64_t SessionID, int64_t VersionID,
                                         int64_t StartOffset)
{
    KsWriteRecordQuery(Handler, "GetFile", SessionID, GetFileRequestFields(), TGetFileRequest{VersionID, StartOffset});
}

// ---- Root versions ------------------------------------------------------------------------

void TKsBackupStack::ReadGetRootVersionsRequest(TKsConnection& Handler, TKsVersionsListParams& Params)
{
    Params = {};
    DecodeRecord(VersionsListParamsFields(), ReadRequestMessage(Handler), -1, Params);
}

void TKsBackupStack::WriteGetRootVersionsRequest(TKsConnection& Handler, int64_t SessionID,
                                                 const TKsVersionsListParams& Params)
{
    TKsMessage message;
    EncodeRecord(VersionsListParamsFields(), Params, message, -1);
    WriteQuery(Handler, "GetRootVersions", message, true, SessionID);
}

// Sends one slice of Items. First and Count must lie within the vector, and LastPacket must be
// true on the final slice only: the reader stops there, and without it would go on waiting for
// packets.
void TKsBackupStack::WriteGetRootVersionsPacket(TKsConnection& Handler, uint8_t ClientPlatform,
                                                uint8_t OriginalPlatform, const TKsFileVersionItems& Items,
                                                size_t First, size_t Count, bool LastPacket)
{
    WriteRecordPacket(Handler, RootVersionItemFields(), kRootVersionsPacket, Items, First, Count, LastPacket,
                      KsCommonFeatures(ClientPlatform, OriginalPlatform));
}

void TKsBackupStack::WriteGetRootVersionsResponse(TKsConnection& Handler, uint8_t ClientPlatform,
                                                  uint8_t OriginalPlatform, const TKsFileVersionItems& Items)
{
    // Packet boundaries come from WriteInPackets and the encoding from WriteGetRootVersionsPacket.
    // At 700 records a packet, 1500 items take three packets, of 700, 700 and 100 records. The
    // lambda captures by reference, so it must not be kept beyond this call.
    WriteInPackets(Items.size(), kKsRootVersionsPacketSize, [&](size_t First, size_t Count, bool Last) {
        WriteGetRootVersionsPacket(Handler, ClientPlatform, OriginalPlatform, Items, First, Count, Last);
    });
}

// Nothing empties Items here, unlike in ReadGetAlgoListResponse. Records from the packets are
// added to what is already there, so a caller wanting just this listing passes an empty vector.
void TKsBackupStack::ReadGetRootVersionsResponse(TKsConnection& Handler, TKsFileVersionItems& Items)
{
    ReadRecordPackets(Handler, RootVersionItemFields(), kRootVersionsPacket, Items);
}

// Differs from WriteGetRootVersionsRequest in the query name alone, so ReadGetRootVersionsRequest
// can decode this property block too.
void TKsBackupStack::WriteGetRootPrunedFilesRequest(TKsConnection& Handler, int64_t SessionID,
                                                    const TKsVersionsListParams& Params)
{
    TKsMessage message;
    EncodeRecord(VersionsListParamsFields(), Params, message, -1);
    WriteQuery(Handler, "GetRootPrunedFiles", message, true, SessionID);
}

// ---- Algorithms and transaction control ---------------------------------------------------

void TKsBackupStack::ReadGetAlgoListRequest(TKsConnection& Handler, int32_t& AlgoClass, int64_t& BackupID)
{
    TGetAlgoListRequest request;
    KsReadRecordRequest(Handler, GetAlgoListRequestFields(), request);
    AlgoClass = request.AlgoClass;
    BackupID = request.BackupID;
}

void TKsBackupStack::WriteGetAlgoListRequest(TKsConnection& Handler, int64_t SessionID, int32_t AlgoClass,
                                             int64_t BackupID)
{
    KsWriteRecordQuery(Handler, "GetAlgoList", SessionID, GetAlgoListRequestFields(),
                       TGetAlgoListRequest{AlgoClass, BackupID});
}

void TKsBackupStack::WriteGetAlgoListResponse(TKsConnection& Handler, const TKsAlgoInfosArray& Algos)
{
    WriteListResponse(Handler, AlgoInfosFields(), Algos);
}

void TKsBackupStack::ReadGetAlgoListResponse(TKsConnection& Handler, TKsAlgoInfosArray& Algos)
{
    // The list is replaced, not extended, and stays empty if reading the response raises.
    Algos.clear();
    DecodeRecordList(AlgoInfosFields(), ReadResponseMessage(Handler), Algos);
}

// TryCommitPartial travels as the request's single property, and the value read is handed on
// unchanged; acting on it is left to the caller.
void TKsBackupStack::ReadRollbackTransactionRequest(TKsConnection& Handler, bool& TryCommitPartial)
{
    TryCommitPartial = KsReadSingleKeyRequest(Handler, TryCommitPartialFields());
}

void TKsBackupStack::WriteRollbackTransactionRequest(TKsConnection& Handler, int64_t SessionID, bool TryCommitPartial)
{
    KsWriteSingleKeyQuery(Handler, "RollbackTransaction", SessionID, TryCommitPartialFields(), TryCommitPartial);
}

void TKsBackupStack::ReadCheckTransactionContextRequest(TKsConnection& Handler, int32_t& Options)
{
    Options = KsReadSingleKeyRequest(Handler, OptionsFields());
}

void TKsBackupStack::WriteCheckTransactionContextRequest(TKsConnection& Handler, int64_t SessionID, int32_t Options)
{
    KsWriteSingleKeyQuery(Handler, "CheckTransactionContext", SessionID, OptionsFields(), Options);
}

// The message is read and dropped. Even with no properties in it, the block has to be taken off
// the connection, or the next read would start in the middle of this request.
void TKsBackupStack::ReadCommitTransactionRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

// Reads off the property block for the same reason as ReadCommitTransactionRequest.
void TKsBackupStack::ReadTerminateTransactionRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsBackupStack::ReadInitBackupRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

// The array follows the numbering of TKsTransactionKind, so a new kind needs its name added at the
// same position. Kind 2, tkReinitialise, is called "clear" here. Kind 4 and above give nullptr,
// which callers must check before printing. The strings are literals, so the returned pointer
// stays valid and must not be freed.
const char* TransactionKindName(uint8_t Kind)
{
    static const char* const kKinds[] = {"backup", "restore", "clear", "delete"};
    return Kind < std::size(kKinds) ? kKinds[Kind] : nullptr;
}
