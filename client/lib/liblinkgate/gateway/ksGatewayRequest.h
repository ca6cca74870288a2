#pragma once
// The pattern every request export of the gateway library follows: take a connected pooled
// socket of the session (result 1000 when none could be had), run the exchange on its IO
// handler, copy the reply out, and turn the outcome into a result code; the socket goes back
// to the pool in every case.
//
// A socket whose exchange failed in any way but an Error reply, or a notification read to
// its end, is disconnected before it goes back: its next bytes could belong to the failed
// exchange, and the session's next request must not read them.

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "ksChunkList.h"
#include "ksConnection.h"
#include "ksGatewayResults.h"
#include "ksStackBase.h"

struct TKsRequestOptions {
    // One connect attempt instead of three (the session-less probes).
    bool SingleAttempt = false;
    // Disconnect the socket when it goes back, whatever the outcome (the session close).
    bool DisconnectAfter = false;
};

// Runs Exchange (the query and the reply, into the caller's private record) on a connected
// pooled socket of Session, made again on a fresh connection while the server refuses the
// connection for a connection limit (TKsLimitWait's pauses, ended early by AbortRequestsOf of
// the calling thread; past them the refusal is the result; at once when Settings' Flags has
// KSB_FLAG_CALLER_WAITS_FOR_ROOM), then CopyOut (when given: the private record into the caller's
// memory; a failure there costs the result but not the connection, whose exchange ended).
// Returns 0x80000000, 1000, 1001 or the server's code. Settings is the caller's copy; its
// Flags bit 0 is updated by the connect. Raises nothing.
uint32_t KsRunRequest(TKsConnectionSettings& Settings, int64_t Session,
                      const std::function<void(TKsConnection& Handler)>& Exchange,
                      const std::function<void()>& CopyOut = {}, TKsRequestOptions Options = {}) noexcept;

// Whether a socket may go back to the pool connected after an exchange failed with Failure:
// only after an Error reply or an unexpected notification, both read to their end, and never
// after the refusal of a connection limit (the server closes that connection).
bool KsConnectionStaysAligned(std::exception_ptr Failure) noexcept;
// Whether Failure is the refusal of a connection limit of the server (TKsLimitWait).
bool KsIsLimitRefusal(std::exception_ptr Failure) noexcept;

// A record of the caller's memory taken byte for byte, with the bytes at BooleanOffsets made
// 0 or 1 (any non-zero byte is true at the boundary, and a C++ bool must hold 0 or 1 before
// it is read). Its texts run to the first NUL or the whole array, as the encoders read them.
template <typename R>
R KsTakeRecord(const R& Record, std::initializer_list<size_t> BooleanOffsets = {})
{
    static_assert(std::is_trivially_copyable_v<R>);
    unsigned char bytes[sizeof(R)];
    std::memcpy(bytes, static_cast<const void*>(&Record), sizeof bytes);
    for (const size_t offset : BooleanOffsets) {
        bytes[offset] = bytes[offset] != 0 ? 1 : 0;
    }
    R copy;
    std::memcpy(static_cast<void*>(&copy), bytes, sizeof bytes);
    return copy;
}

// ---- The variants of the request pattern ---------------------------------------------------
// An export is its pointer checks and one call of a variant naming the command's writer and
// reader. A Writer is callable as Writer(Handler); a Reader as Reader(Handler) returning the
// reply's value, or Reader(Handler, Out) filling a private record or list.

// Acknowledgement only: the query, then the notification 100.
template <typename TWriter>
uint32_t KsRunAckRequest(TKsConnectionSettings& Settings, int64_t Session, TWriter&& Writer) noexcept
{
    return KsRunRequest(Settings, Session, [&](TKsConnection& Handler) {
        Writer(Handler);
        TKsStackBase::ExpectOk(Handler);
    });
}

// Single record or single value: the reply into a private T, copied whole through Out on
// success. A nil Out fails the request with 1001 once the exchange is over, unless
// NilRefused, where it is refused with 1002 before anything is sent.
template <typename T, typename TWriter, typename TReader>
uint32_t KsRunRecordRequest(TKsConnectionSettings& Settings, int64_t Session, T* Out, TWriter&& Writer,
                            TReader&& Reader, bool NilRefused = false) noexcept
{
    if (Out == nullptr && NilRefused) {
        return MakeError(KSB_NIL_ARGUMENT);
    }
    T read{};
    return KsRunRequest(
        Settings, Session,
        [&](TKsConnection& Handler) {
            Writer(Handler);
            if constexpr (std::is_invocable_v<TReader&, TKsConnection&, T&>) {
                Reader(Handler, read);
            } else {
                read = static_cast<T>(Reader(Handler));
            }
        },
        [&] {
            EKsLocalException::RaiseIfNil(Out, "No place for the reply.");
            *Out = read;
        });
}

