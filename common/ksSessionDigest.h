#pragma once
// Session ids are bearer tokens: whoever reads one can act as its session. Logs name a
// session by its digest instead: eight hexadecimal digits of an MD5 over a key drawn at
// random once per process and the id. The same id gives the same digest all along a run, so
// a session's lines can still be followed and told apart; nothing of the digest leads back
// to the id, even for a reader who knows how it is made.

#include <cstdint>
#include <string>

// Thread-safe.
std::string SessionDigest(int64_t SessionId);

// Text with every whole decimal number equal to SessionId (not a part of a longer number)
// replaced by SessionDigest(SessionId): for a line that quotes an error text naming the id.
// Text unchanged for a SessionId of 0 or less.
std::string WithSessionDigest(const std::string& Text, int64_t SessionId);
