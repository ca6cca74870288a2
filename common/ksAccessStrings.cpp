#include "ksAccessStrings.h"

#include <algorithm>
#include <limits>

#include "ksExceptions.h"
#include "ksServerPaths.h"
#include "ksText.h"

namespace {

constexpr const char* kScheme = "vsa://";
// The character count of kScheme; change both together, since ParseAccessString cuts off the
// scheme at this offset.
constexpr size_t kSchemeLength = 6;

// The format has no escapes, so a separator inside an item would be read back as a different list.
// "=" is allowed in a value because the parser splits at the first one: "k=a=b" gives key "k" and
// value "a=b".
void CheckStorable(const std::string& Key, const std::string& Value)
{
    EKsLocalException::RaiseIf(Key.find_first_of(";=") != std::string::npos,
                               Format("Access string key \"%s\" may not contain \";\" or \"=\".", Key));
    EKsLocalException::RaiseIf(Value.find(';') != std::string::npos,
                               Format("Access string value of key \"%s\" may not contain \";\".", Key));
}

// The callbacks count in 32 bits: a request for 3,000,000,000 bytes is passed on as 2,147,483,647.
int32_t ClampCount(int64_t Count)
{
    return static_cast<int32_t>(std::min<int64_t>(Count, std::numeric_limits<int32_t>::max()));
}

} // namespace

bool IsAccessString(const std::string& Text)
{
    return Text.size() >= kSchemeLength && SameText(std::string_view(Text).substr(0, kSchemeLength), kScheme);
}

TKsAccessStringsKeyArray ParseAccessString(const std::string& Text)
{
    TKsAccessStringsKeyArray items;
    if (!IsAccessString(Text)) {
        return items;
    }
    const std::string_view body = std::string_view(Text).substr(kSchemeLength);
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find(';', start);
        if (end == std::string_view::npos) {
            end = body.size();
        }
        std::string_view item = body.substr(start, end - start);
        // Only spaces before an item are dropped; those around "=" or at its end stay part of the
        // key or value.
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        if (!item.empty()) {
            const size_t equals = item.find('=');
            if (equals == std::string_view::npos) {
                items.push_back({std::string(item), ""});
            } else {
                items.push_back({std::string(item.substr(0, equals)), std::string(item.substr(equals + 1))});
            }
        }
        // After the last item start becomes size + 1, which ends the loop. For the body "a=1;" one
        // more round at start 4 finds an empty item and skips it.
        start = end + 1;
    }
    return items;
}

std::string BuildAccessString(const TKsAccessStringsKeyArray& Items)
{
    std::string text = kScheme;
    for (const TKsAccessStringKey& item : Items) {
        CheckStorable(item.Key, item.Value);
        text += item.Key + "=" + item.Value + ";";
    }
    return text;
}

// Changes the first match, the same item that GetAccessStringKey reads; later duplicates stay as
// they are. An unknown key goes to the end.
void SetAccessStringKey(TKsAccessStringsKeyArray& Items, const std::string& Key, const std::string& Value)
{
    CheckStorable(Key, Value);
    for (TKsAccessStringKey& item : Items) {
        if (SameText(item.Key, Key)) {
            item.Value = Value;
            return;
        }
    }
    Items.push_back({Key, Value});
}

std::string GetAccessStringKey(const TKsAccessStringsKeyArray& Items, const std::string& Key)
{
    for (const TKsAccessStringKey& item : Items) {
        if (SameText(item.Key, Key)) {
            return item.Value;
        }
    }
    // A missing key and a key with an empty value look the same to the caller.
    return "";
}

std::string FormatStreamId(const TKsStreamIdentifier& Id)
{
    return Format("%d.%d.%d.%d", Id.Parts[0], Id.Parts[1], Id.Parts[2], Id.Parts[3]);
}

// Status 0 means success and returns quietly, so callback results can be passed straight in.
void RaiseStreamError(uint16_t Status, const TKsStreamIdentifier& Id, const std::string& Operation)
{
    if (Status == 0) {
        return;
    }
    if (Operation.empty()) {
        throw EKsException(Format("Unknow stream #%s error (%d).", FormatStreamId(Id), Status));
    }
    throw EKsException(Format("Unknow stream #%s error in %s (%d)", FormatStreamId(Id), Operation, Status));
}