// Identifier write-back: the request carries *Record, the reply the object's identifier,
// which goes through NewID and into the record's first eight bytes (its identifier field).
// Both pointers are checked before anything is sent: a nil NewID found after the server
// created the object would make a retrying caller create a second one.
template <typename R, typename TWriter, typename TReader>
uint32_t KsRunWriteBackRequest(TKsConnectionSettings& Settings, int64_t Session, R* Record, int64_t* NewID,
                               TWriter&& Writer, TReader&& Reader) noexcept
{
    static_assert(sizeof(R) >= sizeof(int64_t));
    if (Record == nullptr || NewID == nullptr) {
        return MakeError(KSB_NIL_ARGUMENT);
    }
    int64_t id = -1;
    return KsRunRequest(
        Settings, Session,
        [&](TKsConnection& Handler) {
            Writer(Handler, static_cast<const R&>(*Record));
            id = Reader(Handler);
        },
        [&] {
            *NewID = id;
            std::memcpy(static_cast<void*>(Record), &id, sizeof id);
        });
}

// Fills a block of Size elements from the caller's allocator through Fill(E* Block), called
// only for a non-empty list. The byte size is computed in 64 bits: a list that does not fit
// the allocator's 32-bit size gives 1003 without a call. An empty list calls the allocator
// with 0 and takes a nil answer as success; a nil answer for a non-empty list gives 1003
// with *Items nil and *Count 0.
template <typename E, typename TFill>
uint32_t KsFillListOut(const TKsSharedMallocFunctions& Memory, size_t Size, const TFill& Fill, E** Items,
                       int32_t* Count) noexcept
{
    const uint64_t bytes = static_cast<uint64_t>(Size) * sizeof(E);
    if (Size > static_cast<size_t>(INT32_MAX) || bytes > static_cast<uint64_t>(INT32_MAX)) {
        *Items = nullptr;
        return MakeError(KSB_ALLOCATION_FAILED);
    }
    void* block = Memory.SharedMallocAlloc(static_cast<int32_t>(bytes));
    if (block == nullptr && Size != 0) {
        *Items = nullptr;
        return MakeError(KSB_ALLOCATION_FAILED);
    }
    if (Size != 0) {
        Fill(static_cast<E*>(block));
    }
    *Items = static_cast<E*>(block);
    *Count = static_cast<int32_t>(Size);
    return MakeSuccess(0);
}

// Copies Size elements from Data out through the caller's allocator (see KsFillListOut).
template <typename E>
uint32_t KsCopyListOut(const TKsSharedMallocFunctions& Memory, const E* Data, size_t Size, E** Items,
                       int32_t* Count) noexcept
{
    return KsFillListOut(
        Memory, Size, [Data, Size](E* Block) { std::memcpy(static_cast<void*>(Block), Data, Size * sizeof(E)); },
        Items, Count);
}

// The same out of a chunk list: the block is filled chunk by chunk, the list's one copy.
template <typename E>
uint32_t KsCopyListOut(const TKsSharedMallocFunctions& Memory, const TKsChunkList<E>& List, E** Items,
                       int32_t* Count) noexcept
{
    return KsFillListOut(
        Memory, List.size(),
        [&List](E* Block) {
            List.ForEachChunk([&Block](const E* First, size_t Run) {
                std::memcpy(static_cast<void*>(Block), First, Run * sizeof(E));
                Block += Run;
            });
        },
        Items, Count);
}

// List through the caller's allocator (see KsCopyListOut). Nil Items, Count or allocator:
// 1002, nothing sent. *Count is 0 until the list is out; on a failure of the exchange
// *Items is left as it was. Reader(Handler, List) fills the private list: one Response
// with "Count", or the packets of a packet reply one after the other. A reader that takes a
// TKsChunkList gets one (the long replies: their records then never move while the packets
// arrive); any other gets a vector.
template <typename E, typename TWriter, typename TReader>
uint32_t KsRunListRequest(TKsConnectionSettings& Settings, int64_t Session, const TKsSharedMallocFunctions& Memory,
                          E** Items, int32_t* Count, TWriter&& Writer, TReader&& Reader) noexcept
{
    if (Items == nullptr || Count == nullptr || Memory.SharedMallocAlloc == nullptr) {
        return MakeError(KSB_NIL_ARGUMENT);
    }
    *Count = 0;
    constexpr bool chunked = std::is_invocable_v<TReader&, TKsConnection&, TKsChunkList<E>&>;
    std::conditional_t<chunked, TKsChunkList<E>, std::vector<E>> list;
    const uint32_t result = KsRunRequest(Settings, Session, [&](TKsConnection& Handler) {
        Writer(Handler);
        Reader(Handler, list);
    });
    if (!IsSuccess(result)) {
        return result;
    }
    if constexpr (chunked) {
        return KsCopyListOut(Memory, list, Items, Count);
    } else {
        return KsCopyListOut(Memory, list.data(), list.size(), Items, Count);
    }
}
