// Fuzzes the restore's side of a GetFile answer with bytes as a hostile or damaged server could
// send them, through a local socket pair: the block receiver reads the headers and the block
// bytes, and each block is taken back to plain bytes (inflated when the answer says so) as the
// restore thread takes it. The first bytes of an input choose what the version list and the
// reply said: whether the blocks are compressed, the version's size (up to 2^41), the blocks
// announced and the largest plain block (small, so that inputs reach it).
//
// Whatever the bytes: no block passes the largest block or what the version lacks, stored or
// plain; no buffer grows past one block's worth; no more blocks are taken than announced; an
// empty block that is not the last is never taken; and the answer ends with the input.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ksAlgoRegistry.h"
#include "ksBlockPipeline.h"
#include "ksBlockReceiver.h"
#include "ksConnection.h"
#include "ksModuleWorkspace.h"

namespace {

// The bytes before the server's own: flags, version size, blocks announced, largest block.
constexpr size_t kChoices = 15;
// The go-aheads the receiver writes back must fit the socket's buffer, as nothing reads them.
constexpr size_t kMaxAnswer = 32 * 1024;

void Check(bool Condition)
{
    if (!Condition) {
        std::abort();
    }
}

template <typename T>
T Take(const uint8_t* Data)
{
    T value;
    std::memcpy(&value, Data, sizeof value);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size < kChoices) {
        return 0;
    }
    TKsBlockModules modules;
    if ((Data[0] & 1) != 0) {
        modules.Compress = FindCompressAlgo("deflate");
    }
    const bool hash = (Data[0] & 2) != 0;
    TKsAnswerBounds bounds;
    bounds.VersionSize = static_cast<int64_t>(Take<uint64_t>(Data + 1) & ((uint64_t{1} << 41) - 1));
    bounds.BlocksCount = Take<int32_t>(Data + 9);
    bounds.PlainBlockLimit = (size_t{Take<uint16_t>(Data + 13)} + 1) * 16;
    const uint8_t* answer = Data + kChoices;
    const size_t length = std::min(Size - kChoices, kMaxAnswer);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return 0;
    }
    const bool written = length == 0 || ::send(ends[0], answer, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    // The server says no more but stays to take the go-aheads.
    ::shutdown(ends[0], SHUT_WR);
    if (!written) {
        ::close(ends[0]);
        ::close(ends[1]);
        return 0;
    }
    {
        TKsAcceptedConnection connection(ends[1]);
        connection.SetReadTimeout(1000);
        TKsModuleWorkspace work;
        TKsBlockReceiver receiver;
        receiver.Begin(connection, modules, bounds, hash, false);
        const size_t mostRoom = std::max<size_t>(KsStoredBlockLimit(modules, bounds.PlainBlockLimit), 1);
        TKsReceivedBlock block;
        TKsBlockBuffer bytes;
        int64_t decoded = 0;
        int32_t taken = 0;
        for (;;) {
            if (!receiver.Next(block, bytes)) {
                break;
            }
            ++taken;
            Check(taken <= bounds.AllowedBlocks());
            Check(block.Last || block.StoredSize > 0);
            const size_t plainLimit = bounds.PlainLimitAfter(decoded);
            Check(static_cast<size_t>(block.StoredSize) <= KsStoredBlockLimit(modules, plainLimit));
            Check(bytes.Capacity() <= mostRoom);
            size_t size = static_cast<size_t>(block.StoredSize);
            const bool plain = KsRestoreBlock(work, modules, bytes, size, plainLimit, nullptr);
            Check(bytes.Capacity() <= mostRoom && work.Spare().Capacity() <= mostRoom);
            if (!plain || (size == 0 && !block.Last)) {
                break;
            }
            Check(size <= plainLimit && size <= bounds.PlainBlockLimit);
            decoded += static_cast<int64_t>(size);
            Check(decoded <= bounds.VersionSize);
            receiver.SetDecoded(decoded);
            if (block.Last) {
                Check(!receiver.Next(block, bytes));
                break;
            }
        }
        receiver.End();
    }
    ::close(ends[0]);
    return 0;
}