// FStream is taken from FOwned, so FOwned has to be declared first in the class: members are
// initialised in declaration order.
TKsInterfacedStream::TKsInterfacedStream(std::unique_ptr<TKsStream> Stream)
    : FOwned(std::move(Stream)), FStream(FOwned.get())
{
}

// The stream is borrowed: the caller still owns it and must keep it alive as long as this object
// uses it.
TKsInterfacedStream::TKsInterfacedStream(TKsStream* Stream) : FStream(Stream) {}

TKsInterfacedStream::TKsInterfacedStream(const TKsStreamIdentifier& Id, const TKsStreamCallbacks& Callbacks)
    : FId(Id), FCallbacks(Callbacks)
{
}

TKsInterfacedStream::~TKsInterfacedStream()
{
    try {
        Close();
    } catch (...) {
        // A destructor cannot report; Close is the checked path.
    }
}

int64_t TKsInterfacedStream::Read(void* Buffer, int64_t Count)
{
    if (FStream != nullptr) {
        return FStream->Read(Buffer, Count);
    }
    // The callback may move fewer bytes than asked, and the count may have been clamped, so
    // callers must go by the returned number.
    int32_t done = 0;
    RaiseStreamError(FCallbacks.Read(FId, Buffer, ClampCount(Count), &done), FId, "TKsInterfacedStream.Read");
    return done;
}

int64_t TKsInterfacedStream::Write(const void* Buffer, int64_t Count)
{
    if (FStream != nullptr) {
        return FStream->Write(Buffer, Count);
    }
    int32_t done = 0;
    RaiseStreamError(FCallbacks.Write(FId, Buffer, ClampCount(Count), &done), FId, "TKsInterfacedStream.Write");
    return done;
}

int64_t TKsInterfacedStream::Seek(int64_t Offset, TKsSeekOrigin Origin)
{
    if (FStream != nullptr) {
        return FStream->Seek(Offset, Origin);
    }
    int64_t position = 0;
    RaiseStreamError(FCallbacks.Seek(FId, Offset, static_cast<uint16_t>(Origin), &position), FId,
                     "TKsInterfacedStream.Seek");
    return position;
}

void TKsInterfacedStream::Close()
{
    if (FStream != nullptr || FClosed || FCallbacks.Close == nullptr) {
        return;
    }
    // Set before the callback runs: if that fails and throws, the destructor's own Close does not
    // call it a second time.
    FClosed = true;
    RaiseStreamError(FCallbacks.Close(FId), FId, "TKsInterfacedStream.Destroy");
}

bool ResolveAccountPath(const std::string& AccessString, std::string& Path)
{
    Path.clear();
    if (!IsAccessString(AccessString)) {
        if (AccessString.empty()) {
            return false;
        }
        Path = IncludeTrailingPathDelimiter(AccessString);
        return true;
    }
    const TKsAccessStringsKeyArray items = ParseAccessString(AccessString);
    const std::string volume = GetAccessStringKey(items, "fv");
    // Only this one combination of "p" and "fm" is resolved, and the volume must be an absolute
    // path.
    if (!SameText(GetAccessStringKey(items, "p"), "win-native") ||
        !SameText(GetAccessStringKey(items, "fm"), "bydrivepath") || volume.empty() || volume.front() != '/') {
        return false;
    }
    std::string subPath = GetAccessStringKey(items, "sp");
    for (char& c : subPath) {
        if (c == '\\') {
            c = '/';
        }
    }
    // The volume already ends in a delimiter, so leading slashes would be doubled.
    while (!subPath.empty() && subPath.front() == '/') {
        subPath.erase(0, 1);
    }
    Path = IncludeTrailingPathDelimiter(volume);
    if (!subPath.empty()) {
        Path += IncludeTrailingPathDelimiter(subPath);
    }
    return true;
}
