#include "ksBackupStack.h"

#include "ksPlatforms.h"

namespace {

const TKsPutType kWirePutTypes[] = {ptSendFile, ptNothingToSend, ptSoftQuota, ptHardQuota, ptRefused, ptRetryLater};

TKsMessage NewMessage(int32_t GrowBy = 5)
{
    TKsMessage message;
    message.GrowBy = GrowBy;
    return message;
}

void WriteInt64Query(TKsConnection& Handler, const std::string& Command, int64_t SessionID, const std::string& Key,
                     int64_t Value)
{
    TKsMessage message;
    TKsStackBase::AddInt64Property(message, Key, Value);
    WriteQuery(Handler, Command, message, true, SessionID);
}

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

const TKsRecordFields<TKsVersionsListParams>& VersionsListParamsFields()
{
    using R = TKsVersionsListParams;
    static const TKsRecordFields<R> fields = {
        KS_FIELD(R, GetPV, wtBoolean),
        KS_FIELD(R, Date, wtDate),
        KS_FIELD(R, RestrictPathMode, wtByte).Optional(0),
        KS_FIELD(R, RestrictPathValue, wtText).Optional(),
        KS_FIELD(R, RestrictPathDelim, wtText).OptionalText("\\"),
    };
    return fields;
}

const TKsRecordFields<TKsAlgoInfos>& AlgoInfosFields()
{
    using R = TKsAlgoInfos;
    static const TKsRecordFields<R> fields = {
        KS_FIELD_KEY(R, Name, "Algo", wtText),
    };
    return fields;
}

const TKsPacketKeys kRootVersionsPacket{"PacketFileCount", "LastPacket", true};

} // namespace

uint8_t PutTypeToWire(TKsPutType PutType)
{
    for (uint8_t wire = 0; wire < std::size(kWirePutTypes); ++wire) {
        if (kWirePutTypes[wire] == PutType) {
            return wire;
        }
    }
    return 255;
}

