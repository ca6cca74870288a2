#pragma once
// The frames (ksDateCrossing.h) of the sessions this library opened, by session id: noted at
// the login, by the client's clock reading it sent, and dropped at the session's close. The
// requests of a session cross their dates by its frame; those of a session the library did
// not open (another process logged in) carry their dates as they are. Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ksDateCrossing.h"

// The most sessions whose frames are kept: past it the session noted first is forgotten (a
// caller that never closes its sessions costs no more).
inline constexpr size_t kKsSessionFramesKept = 4096;

void KsNoteSessionFrame(int64_t SessionID, int64_t LoginReading);
void KsForgetSessionFrame(int64_t SessionID);
std::optional<TKsClientDateFrame> KsSessionFrame(int64_t SessionID);
