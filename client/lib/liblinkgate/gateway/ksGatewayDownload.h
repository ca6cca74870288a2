#pragma once
// A file the server sends as a decimal size line and then exactly that many bytes (a server
// configuration, a log, a backup export, an operation report), received into a local file.
//
// The local side is prepared before the query is sent: a temporary file in the target's
// folder, created with mode 0600 (a server configuration holds passwords). When it cannot
// be created the export sends nothing. The temporary file takes the place of the target only
// once every announced byte has arrived; whatever fails before, the target stays as it was
// and the temporary file is removed.
//
// One object per download, used by one thread.

#include <cstdint>
#include <memory>
#include <string>

#include "ksConnection.h"
#include "ksGatewayRequest.h"

// The read time-out of the bytes of a download, in milliseconds.
inline constexpr int kKsDownloadReadTimeout = 60000;

class TKsDownloadFile {
public:
    // Creates the temporary file beside Target. Raises EKsLocalException (the export's 1001)
    // when Target is empty or names a folder, or when its folder does not exist or refuses.
    explicit TKsDownloadFile(const std::string& Target);
    // Removes the temporary file unless it was committed.
    ~TKsDownloadFile();
    TKsDownloadFile(const TKsDownloadFile&) = delete;
    TKsDownloadFile& operator=(const TKsDownloadFile&) = delete;

    // Reads the size line (empty lines before it skipped) and the bytes into the temporary
    // file, with a read time-out of kKsDownloadReadTimeout (the connection's own is restored).
    // An Error reply in place of the size line raises EKsProtocolError with its code, read
    // to its end. A size line that is not a number or is negative, a transfer cut short or a
    // local write error closes the connection (its next bytes could not be told apart from
    // the protocol) and raises EKsLocalException.
    void Receive(TKsConnection& Handler);
    // Puts the received file in the place of the target. EKsLocalException when the rename
    // fails or nothing was received.
    void Commit();

    // The byte count the server announced (-1 before Receive).
    int64_t Size() const { return FSize; }
    const std::string& TemporaryName() const { return FTemporary; }

private:
    std::string FTarget;
    std::string FTemporary;
    int FHandle = -1;
    int64_t FSize = -1;
    bool FReceived = false;
    bool FCommitted = false;
};

// The file download variant of the request pattern: the local target is prepared before
// anything is sent (1001 without a connection when it cannot be; a nil FileName is an empty
// name); then the query (Writer(Handler)), the acknowledgement when Acknowledged, the size
// line and the bytes. The target is replaced only once every byte arrived; a bad size line,
// a short transfer or a local write error gives 1001 with the socket closed and the target
// as it was; an Error reply gives its code.
template <typename TWriter>
uint32_t KsRunDownloadRequest(TKsConnectionSettings& Settings, int64_t Session, const char* FileName, bool Acknowledged,
                              TWriter&& Writer) noexcept
{
    std::unique_ptr<TKsDownloadFile> target;
    try {
        target = std::make_unique<TKsDownloadFile>(FileName != nullptr ? FileName : "");
    } catch (...) {
        return MakeError(KSB_EXCHANGE_FAILED);
    }
    return KsRunRequest(
        Settings, Session,
        [&](TKsConnection& Handler) {
            Writer(Handler);
            if (Acknowledged) {
                TKsStackBase::ExpectOk(Handler);
            }
            target->Receive(Handler);
        },
        [&] { target->Commit(); });
}
