/*
 * Rewrites a statement in one pass from left to right. Each branch consumes a whole quoted text,
 * comment or marker and moves the index past it, so a colon inside the first two never reaches the
 * marker test.
 */
#include "ksSqlParams.h"

#include "ksText.h"

namespace {

bool IsNameChar(char C)
{
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_' || C == '$';
}

} // namespace

TKsParsedSql ParseNamedParams(const std::string& Text)
{
    TKsParsedSql parsed;
    parsed.Sql.reserve(Text.size());
    const size_t n = Text.size();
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
            // An unclosed quote leaves j at n, and the rest of the text is copied unchanged.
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
        } else if (c == ':' && i + 1 < n && IsNameChar(Text[i + 1])) {
            size_t j = i + 1;
            while (j < n && IsNameChar(Text[j])) {
                ++j;
            }
            // "A=:id OR B=:Id" becomes "A=? OR B=?" with the names ID and ID, so position and name
            // stay paired.
            parsed.Names.push_back(UpperCase(std::string_view(Text).substr(i + 1, j - i - 1)));
            parsed.Sql += '?';
            i = j;
        } else {
            parsed.Sql += c;
            ++i;
        }
    }
    return parsed;
}
