#include "ksSqlParams.h"

#include "ksText.h"

namespace {

bool IsNameChar(char C)
{
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_' || C == '$';
}

// Tells whether the parser has reached the body of an EXECUTE BLOCK: the text after the first
// word AS outside parentheses. Only the characters the parser shows it count, so an AS in
// quoted text or a comment does not open the body.
class TBlockBodyFinder {
public:
    explicit TBlockBodyFinder(const std::string& Text)
    {
        size_t i = Text.find_first_not_of(" \t\r\n");
        FIsBlock = i != std::string::npos && StartsWithWord(Text, i, "EXECUTE");
        if (FIsBlock) {
            i = Text.find_first_not_of(" \t\r\n", i + 7);
            FIsBlock = i != std::string::npos && StartsWithWord(Text, i, "BLOCK");
        }
    }

    // Called for every character outside quotes and comments; true once the body began.
    bool InBody(const std::string& Text, size_t At)
    {
        if (!FIsBlock || FInBody) {
            return FInBody;
        }
        const char c = Text[At];
        if (c == '(') {
            ++FDepth;
        } else if (c == ')') {
            --FDepth;
        } else if (FDepth == 0 && (At == 0 || !IsNameChar(Text[At - 1])) && StartsWithWord(Text, At, "AS")) {
            FInBody = true;
        }
        return FInBody;
    }

private:
    static bool StartsWithWord(const std::string& Text, size_t At, std::string_view Word)
    {
        if (Text.size() - At < Word.size() || !SameText(std::string_view(Text).substr(At, Word.size()), Word)) {
            return false;
        }
        return At + Word.size() == Text.size() || !IsNameChar(Text[At + Word.size()]);
    }

    bool FIsBlock = false;
    bool FInBody = false;
    int FDepth = 0;
};

} // namespace

TKsParsedSql ParseNamedParams(const std::string& Text)
{
    TKsParsedSql parsed;
    parsed.Sql.reserve(Text.size());
    const size_t n = Text.size();
    TBlockBodyFinder block(Text);
    size_t i = 0;
    while (i < n) {
        const char c = Text[i];
        if (c == '\'' || c == '"') {
            // Quoted text ends at the next lone quote; a doubled quote stands for itself.
            size_t j = i + 1;
            while (j < n) {
                if (Text[j] == c) {
                    if (j + 1 < n && Text[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            const size_t end = j < n ? j + 1 : n;
            parsed.Sql.append(Text, i, end - i);
            i = end;
        } else if (c == '-' && i + 1 < n && Text[i + 1] == '-') {
            size_t end = Text.find('\n', i);
            end = end == std::string::npos ? n : end;
            parsed.Sql.append(Text, i, end - i);
            i = end;
        } else if (c == '/' && i + 1 < n && Text[i + 1] == '*') {
            size_t end = Text.find("*/", i + 2);
            end = end == std::string::npos ? n : end + 2;
            parsed.Sql.append(Text, i, end - i);
            i = end;
        } else if (c == ':' && i + 1 < n && IsNameChar(Text[i + 1]) && !block.InBody(Text, i)) {
            size_t j = i + 1;
            while (j < n && IsNameChar(Text[j])) {
                ++j;
            }
            parsed.Names.push_back(UpperCase(std::string_view(Text).substr(i + 1, j - i - 1)));
            parsed.Sql += '?';
            i = j;
        } else {
            block.InBody(Text, i);
            parsed.Sql += c;
            ++i;
        }
    }
    return parsed;
}
