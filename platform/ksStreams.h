#pragma once
// The stream classes that the original platform gave: an abstract byte stream with a
// position, a file stream and a memory stream. Read and Write move what they can and return
// the count; ReadBuffer and WriteBuffer insist on the whole count.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A stream that could not be opened, read, written or positioned; the text names the
// operation and, for files, the path and the system's reason.
class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TKsSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TKsStream {
public:
    virtual ~TKsStream() = default;

    virtual int64_t Read(void* Buffer, int64_t Count) = 0;
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    virtual int64_t Seek(int64_t Offset, TKsSeekOrigin Origin) = 0;

    int64_t Position() { return Seek(0, TKsSeekOrigin::soCurrent); }
    void SetPosition(int64_t Value) { Seek(Value, TKsSeekOrigin::soBeginning); }
    // The size, leaving the position where it was.
    virtual int64_t Size();

    // EStreamError "Stream read error" / "Stream write error" when short.
    void ReadBuffer(void* Buffer, int64_t Count);
    void WriteBuffer(const void* Buffer, int64_t Count);
    // Copies Count bytes from Source's position (the whole of Source from 0 when Count is 0).
    int64_t CopyFrom(TKsStream& Source, int64_t Count);
};

class TKsFileStream : public TKsStream {
public:
    enum class Mode { Create, OpenRead, OpenReadWrite };

    // Create makes a new empty file (mode 0640), replacing one that exists.
    TKsFileStream(const std::string& Path, Mode OpenMode);
    // The file Name relative to the open folder DirHandle, which spares the system the walk
    // down a long path for each of many files; Path is the same file's full name, for
    // FileName and the error texts.
    TKsFileStream(int DirHandle, const std::string& Name, const std::string& Path, Mode OpenMode);
    ~TKsFileStream() override;
    TKsFileStream(const TKsFileStream&) = delete;
    TKsFileStream& operator=(const TKsFileStream&) = delete;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TKsSeekOrigin Origin) override;
    void SetSize(int64_t NewSize);
    // Pushes written bytes to the disk (fsync); false when the system refused.
    bool Flush();

    const std::string& FileName() const { return FPath; }
    int Handle() const { return FHandle; }

private:
    std::string FPath;
    int FHandle = -1;
};

class TKsMemoryStream : public TKsStream {
public:
    TKsMemoryStream() = default;
    explicit TKsMemoryStream(std::vector<uint8_t> Bytes) : FBytes(std::move(Bytes)) {}

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TKsSeekOrigin Origin) override;
    int64_t Size() override { return static_cast<int64_t>(FBytes.size()); }
    void SetSize(int64_t NewSize);
    void Clear();

    const std::vector<uint8_t>& Bytes() const { return FBytes; }
    std::string AsString() const { return std::string(FBytes.begin(), FBytes.end()); }

private:
    std::vector<uint8_t> FBytes;
    int64_t FPosition = 0;
};
