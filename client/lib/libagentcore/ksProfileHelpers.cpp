/*
 * Wraps the profile store's calls, which fill fixed character buffers, into functions returning
 * strings. A missing folder raises an exception, while a failed expansion falls back to the text
 * given. The list splitter works on its own, without the store.
 */
#include "ksProfileHelpers.h"

#include "ksExceptions.h"
#include "profilestore.h"

namespace {

// The size of the profile store's folder buffers: 259 characters and a NUL.
constexpr int kFolderBufferSize = 260;
// ksbExpandStr's buffer: 2047 characters and a NUL.
constexpr int kExpandBufferSize = 2048;

} // namespace

std::string GetBinDir()
{
    char buffer[kFolderBufferSize] = {};
    // Passing one less than the size leaves the last byte of the zeroed buffer as a terminator.
    if (!ksbGetBinDir(buffer, kFolderBufferSize - 1)) {
        throw EKsException("ksbGetBinDir: Cannot find requested folder.");
    }
    return buffer;
}

std::string GetEtcDir()
{
    char buffer[kFolderBufferSize] = {};
    if (!ksbGetEtcDir(buffer, kFolderBufferSize - 1)) {
        throw EKsException("ksbGetEtcDir:Cannot find requested folder.");
    }
    return buffer;
}

std::string ExpandText(const std::string& Text)
{
    if (Text.find('%') == std::string::npos) {
        return Text;
    }
    char buffer[kExpandBufferSize] = {};
    if (!ksbExpandStr(Text.c_str(), buffer, kExpandBufferSize - 1)) {
        return Text;
    }
    return buffer;
}

void SplitToList(const std::string& Text, char Separator, std::vector<std::string>& List)
{
    const auto ends = [Separator](char c) { return c == Separator || c == '\r' || c == '\n'; };
    size_t tail = 0;
    while (tail < Text.size()) {
        while (tail < Text.size() && (Text[tail] == ' ' || Text[tail] == '\r' || Text[tail] == '\n')) {
            ++tail;
        }
        const size_t head = tail;
        char quote = '\0';
        while (tail < Text.size()) {
            const char c = Text[tail];
            // Only the quote character that opened a part closes it, so the other kind inside is
            // plain text; an unclosed quote runs to the end of Text.
            if (c == '"' || c == '\'') {
                if (quote == '\0') {
                    quote = c;
                } else if (quote == c) {
                    quote = '\0';
                }
            } else if (quote == '\0' && ends(c)) {
                break;
            }
            ++tail;
        }
        if (tail > head) {
            List.push_back(Text.substr(head, tail - head));
        }
        // Steps over the character that ended the piece. With ',' the text "a, 'b,c',,d" gives
        // "a", "'b,c'" and "d".
        ++tail;
    }
}
