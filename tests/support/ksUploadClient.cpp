/*
 * Plays the client of a backup exchange over one connection, writing a request and then reading
 * its reply before the next step. The usual order is CreateBackup, AddRoot, StartTransaction,
 * SetCurrentRoot, the files, then Commit or Rollback; UploadSmallFiles runs the part from the
 * transaction on. Each request carries FSession, and replies are matched by order alone, so a
 * reply left unread would be taken for the answer to the next request.
 */
#include "ksUploadClient.h"

#include "ksBackupRecords.h"
#include "ksBlockStack.h"
#include "ksClock.h"
#include "ksExceptions.h"
#include "ksMd5.h"
#include "ksStackBase.h"
#include "ksText.h"

TKsUploadClient::TKsUploadClient(TKsConnection& Connection, int64_t SessionId)
    : FConnection(Connection), FSession(SessionId)
{
}

int64_t TKsUploadClient::CreateBackup(const std::string& Name, bool Multiple)
{
    SendCreateBackup(Name, Multiple);
    TKsMessage reply;
    TKsStackBase::ReadResponse(FConnection, reply);
    return TKsStackBase::GetInt64Property(reply, "BackupID", -1, true);
}

// Leaves its reply on the connection: the caller must read it before any other step, as
// CreateBackup does.
void TKsUploadClient::SendCreateBackup(const std::string& Name, bool Multiple)
{
    TKsBackupStruct record{};
    // An ID of -1 stands for a record that does not exist yet; the server's reply brings the real
    // one. AddRoot does the same.
    record.ID = -1;
    CopyToCharArray(record.Name, Name);
    record.ReportOptions = 1;
    record.Multiple = Multiple;
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = "UpdateBackupInfos";
    message.Status.SessionID = FSession;
    TKsStackBase::AppendProperty(message, "AutolinkWithCurrentUser", "1");
    TKsStackBase::AppendProperty(message, "UserCreatorID", "-1");
    TKsGatewayStack::EncodeBackupStruct(record, message, -1);
    TKsStackBase::WriteMessage(FConnection, message);
}

int64_t TKsUploadClient::AddRoot(int64_t BackupId, const std::string& LocalPath)
{
    TKsRootOfBackupStruct root{};
    root.ID = -1;
    root.BackupID = BackupId;
    CopyToCharArray(root.LocalPath, LocalPath);
    root.Recursive = true;
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = "UpdateRoot";
    message.Status.SessionID = FSession;
    TKsGatewayStack::EncodeRootOfBackupStruct(root, message, -1);
    TKsStackBase::WriteMessage(FConnection, message);
    TKsMessage reply;
    TKsStackBase::ReadResponse(FConnection, reply);
    return TKsStackBase::GetInt64Property(reply, "RootID", -1, true);
}

void TKsUploadClient::StartTransaction(int64_t BackupId, TKsTransactionKind Kind)
{
    TKsTransactionRequest request;
    request.BackupID = BackupId;
    request.Kind = Kind;
    request.ClientPlatform = Platform;
    TKsBackupStack::WriteStartTransactionRequest(FConnection, FSession, request);
    // These three values are read only to take the whole reply off the connection; they are then
    // dropped.
    bool cleared = false;
    uint8_t platform = 0;
    std::string greetings;
    TKsBackupStack::ReadStartTransactionResponse(FConnection, cleared, platform, greetings);
}

void TKsUploadClient::SetCurrentRoot(int64_t RootId)
{
    TKsBackupStack::WriteSetCurrentRootRequest(FConnection, FSession, RootId);
    TKsStackBase::ReadNotificationExpecting(FConnection, {100});
}

bool TKsUploadClient::PutFile(const std::string& RelativePath, const std::vector<std::vector<uint8_t>>& Blocks,
                              TKsPutType* PutType)
{
    // One empty block stands in for an empty list, so that blocks[0] exists for the hash below.
    const std::vector<std::vector<uint8_t>> single(1);
    const std::vector<std::vector<uint8_t>>& blocks = Blocks.empty() ? single : Blocks;
    int64_t size = 0;
    for (const auto& block : blocks) {
        size += static_cast<int64_t>(block.size());
    }
    TKsPutFileInfos infos;
    infos.Item.RelativePath = RelativePath;
    // The hash covers the first block alone while Size is the sum of all: blocks of 10 and 5 bytes
    // give a Size of 15 and the MD5 of the 10.
    infos.Item.FileHash = Md5OfBuffer(blocks[0].data(), blocks[0].size());
    infos.Item.Size = size;
    infos.Item.Modification = Now();
    return PutVersion(infos, blocks, PutType);
}

