/*
 * Backs up one root against a live server without the whole engine, and reads back the outcome.
 * The order is a transaction opened on a main connection, the sources queued and the queue closed,
 * then the remote thread and its senders run to their end; the stored versions can afterwards be
 * listed through a restore transaction on a separate connection. Apart from this, messages
 * recorded by a relay are sorted into queries and the blocks that followed each PutFile.
 */
#include "ksRootWorkersRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ksBackupStack.h"
#include "ksClock.h"
#include "ksCoreEngine.h"
#include "ksFileTimes.h"
#include "ksSharedBackupItemsList.h"
#include "ksStackBase.h"

TKsFileVersionItem KsLocalItem(const std::string& RootPath, const std::string& RelativePath)
{
    // lstat describes a symbolic link itself and not its target, so a link whose target is missing
    // is still described.
    struct stat status {};
    if (::lstat((RootPath + RelativePath).c_str(), &status) != 0) {
        throw std::runtime_error("lstat of " + RootPath + RelativePath + ": " + std::strerror(errno));
    }
    TKsFileVersionItem item;
    item.RelativePath = RelativePath;
    item.Size = status.st_size;
    item.Modification = FileTimeToDateTime(status.st_mtime);
    item.LastAccess = FileTimeToDateTime(status.st_atime);
    // The mask keeps the permission, set-id and sticky bits and drops the file type: mode 0100644
    // gives 0644.
    item.Rights = status.st_mode & 07777;
    item.UID = status.st_uid;
    item.GID = status.st_gid;
    return item;
}

void KsQueueLocalSources(TKsRootOfBackup& Root, const std::vector<std::string>& RelativePaths)
{
    for (const std::string& path : RelativePaths) {
        Root.LocalSources.Add(TKsBackupSource(KsLocalItem(Root.LocalPath(), path), "", false, Root.LocalPath()));
    }
    Root.LocalSources.Close();
}

void KsOpenTransaction(TKsClientConnection& Main, uint16_t Port, int64_t Session, int64_t BackupID, int64_t RootID,
                       TKsTransactionKind Kind)
{
    Main.Connect("127.0.0.1", Port);
    Main.SetReadTimeout(120000);
    TKsTransactionRequest request;
    request.BackupID = BackupID;
    request.Kind = Kind;
    request.ClientPlatform = kKsKernelPlatform;
    TKsBackupStack::WriteStartTransactionRequest(Main, Session, request);
    bool cleared = false;
    uint8_t platform = 0;
    std::string greetings;
    // The answer to the start is read before the next request goes out, as otherwise ExpectOk
    // below would meet this answer instead of the one for the root. The three values it fills are
    // not used here.
    TKsBackupStack::ReadStartTransactionResponse(Main, cleared, platform, greetings);
    TKsBackupStack::WriteSetCurrentRootRequest(Main, Session, RootID);
    TKsStackBase::ExpectOk(Main);
}

void KsAcknowledgedCommand(TKsConnection& Main, int64_t Session, const std::string& Command)
{
    // A query with its (empty) property block: the server reads one for these commands.
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = Command;
    message.Status.SessionID = Session;
    TKsStackBase::WriteMessage(Main, message);
    TKsStackBase::ExpectOk(Main);
}

