/*
 * Opens a list of local files up front, adds up their sizes, and later streams them over one
 * connection behind a single size line. The constructor fills FFiles and FTotal, and Send takes
 * both as they stand without looking at the sizes again. The descriptors stay open between calls
 * and each file is rewound before it is read, so a repeated Send starts from the first byte.
 */
#include "ksGatewayUpload.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ksExceptions.h"
#include "ksScopeExit.h"
#include "ksText.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

} // namespace

TKsUploadFiles::TKsUploadFiles(const std::vector<std::string>& Files)
{
    // The destructor does not run for an object whose constructor raised. Each file takes its
    // place before it is opened, so that no handle is ever held outside the list.
    TScopeFailure closeAll([this] { CloseAll(); });
    for (const std::string& name : Files) {
        TOpenFile& file = FFiles.emplace_back();
        file.Name = name;
        file.Handle = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        EKsLocalException::RaiseIf(file.Handle < 0,
                                   Format("Cannot open \"%s\" for reading: %s", name, std::strerror(errno)));
        struct stat info {};
        EKsLocalException::RaiseIf(::fstat(file.Handle, &info) != 0 || !S_ISREG(info.st_mode),
                                   Format("\"%s\" is not a readable file.", name));
        file.Size = static_cast<int64_t>(info.st_size);
        FTotal += file.Size;
    }
}

TKsUploadFiles::~TKsUploadFiles()
{
    CloseAll();
}

void TKsUploadFiles::CloseAll()
{
    for (TOpenFile& file : FFiles) {
        if (file.Handle >= 0) {
            ::close(file.Handle);
            file.Handle = -1;
        }
    }
}

void TKsUploadFiles::Send(TKsConnection& Handler)
{
    // head is the length of the size line waiting at the front of the buffer, and reads land
    // behind it. One file of 70000 bytes gives head 7, a first write of 7 + 65536 bytes if the
    // read is full, then one of 4464.
    std::string chunk = Format("%d\r\n", FTotal);
    size_t head = chunk.size();
    for (const TOpenFile& file : FFiles) {
        int64_t left = file.Size;
        if (::lseek(file.Handle, 0, SEEK_SET) != 0) {
            Handler.Close();
            EKsLocalException::RaiseMessage(Format("Cannot read \"%s\": %s", file.Name, std::strerror(errno)));
        }
        // Reads no further than the size taken at opening: bytes appended since then would exceed
        // the announced total.
        while (left > 0) {
            const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kChunk)));
            chunk.resize(head + take);
            const ssize_t got = ::read(file.Handle, chunk.data() + head, take);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                Handler.Close();
                EKsLocalException::RaiseMessage(
                    Format("\"%s\" ended before its %d bytes were read.", file.Name, file.Size));
            }
            // A read may return less than was asked; the unfilled tail must not be sent.
            chunk.resize(head + static_cast<size_t>(got));
            Handler.Write(chunk);
            left -= got;
            head = 0;
            chunk.clear();
        }
    }
    if (head > 0) {
        // Nothing to send but the size line.
        Handler.Write(chunk);
    }
}
