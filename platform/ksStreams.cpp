/*
 * Implements byte streams over a file descriptor and over a byte vector. The base class builds
 * exact-count transfers and copying on the virtual Read, Write and Seek. Read and Write report a
 * shortfall by their return value; ReadBuffer and WriteBuffer turn it into EStreamError, which is
 * how CopyFrom stops on a failure. The file stream owns its descriptor and uses the kernel's file
 * offset as its position, while the memory stream keeps its own.
 */
#include "ksStreams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string SystemReason()
{
    return std::strerror(errno);
}

} // namespace

// Seeks to the end and back, so the stream must be seekable; a file stream on a pipe throws at the
// first Seek.
int64_t TKsStream::Size()
{
    const int64_t position = Seek(0, TKsSeekOrigin::soCurrent);
    const int64_t size = Seek(0, TKsSeekOrigin::soEnd);
    Seek(position, TKsSeekOrigin::soBeginning);
    return size;
}

void TKsStream::ReadBuffer(void* Buffer, int64_t Count)
{
    // A short read is not rewound: the position stays after the bytes that did arrive.
    if (Count != 0 && Read(Buffer, Count) != Count) {
        throw EStreamError("Stream read error");
    }
}

void TKsStream::WriteBuffer(const void* Buffer, int64_t Count)
{
    if (Count != 0 && Write(Buffer, Count) != Count) {
        throw EStreamError("Stream write error");
    }
}

int64_t TKsStream::CopyFrom(TKsStream& Source, int64_t Count)
{
    // An empty Source leaves Count at 0, so nothing is copied and 0 is returned.
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.Size();
    }
    // The buffer holds at most 1 MiB, so 2.5 MiB goes in chunks of 1, 1 and 0.5 MiB. Chunks
    // written before a failure stay in the target.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(Count, 1 << 20)));
    int64_t left = Count;
    while (left > 0) {
        const int64_t chunk = std::min<int64_t>(left, static_cast<int64_t>(buffer.size()));
        Source.ReadBuffer(buffer.data(), chunk);
        WriteBuffer(buffer.data(), chunk);
        left -= chunk;
    }
    return Count;
}

// AT_FDCWD makes openat resolve a relative path against the current folder, as open does.
TKsFileStream::TKsFileStream(const std::string& Path, Mode OpenMode) : TKsFileStream(AT_FDCWD, Path, Path, OpenMode)
{
}

TKsFileStream::TKsFileStream(int DirHandle, const std::string& Name, const std::string& Path, Mode OpenMode)
    : FPath(Path)
{
    int flags = O_CLOEXEC;
    const char* verb = "open";
    switch (OpenMode) {
    case Mode::Create:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        verb = "create";
        break;
    case Mode::OpenRead:
        flags |= O_RDONLY;
        break;
    case Mode::OpenReadWrite:
        flags |= O_RDWR;
        break;
    }
    FHandle = ::openat(DirHandle, Name.c_str(), flags, 0640);
    if (FHandle < 0) {
        throw EStreamError("Cannot " + std::string(verb) + " file \"" + Path + "\". " + SystemReason());
    }
}

TKsFileStream::~TKsFileStream()
{
    if (FHandle >= 0) {
        ::close(FHandle);
    }
}

int64_t TKsFileStream::Read(void* Buffer, int64_t Count)
{
    auto* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    // One read call may deliver less than asked, so the loop goes on until Count, the end of the
    // file or an error. Asking for 10 bytes with 4 left returns 4; an error also shows only as a
    // short count.
    while (done < Count) {
        const ssize_t n = ::read(FHandle, out + done, static_cast<size_t>(Count - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
    return done;
}

int64_t TKsFileStream::Write(const void* Buffer, int64_t Count)
{
    const auto* in = static_cast<const uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        const ssize_t n = ::write(FHandle, in + done, static_cast<size_t>(Count - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Bytes written before an error are still counted, so the caller sees how far the write
        // got.
        if (n <= 0) {
            break;
        }
        done += n;
    }
    return done;
}

int64_t TKsFileStream::Seek(int64_t Offset, TKsSeekOrigin Origin)
{
    const int whence = Origin == TKsSeekOrigin::soBeginning ? SEEK_SET
                       : Origin == TKsSeekOrigin::soCurrent ? SEEK_CUR
                                                            : SEEK_END;
    const off_t position = ::lseek(FHandle, Offset, whence);
    if (position < 0) {
        throw EStreamError("Cannot seek file \"" + FPath + "\" to " + std::to_string(Offset) + ". " + SystemReason());
    }
    return position;
}

// Unlike the memory stream's SetSize, this leaves the position alone, even when it now lies beyond
// the end.
void TKsFileStream::SetSize(int64_t NewSize)
{
    if (::ftruncate(FHandle, NewSize) != 0) {
        throw EStreamError("Cannot set the size of file \"" + FPath + "\" to " + std::to_string(NewSize) + ". " +
                           SystemReason());
    }
}

bool TKsFileStream::Flush()
{
    return ::fsync(FHandle) == 0;
}

int64_t TKsMemoryStream::Read(void* Buffer, int64_t Count)
{
    // Seek allows a position past the end: with 10 bytes and position 12 the difference is -2,
    // raised to 0 so that nothing is copied.
    const int64_t available = std::max<int64_t>(0, Size() - FPosition);
    const int64_t n = std::min(Count, available);
    if (n > 0) {
        std::memcpy(Buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
    }
    return n;
}

int64_t TKsMemoryStream::Write(const void* Buffer, int64_t Count)
{
    if (Count <= 0) {
        return 0;
    }
    // Grows only when the write passes the end, and resize fills any gap with zeros: with 4 bytes,
    // position 6 and Count 2, the size becomes 8 and bytes 4 and 5 are zero.
    if (FPosition + Count > Size()) {
        FBytes.resize(static_cast<size_t>(FPosition + Count));
    }
    std::memcpy(FBytes.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition += Count;
    return Count;
}

int64_t TKsMemoryStream::Seek(int64_t Offset, TKsSeekOrigin Origin)
{
    const int64_t base = Origin == TKsSeekOrigin::soBeginning ? 0
                         : Origin == TKsSeekOrigin::soCurrent ? FPosition
                                                              : Size();
    const int64_t position = base + Offset;
    // Checked before FPosition is assigned, so a refused seek leaves the position unchanged.
    if (position < 0) {
        throw EStreamError("Cannot seek a memory stream to " + std::to_string(position));
    }
    FPosition = position;
    return FPosition;
}

void TKsMemoryStream::SetSize(int64_t NewSize)
{
    FBytes.resize(static_cast<size_t>(NewSize));
    // Shrinking from 10 to 4 bytes pulls a position of 7 back to 4; growing leaves it in place.
    FPosition = std::min(FPosition, NewSize);
}

void TKsMemoryStream::Clear()
{
    FBytes.clear();
    FPosition = 0;
}