TKsRootWorkersResult KsRunRootWorkers(const TKsBackupSettings& Settings, TKsRootOfBackup& Root, int64_t Session,
                                      const std::function<void(TKsRemoteThread&, TKsBackupThread&)>& Prepare,
                                      int Senders)
{
    TKsRootWorkersResult result;
    std::mutex failedLock; // guards result.Failed
    TKsRemoteThread remote(Settings, Session, &Root, 1);
    TKsVersionsListParams versions;
    versions.Date = Now() + 1;
    versions.GetPV = true;
    remote.SetVersionsListParams(versions);
    // A Senders of 0 or less still gives one sender; the loop below has the same bound, so the
    // crew's size and the number of senders agree.
    const auto crew = std::make_shared<TKsSenderCrew>(std::max(Senders, 1));
    std::vector<std::unique_ptr<TKsBackupThread>> senders;
    for (int i = 0; i < std::max(Senders, 1); ++i) {
        // Each sender is held by pointer, so it stays at its address while the vector grows.
        auto& sender = *senders.emplace_back(std::make_unique<TKsBackupThread>(Settings, Session, &Root, 1));
        sender.SetRemoteThread(&remote);
        sender.SetCrew(crew);
        // May run on several sender threads at once, hence the lock. The captures by reference
        // hold because result and failedLock are declared before the senders and outlive them.
        sender.OnFileFailed = [&](TKsBackupThread&, const TKsFileVersionItem&, TKsRootOfBackup*, uint8_t,
                                  int32_t Code) {
            std::lock_guard guard(failedLock);
            result.Failed.push_back(Code);
        };
        // Called last, so Prepare sees a sender already wired to the remote thread and the crew.
        // If it assigned OnFileFailed itself, that sender's codes would no longer reach
        // result.Failed.
        if (Prepare) {
            Prepare(remote, sender);
        }
    }
    // No thread starts before the whole crew is set up, so Prepare can change the remote thread
    // and the senders while none of them runs.
    remote.Start();
    for (const auto& sender : senders) {
        sender->Start();
    }
    result.RemoteReturn = remote.WaitFor();
    result.SenderReturn = 0;
    // Every sender is waited for, even after one has failed, since they use locals of this
    // function. Returns of 0, 5 and 7 give 5: the first in the order of creation, not in time.
    for (const auto& sender : senders) {
        const int32_t value = sender->WaitFor();
        if (result.SenderReturn == 0) {
            result.SenderReturn = value;
        }
    }
    return result;
}

std::map<std::string, TKsFileVersionItem> KsStoredVersions(uint16_t Port, int64_t Session, int64_t BackupID,
                                                           int64_t RootID)
{
    TKsClientConnection main;
    KsOpenTransaction(main, Port, Session, BackupID, RootID, tkRestore);
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(main, Session, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(main, items);
    // Sent only after the list has been read in full, so that the next answer on the connection is
    // the one to this command.
    KsAcknowledgedCommand(main, Session, "TerminateTransaction");
    std::map<std::string, TKsFileVersionItem> byPath;
    for (TKsFileVersionItem& item : items) {
        // operator[] copies the path as the key before the assignment moves the item's contents,
        // since std::move alone changes nothing. If two items had one path, the later would
        // replace the earlier.
        byPath[item.RelativePath] = std::move(item);
    }
    return byPath;
}

TClientTraffic TrafficOf(TKsRecordingRelay& Relay)
{
    TClientTraffic traffic;
    TSentFile* file = nullptr;
    for (TKsRelayMessage& message : Relay.Messages()) {
        if (message.Kind == stQuery) {
            if (message.Command == "PutFile") {
                // The properties are copied here because the query stored below takes them by
                // move.
                traffic.Files.push_back(TSentFile{message.Connection, message.Properties, {}});
                // Taken anew after each push_back, which may move the elements and leave an older
                // pointer dangling.
                file = &traffic.Files.back();
            }
            traffic.Queries.push_back(TKsRelayQuery{message.Connection, std::move(message.Command), message.SessionID,
                                                    std::move(message.Properties)});
            continue;
        }
        const auto& properties = message.Properties;
        // Passes over what is not a block of the latest PutFile: messages before the first one,
        // those of another connection and those without a BlockSize.
        if (file == nullptr || file->Connection != message.Connection || properties.count("BlockSize") == 0) {
            continue;
        }
        TSentBlock sent;
        sent.Size = std::stoi(properties.at("BlockSize"));
        // A block must carry OriginalBlockSize and LastBlock, as at throws without them; a missing
        // BlockHash just gives an empty hash.
        sent.Original = std::stoi(properties.at("OriginalBlockSize"));
        sent.Hash = properties.count("BlockHash") ? properties.at("BlockHash") : "";
        sent.Last = properties.at("LastBlock") == "1";
        sent.Bytes = std::move(message.Raw);
        file->Blocks.push_back(std::move(sent));
    }
    return traffic;
}
