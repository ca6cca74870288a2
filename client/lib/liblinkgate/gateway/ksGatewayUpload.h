#pragma once
// Local files sent to the server as one transfer: a decimal size line with the sum of their
// sizes, then their bytes one file after the other, read from the disk in chunks, so that a
// file of any size is sent without being held in memory. The peer sees the same bytes as
// from one in-memory payload of the files put end to end.
//
// Every file is opened when the object is made, before anything is sent, so that a file
// that cannot be read costs the request before the server sees any of it.
//
// One object per upload, used by one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "ksConnection.h"

class TKsUploadFiles {
public:
    // Opens each file for reading. EKsLocalException when one cannot be opened, is a folder
    // or its size cannot be read. No files: a transfer of 0 bytes.
    explicit TKsUploadFiles(const std::vector<std::string>& Files);
    ~TKsUploadFiles();
    TKsUploadFiles(const TKsUploadFiles&) = delete;
    TKsUploadFiles& operator=(const TKsUploadFiles&) = delete;

    // The sum of the files' sizes at opening.
    int64_t TotalSize() const { return FTotal; }

    // The size line (CR LF ended) and the bytes; the size line leaves with the first chunk.
    // A file that no longer holds the bytes it had at opening closes the connection (the
    // announced count can no longer be met) and raises EKsLocalException; the connection's
    // own errors pass through.
    void Send(TKsConnection& Handler);

private:
    // Closes every file opened so far; the list keeps their names and sizes.
    void CloseAll();

    struct TOpenFile {
        std::string Name;
        int Handle = -1;
        int64_t Size = 0;
    };
    std::vector<TOpenFile> FFiles;
    int64_t FTotal = 0;
};