bool PutTypeFromWire(int32_t Wire, TKsPutType& PutType)
{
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

void TKsBackupStack::EncodeFileVersionItem(const TKsFileVersionItem& Item, TKsMessage& Message, int32_t Index,
                                           uint8_t ClientPlatform, uint8_t OriginalPlatform)
{
    EncodeRecord(FileVersionItemFields(), Item, Message, Index, KsCommonFeatures(ClientPlatform, OriginalPlatform));
}

void TKsBackupStack::DecodeFileVersionItem(const TKsMessage& Message, int32_t Index, TKsFileVersionItem& Item)
{
    Item = {};
    DecodeRecord(FileVersionItemFields(), Message, Index, Item);
}

// ---- PutFile reply ------------------------------------------------------------------------

void TKsBackupStack::WritePutFileResponse(TKsConnection& Handler, const TKsPutFileReply& Reply)
{
    TKsMessage message;
    TKsStackBase::AddIntegerProperty(message, "StartBlock", 0);
    TKsStackBase::AddIntegerProperty(message, "BlocksMaxSize", Reply.BlocksMaxSize);
    TKsStackBase::AddInt64Property(message, "StartOffset", Reply.StartOffset);
    TKsStackBase::AddIntegerProperty(message, "BlocksSize", Reply.BlocksSize);
    TKsStackBase::AddIntegerProperty(message, "PutType", PutTypeToWire(Reply.PutType));
    TKsStackBase::WriteResponse(Handler, message);
}

void TKsBackupStack::ReadPutFileResponse(TKsConnection& Handler, TKsPutFileReply& Reply)
{
    Reply = {};
    const TKsMessage message = ReadResponseMessage(Handler);
    Reply.BlocksMaxSize = TKsStackBase::GetIntegerProperty(message, "BlocksMaxSize", 0, true);
    Reply.StartOffset = TKsStackBase::GetInt64Property(message, "StartOffset", 0, false);
    Reply.BlocksSize = TKsStackBase::GetIntegerProperty(message, "BlocksSize", 0, true);
    if (!PutTypeFromWire(TKsStackBase::GetIntegerProperty(message, "PutType", 0, true), Reply.PutType)) {
        Reply.PutType = ptRefusedNoWire;
    }
}

// ---- StartTransaction ---------------------------------------------------------------------

void TKsBackupStack::ReadStartTransactionRequest(TKsConnection& Handler, TKsTransactionRequest& Request)
{
    Request = {};
    const TKsMessage message = ReadRequestMessage(Handler);
    Request.BackupID = TKsStackBase::GetInt64Property(message, "BackupID", -1, true);
    Request.ClientPlatform = TruncToByte(TKsStackBase::GetIntegerProperty(message, "ClientPlatform", 0, true));
    const int32_t sessionType = TKsStackBase::GetIntegerProperty(message, "SessionType", 0, true);
    // A kind the server does not know must not open a transaction of some other kind.
    EKsPropertyBadType::RaiseIf(sessionType < 1 || sessionType > 4, "");
    Request.Kind = static_cast<TKsTransactionKind>(sessionType - 1);
    Request.Options = TKsStackBase::GetIntegerProperty(message, "Options", 0, false);
}

void TKsBackupStack::WriteStartTransactionRequest(TKsConnection& Handler, int64_t SessionID,
                                                  const TKsTransactionRequest& Request)
{
    TKsMessage message;
    TKsStackBase::AddInt64Property(message, "BackupID", Request.BackupID);
    TKsStackBase::AddIntegerProperty(message, "ClientPlatform", Request.ClientPlatform);
    TKsStackBase::AddIntegerProperty(message, "SessionType", static_cast<int32_t>(Request.Kind) + 1);
    TKsStackBase::AddIntegerProperty(message, "Options", Request.Options);
    WriteQuery(Handler, "StartTransaction", message, true, SessionID);
}

void TKsBackupStack::WriteStartTransactionResponse(TKsConnection& Handler, bool BackupCleared,
                                                   uint8_t OriginalPlatform, const std::string& Greetings)
{
    TKsMessage message;
    TKsStackBase::AddBoolProperty(message, "BackupCleared", BackupCleared);
    TKsStackBase::AddIntegerProperty(message, "OriginalPlatform", OriginalPlatform);
    TKsStackBase::AddInt64Property(message, "GreetingsStreamLength", static_cast<int64_t>(Greetings.size()));
    TKsStackBase::WriteResponse(Handler, message);
    if (!Greetings.empty()) {
        Handler.Write(Greetings);
    }
}

void TKsBackupStack::ReadStartTransactionResponse(TKsConnection& Handler, bool& BackupCleared,
                                                  uint8_t& OriginalPlatform, std::string& Greetings)
{
    const TKsMessage message = ReadResponseMessage(Handler);
    BackupCleared = TKsStackBase::GetBoolProperty(message, "BackupCleared", false, true);
    OriginalPlatform = TruncToByte(TKsStackBase::GetIntegerProperty(message, "OriginalPlatform", 0, true));
    const int64_t length = TKsStackBase::GetInt64Property(message, "GreetingsStreamLength", 0, true);
    EKsPropertyBadType::RaiseIf(length < 0 || length > kKsMaxGreetingsLength, "");
    Greetings.assign(static_cast<size_t>(length), '\0');
    if (length > 0) {
        Handler.ReadBytes(Greetings.data(), Greetings.size());
    }
}

// ---- Root and files -----------------------------------------------------------------------

void TKsBackupStack::ReadSetCurrentRootRequest(TKsConnection& Handler, int64_t& RootID)
{
    RootID = TKsStackBase::GetInt64Property(ReadRequestMessage(Handler), "RootID", -1, true);
}

void TKsBackupStack::WriteSetCurrentRootRequest(TKsConnection& Handler, int64_t SessionID, int64_t RootID)
{
    WriteInt64Query(Handler, "SetCurrentRoot", SessionID, "RootID", RootID);
}

void TKsBackupStack::ReadPutFileRequest(TKsConnection& Handler, uint8_t /*ClientPlatform*/,
                                        uint8_t /*OriginalPlatform*/, TKsPutFileInfos& Infos, int64_t& RootID,
                                        bool& TryResume)
{
    Infos = {};
    const TKsMessage message = ReadRequestMessage(Handler);
    DecodeFileVersionItem(message, -1, Infos.Item);
    RootID = TKsStackBase::GetInt64Property(message, "RootID", -1, false);
    TKsAlgoSettings& algo = Infos.Algo;
    algo.UseCustomCompressAlgo = TKsStackBase::GetBoolProperty(message, "UseCustomCompressAlgo", false, false);
    algo.UseCustomEncryptAlgo = TKsStackBase::GetBoolProperty(message, "UseCustomEncryptAlgo", false, false);
    if (algo.UseCustomCompressAlgo) {
        algo.CustomCompressAlgoName = TKsStackBase::GetStringProperty(message, "CustomCompressAlgoName", "", true);
    }
    if (algo.UseCustomEncryptAlgo) {
        algo.CustomEncryptAlgoName = TKsStackBase::GetStringProperty(message, "CustomEncryptAlgoName", "", true);
    }
    TryResume = TKsStackBase::GetBoolProperty(message, "TryResume", false, false);
}

void TKsBackupStack::WritePutFileRequest(TKsConnection& Handler, int64_t SessionID, uint8_t ClientPlatform,
                                         uint8_t OriginalPlatform, const TKsPutFileInfos& Infos, int64_t RootID,
                                         bool TryResume)
{
    TKsMessage message = NewMessage(30);
    EncodeFileVersionItem(Infos.Item, message, -1, ClientPlatform, OriginalPlatform);
    TKsStackBase::AddInt64Property(message, "RootID", RootID);
    TKsStackBase::AddBoolProperty(message, "UseCustomCompressAlgo", Infos.Algo.UseCustomCompressAlgo);
    TKsStackBase::AddBoolProperty(message, "UseCustomEncryptAlgo", Infos.Algo.UseCustomEncryptAlgo);
    if (Infos.Algo.UseCustomCompressAlgo) {
        TKsStackBase::AddStringProperty(message, "CustomCompressAlgoName", Infos.Algo.CustomCompressAlgoName);
    }
    if (Infos.Algo.UseCustomEncryptAlgo) {
        TKsStackBase::AddStringProperty(message, "CustomEncryptAlgoName", Infos.Algo.CustomEncryptAlgoName);
    }
    TKsStackBase::AddBoolProperty(message, "TryResume", TryResume);
    WriteQuery(Handler, "PutFile", message, true, SessionID);
}

void TKsBackupStack::ReadFileMetadataRequest(TKsConnection& Handler, uint8_t /*ClientPlatform*/,
                                             uint8_t /*OriginalPlatform*/, TKsFileVersionItem& Item)
{
    DecodeFileVersionItem(ReadRequestMessage(Handler), -1, Item);
}

void TKsBackupStack::WriteFileMetadataRequest(TKsConnection& Handler, int64_t SessionID, uint8_t ClientPlatform,
                                              uint8_t OriginalPlatform, const TKsFileVersionItem& Item)
{
    TKsMessage message = NewMessage(30);
    EncodeFileVersionItem(Item, message, -1, ClientPlatform, OriginalPlatform);
    WriteQuery(Handler, "SetProperties", message, true, SessionID);
}

void TKsBackupStack::ReadDeleteFileRequest(TKsConnection& Handler, TKsFileToDeleteArray& Files)
{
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
    VersionID = TKsStackBase::GetInt64Property(ReadRequestMessage(Handler), "VersionID", -1, true);
}

void TKsBackupStack::WriteDownloadFileMetadatasRequest(TKsConnection& Handler, int64_t SessionID, int64_t VersionID)
{
    WriteInt64Query(Handler, "DownloadFileMetadatas", SessionID, "VersionID", VersionID);
}

void TKsBackupStack::WriteDownloadFileMetadatasResponse(TKsConnection& Handler, const TKsFileVersionItem& Item,
                                                        uint8_t ClientPlatform, uint8_t OriginalPlatform)
{
    WriteRecordResponse(Handler, FileVersionItemFields(), Item, KsCommonFeatures(ClientPlatform, OriginalPlatform));
}

void TKsBackupStack::ReadDownloadFileMetadatasResponse(TKsConnection& Handler, TKsFileVersionItem& Item)
{
    DecodeFileVersionItem(ReadResponseMessage(Handler), -1, Item);
}

void TKsBackupStack::ReadGetFileRequest(TKsConnection& Handler, int64_t& VersionID, int64_t& StartOffset)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    VersionID = TKsStackBase::GetInt64Property(message, "VersionID", -1, true);
    StartOffset = TKsStackBase::GetInt64Property(message, "StartOffset", 0, true);
}