// After the request is accepted, sends the file header, then for each block its header, a wait for
// the go-ahead and the data. The closing notification is read once, after the last block.
bool TKsUploadClient::PutVersion(const TKsPutFileInfos& Infos, const std::vector<std::vector<uint8_t>>& StoredBlocks,
                                 TKsPutType* PutType)
{
    // With an empty list the loop still runs once, so a block marked as last is sent.
    const std::vector<std::vector<uint8_t>> single(1);
    const std::vector<std::vector<uint8_t>>& blocks = StoredBlocks.empty() ? single : StoredBlocks;
    const std::string& path = Infos.Item.RelativePath;
    TKsBackupStack::WritePutFileRequest(FConnection, FSession, Platform, Platform, Infos, -1, false);
    TKsPutFileReply reply;
    TKsBackupStack::ReadPutFileResponse(FConnection, reply);
    // Set before the early return, so the caller learns the reason when no content is wanted.
    if (PutType != nullptr) {
        *PutType = reply.PutType;
    }
    if (reply.PutType != TKsPutType::SendFile) {
        return false;
    }
    TKsBlockStack::WriteFileHeader(FConnection, kBlockSize, FSession);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto& block = blocks[i];
        const auto blockSize = static_cast<int32_t>(block.size());
        // The third argument marks the last block: of three blocks, only i = 2 sets it. Each size
        // must fit in an int32_t.
        if (!TKsBlockStack::WriteBlockHeader(FConnection, blockSize, i + 1 == blocks.size(),
                                             BlockHashes ? Md5OfBuffer(block.data(), block.size()) : "", blockSize)) {
            throw EKsNetworkError(Format("Cannot send the header of block %d of \"%s\".", static_cast<int>(i), path));
        }
        TKsBlockStack::ReadGoAhead(FConnection);
        if (!TKsBlockStack::SendBlockData(FConnection, block.data(), block.size())) {
            throw EKsNetworkError(Format("Cannot send block %d of \"%s\".", static_cast<int>(i), path));
        }
    }
    TKsStackBase::ReadNotificationExpecting(FConnection, {100});
    return true;
}

void TKsUploadClient::Commit()
{
    Command("CommitTransaction");
}

void TKsUploadClient::Rollback(bool TryCommitPartial)
{
    TKsBackupStack::WriteRollbackTransactionRequest(FConnection, FSession, TryCommitPartial);
    TKsStackBase::ReadNotificationExpecting(FConnection, {100});
}

// With the prefix "file", i = 7 gives "file0007.txt", and the number in the text makes each
// content different. A file that is not taken raises an exception before Commit, so the
// transaction is left uncommitted.
void TKsUploadClient::UploadSmallFiles(int64_t BackupId, int64_t RootId, int Count, const std::string& Prefix)
{
    StartTransaction(BackupId);
    SetCurrentRoot(RootId);
    for (int i = 0; i < Count; ++i) {
        const std::string text = Format("content of %s%04d, a file of the tests\n", Prefix, i);
        const std::vector<std::vector<uint8_t>> blocks{std::vector<uint8_t>(text.begin(), text.end())};
        if (!PutFile(Format("%s%04d.txt", Prefix, i), blocks)) {
            throw EKsProtocolError(500, Format("The server refused to take \"%s%04d.txt\".", Prefix, i));
        }
    }
    Commit();
}

// Sends a query that has a name and a session but no properties, and accepts only notification 100
// as the answer.
void TKsUploadClient::Command(const std::string& Name)
{
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = Name;
    message.Status.SessionID = FSession;
    TKsStackBase::WriteMessage(FConnection, message);
    TKsStackBase::ReadNotificationExpecting(FConnection, {100});
}

// FClient only stores a reference to FConnection and sends nothing when built, so connecting
// afterwards in the body is in time. The session must already be open on the server, as none is
// opened here.
TKsLoopbackUpload::TKsLoopbackUpload(uint16_t Port, int64_t SessionId) : FClient(FConnection, SessionId)
{
    FConnection.Connect("127.0.0.1", Port);
    FConnection.SetReadTimeout(120000);
}
