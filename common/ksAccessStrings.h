#pragma once
// Storage access strings: "vsa://" followed by items "key=value;", naming a storage
// account's root (which items the server resolves into a folder is the storage layout's
// business). The same unit holds the interfaced stream under the block container files.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksStreams.h"

struct TKsAccessStringKey {
    std::string Key;
    std::string Value;
};
using TKsAccessStringsKeyArray = std::vector<TKsAccessStringKey>;

// True when Text starts with "vsa://" in any case.
bool IsAccessString(const std::string& Text);
// The items in string order; empty unless IsAccessString. Items are split at ";", blanks
// at an item's start are skipped, empty items dropped; an item is split at its first "="
// (an item without one is a key with an empty value).
TKsAccessStringsKeyArray ParseAccessString(const std::string& Text);
// "vsa://" and "Key=Value;" for every item. EKsLocalException naming the key when a key
// holds ";" or "=", or a value holds ";": such an item could not be read back.
std::string BuildAccessString(const TKsAccessStringsKeyArray& Items);
// Replaces the value of the first item whose key matches in any case (keeping that item's
// key spelling), else appends the pair; refuses what BuildAccessString refuses.
void SetAccessStringKey(TKsAccessStringsKeyArray& Items, const std::string& Key, const std::string& Value);
// The value of the first item whose key matches in any case, else "".
std::string GetAccessStringKey(const TKsAccessStringsKeyArray& Items, const std::string& Key);
// The storage account's folder that AccessString names, with a trailing "/": the server's
// reading, which the console shows. A plain folder path resolves to itself (an empty one does
// not resolve: it would name the root of the file system). An access string resolves when p is
// "win-native", fm is "bydrivepath" (any case) and fv is an absolute path: fv + "/" + sp + "/",
// "\" in sp read as "/". Anything else: false, Path empty.
bool ResolveAccountPath(const std::string& AccessString, std::string& Path);

// Four 64-bit integers naming a stream to the callbacks of an interfaced stream.
struct TKsStreamIdentifier {
    int64_t Parts[4] = {0, 0, 0, 0};
};

// Callbacks of a stream that lives behind an interface; each returns 0 on success.
struct TKsStreamCallbacks {
    uint16_t (*Write)(TKsStreamIdentifier Id, const void* Buffer, int32_t Count, int32_t* Written) = nullptr;
    uint16_t (*Read)(TKsStreamIdentifier Id, void* Buffer, int32_t Count, int32_t* ReadCount) = nullptr;
    uint16_t (*Seek)(TKsStreamIdentifier Id, int64_t Offset, uint16_t Origin, int64_t* NewPosition) = nullptr;
    uint16_t (*Close)(TKsStreamIdentifier Id) = nullptr;
};

// "%d.%d.%d.%d" of the four integers.
std::string FormatStreamId(const TKsStreamIdentifier& Id);
// Nothing for status 0; otherwise throws EKsException "Unknow stream #%s error in %s (%d)",
// or "Unknow stream #%s error (%d)." without an operation name.
void RaiseStreamError(uint16_t Status, const TKsStreamIdentifier& Id, const std::string& Operation);

// A stream that forwards to a wrapped stream, or, without one, to callbacks keyed by an
// identifier. Not shared between threads.
class TKsInterfacedStream : public TKsStream {
public:
    TKsInterfacedStream(std::unique_ptr<TKsStream> Stream); // owns the stream
    TKsInterfacedStream(TKsStream* Stream);                 // borrows it
    TKsInterfacedStream(const TKsStreamIdentifier& Id, const TKsStreamCallbacks& Callbacks);
    // Closes through the callback when there is no wrapped stream; a failure of that close
    // is lost here, so callers that care call Close first.
    ~TKsInterfacedStream() override;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TKsSeekOrigin Origin) override;
    // Calls the close callback once (raising its failure); nothing for a wrapped stream.
    void Close();

    TKsStream* Wrapped() const { return FStream; }

private:
    std::unique_ptr<TKsStream> FOwned;
    TKsStream* FStream = nullptr;
    TKsStreamIdentifier FId;
    TKsStreamCallbacks FCallbacks;
    bool FClosed = false;
};