void TKsBackupStack::WriteGetFileRequest(TKsConnection& Handler, int64_t SessionID, int64_t VersionID,
                                         int64_t StartOffset)
{
    TKsMessage message;
    TKsStackBase::AddInt64Property(message, "VersionID", VersionID);
    TKsStackBase::AddInt64Property(message, "StartOffset", StartOffset);
    WriteQuery(Handler, "GetFile", message, true, SessionID);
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

void TKsBackupStack::WriteGetRootVersionsPacket(TKsConnection& Handler, uint8_t ClientPlatform,
                                                uint8_t OriginalPlatform, const TKsFileVersionItems& Items,
                                                size_t First, size_t Count, bool LastPacket)
{
    WriteRecordPacket(Handler, FileVersionItemFields(), kRootVersionsPacket, Items, First, Count, LastPacket,
                      KsCommonFeatures(ClientPlatform, OriginalPlatform));
}

void TKsBackupStack::WriteGetRootVersionsResponse(TKsConnection& Handler, uint8_t ClientPlatform,
                                                  uint8_t OriginalPlatform, const TKsFileVersionItems& Items)
{
    WriteInPackets(Items.size(), kKsRootVersionsPacketSize, [&](size_t First, size_t Count, bool Last) {
        WriteGetRootVersionsPacket(Handler, ClientPlatform, OriginalPlatform, Items, First, Count, Last);
    });
}

void TKsBackupStack::ReadGetRootVersionsResponse(TKsConnection& Handler, TKsFileVersionItems& Items)
{
    ReadRecordPackets(Handler, FileVersionItemFields(), kRootVersionsPacket, Items);
}

// ---- Algorithms and transaction control ---------------------------------------------------

void TKsBackupStack::ReadGetAlgoListRequest(TKsConnection& Handler, int32_t& AlgoClass, int64_t& BackupID)
{
    const TKsMessage message = ReadRequestMessage(Handler);
    AlgoClass = TKsStackBase::GetIntegerProperty(message, "AlgoClass", 0, true);
    BackupID = TKsStackBase::GetInt64Property(message, "BackupID", -1, true);
}

void TKsBackupStack::WriteGetAlgoListRequest(TKsConnection& Handler, int64_t SessionID, int32_t AlgoClass,
                                             int64_t BackupID)
{
    TKsMessage message;
    TKsStackBase::AddIntegerProperty(message, "AlgoClass", AlgoClass);
    TKsStackBase::AddInt64Property(message, "BackupID", BackupID);
    WriteQuery(Handler, "GetAlgoList", message, true, SessionID);
}

void TKsBackupStack::WriteGetAlgoListResponse(TKsConnection& Handler, const TKsAlgoInfosArray& Algos)
{
    WriteListResponse(Handler, AlgoInfosFields(), Algos);
}

void TKsBackupStack::ReadGetAlgoListResponse(TKsConnection& Handler, TKsAlgoInfosArray& Algos)
{
    Algos.clear();
    DecodeRecordList(AlgoInfosFields(), ReadResponseMessage(Handler), Algos);
}

void TKsBackupStack::ReadRollbackTransactionRequest(TKsConnection& Handler, bool& TryCommitPartial)
{
    TryCommitPartial = TKsStackBase::GetBoolProperty(ReadRequestMessage(Handler), "TryCommitPartial", false, true);
}

void TKsBackupStack::WriteRollbackTransactionRequest(TKsConnection& Handler, int64_t SessionID,
                                                     bool TryCommitPartial)
{
    TKsMessage message;
    TKsStackBase::AddBoolProperty(message, "TryCommitPartial", TryCommitPartial);
    WriteQuery(Handler, "RollbackTransaction", message, true, SessionID);
}

void TKsBackupStack::ReadCheckTransactionContextRequest(TKsConnection& Handler, int32_t& Options)
{
    Options = TKsStackBase::GetIntegerProperty(ReadRequestMessage(Handler), "Options", 0, true);
}

void TKsBackupStack::WriteCheckTransactionContextRequest(TKsConnection& Handler, int64_t SessionID,
                                                         int32_t Options)
{
    TKsMessage message;
    TKsStackBase::AddIntegerProperty(message, "Options", Options);
    WriteQuery(Handler, "CheckTransactionContext", message, true, SessionID);
}

void TKsBackupStack::ReadCommitTransactionRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsBackupStack::ReadTerminateTransactionRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}

void TKsBackupStack::ReadInitBackupRequest(TKsConnection& Handler)
{
    ReadRequestMessage(Handler);
}
