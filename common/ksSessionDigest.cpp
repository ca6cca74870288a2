/*
 * Hashes a random key together with a session id and keeps the first eight characters of the MD5
 * text, then uses the same digest to replace the id wherever a log text quotes it as a whole
 * number.
 */
#include "ksSessionDigest.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cstring>

#include "ksMd5.h"

namespace {

using TKey = std::array<uint8_t, 16>;

TKey DrawKey()
{
    TKey key{};
    size_t got = 0;
    while (got < key.size()) {
        const ssize_t count = ::getrandom(key.data() + got, key.size() - got, 0);
        if (count > 0) {
            got += static_cast<size_t>(count);
        }
        // EINTR: again; the random source does not fail otherwise once the system is up.
    }
    return key;
}

} // namespace

std::string SessionDigest(int64_t SessionId)
{
    // A local static is initialised once, even when threads arrive together, so all digests of a
    // run share one key.
    static const TKey key = DrawKey();
    uint8_t buffer[sizeof(TKey) + sizeof SessionId];
    std::memcpy(buffer, key.data(), key.size());
    std::memcpy(buffer + key.size(), &SessionId, sizeof SessionId);
    std::string digest = Md5OfBuffer(buffer, sizeof buffer);
    std::memset(buffer, 0, sizeof buffer);
    digest.resize(8);
    return digest;
}

std::string WithSessionDigest(const std::string& Text, int64_t SessionId)
{
    if (SessionId <= 0) {
        return Text;
    }
    const std::string id = std::to_string(SessionId);
    std::string result;
    size_t from = 0;
    for (size_t at = Text.find(id); at != std::string::npos; at = Text.find(id, at + 1)) {
        // With id 12, the text "12 112 12" has its first and last number replaced; the match
        // inside 112 has a digit before it and stays.
        const bool digitBefore = at > 0 && std::isdigit(static_cast<unsigned char>(Text[at - 1])) != 0;
        const size_t end = at + id.size();
        const bool digitAfter = end < Text.size() && std::isdigit(static_cast<unsigned char>(Text[end])) != 0;
        if (at < from || digitBefore || digitAfter) {
            continue;
        }
        result.append(Text, from, at - from);
        result += SessionDigest(SessionId);
        from = end;
    }
    result.append(Text, from, std::string::npos);
    return result;
}
