// Fuzzes the gateway's reply readers with bytes as a server could send them, through a local
// socket pair: a list reader (the groups), a packet-list reader (the stored versions a backup
// has lost, read until the last packet) and a block record reader (the server's statistics).
// Whatever the bytes, a reader either fills its list or record or raises one of the
// library's exceptions; elements never outnumber the properties that arrived.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ksAdminRecords.h"
#include "ksBrowseRecords.h"
#include "ksUserRecords.h"

namespace {

template <typename TRead>
void ReadFrom(const uint8_t* Data, size_t Size, TRead&& Read)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return;
    }
    // The input must fit the socket's buffer, as nothing reads while it is written.
    const size_t length = Size < 64 * 1024 ? Size : 64 * 1024;
    const bool written = length == 0 || ::send(ends[0], Data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    ::close(ends[0]);
    if (!written) {
        ::close(ends[1]);
        return;
    }
    TKsAcceptedConnection connection(ends[1]);
    connection.SetReadTimeout(1000);
    try {
        Read(connection, length);
    } catch (const EKsException&) {
        // A refused reply: what the export turns into a result code.
    } catch (const std::exception&) {
        // The connection's own errors (the input ended).
    }
}

template <typename E>
void CheckText(const E& Field)
{
    // Every text keeps its NUL: at most the array less one characters.
    if (Field[sizeof Field - 1] != '\0') {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    ReadFrom(Data, Size, [](TKsConnection& Connection, size_t Length) {
        TKsGroupStructs groups;
        TKsAdminStack::ReadGetGroupsListResponse(Connection, groups);
        if (groups.size() > Length) {
            std::abort();
        }
        for (const TKsGroupStruct& group : groups) {
            CheckText(group.Description);
            CheckText(group.GroupDomain);
        }
    });
    ReadFrom(Data, Size, [](TKsConnection& Connection, size_t Length) {
        TKsUnavailableStoredVersionStructs versions;
        TKsAdminStack::ReadCheckBackupFilesAvaibilityResponse(Connection, versions);
        if (versions.size() > Length) {
            std::abort();
        }
        for (const TKsUnavailableStoredVersionStruct& version : versions) {
            if (version.StorageID != 0) {
                std::abort();
            }
            CheckText(version.RootPath);
            CheckText(version.RelativeFilePath);
        }
    });
    ReadFrom(Data, Size, [](TKsConnection& Connection, size_t) {
        TKsServerStatsStruct stats;
        TKsAdminStack::ReadGetServerStatsResponse(Connection, stats);
    });
    return 0;
}
