#pragma once
// Shared pieces of the storage tests: a log recorder, a fake catalog exporter and the
// writing of a small container through a storage manager.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ksBackupCatalogExporter.h"
#include "ksBackupStorageManager.h"
#include "ksBlockFileStream.h"

// Records every line the storage logs.
class TKsLogRecorder {
public:
    TKsStorageLogger Logger()
    {
        return [this](const std::string& Message, int Level) {
            std::lock_guard guard(FLock);
            FLines.push_back(Message);
            FLevels.push_back(Level);
        };
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard guard(FLock);
        return FLines;
    }
    bool Contains(const std::string& Line) const
    {
        std::lock_guard guard(FLock);
        for (const std::string& line : FLines) {
            if (line == Line) {
                return true;
            }
        }
        return false;
    }
    std::vector<int> Levels() const
    {
        std::lock_guard guard(FLock);
        return FLevels;
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FLines;
    std::vector<int> FLevels;
};

// Answers fixed export texts, or fails when told to.
class TKsFakeCatalogExporter : public TKsBackupCatalogExporter {
public:
    bool MetadataFails = false;
    bool ContentFails = false;
    int MetadataCalls = 0;
    int ContentCalls = 0;

    bool ExportBackupMetadata(int64_t BackupId, TKsStream& Dest) override
    {
        ++MetadataCalls;
        const std::string text = "[K=1; O=" + std::to_string(BackupId) + "]\r\nN=metadata\r\n";
        Dest.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
        return !MetadataFails;
    }
    bool ExportBackupContent(int64_t BackupId, TKsStream& Dest) override
    {
        ++ContentCalls;
        const std::string text = "[K=8; O=" + std::to_string(BackupId) + "]\r\nCSD=0\r\n";
        Dest.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
        return !ContentFails;
    }
};

inline TKsMemoryStream MemoryStreamOf(const std::string& Data)
{
    return TKsMemoryStream(std::vector<uint8_t>(Data.begin(), Data.end()));
}

// Uploads one container with one block of Data (hash "h-" + Data) and validates it as
// StorageId; false when any step failed.
inline bool UploadFile(TKsBackupStorageManager& Manager, int64_t StorageId, const std::string& Data)
{
    std::unique_ptr<TKsBlockFileStream> stream;
    int64_t incoming = 0;
    if (!Manager.OpenIncomingStream(EmptyStoredFileInfo(), EmptyAlgorithmField(), incoming, stream)) {
        return false;
    }
    TKsMemoryStream source = MemoryStreamOf(Data);
    bool finished = false;
    if (!stream->WriteBlock(source, "h-" + Data, -1, finished)) {
        return false;
    }
    return Manager.ValidateIncomingStream(stream, StorageId, incoming);
}

// The single block of a stored container, "" when it cannot be read.
inline std::string ReadSingleBlock(const std::string& Path)
{
    try {
        auto file = std::make_unique<TKsFileStream>(Path, TKsFileStream::Mode::OpenRead);
        TKsBlockFileStream container(std::move(file), TKsBlockStreamMode::Read, EmptyStoredFileInfo(),
                                     EmptyAlgorithmField());
        TKsMemoryStream dest;
        std::string hash;
        bool finished = false;
        if (container.BlockCount() != 1 || !container.ReadBlock(dest, hash, finished) ||
            hash != "h-" + dest.AsString()) {
            return "";
        }
        return dest.AsString();
    } catch (const std::exception&) {
        return "";
    }
}
