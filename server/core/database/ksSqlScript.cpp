/*
 * Walks the script once from left to right and gathers it piece by piece into the statement being
 * built. Quoted text and comments are copied over as whole pieces, so a terminator inside them is
 * not noticed. At a terminator, and once more at the end of the text, the gathered piece is
 * judged: a SET TERM changes the terminator, a piece of blanks and comments is dropped, and
 * anything else joins the result with its inner comments still in it.
 */
#include "ksSqlScript.h"

#include "ksText.h"

namespace {

// True when Statement holds nothing but blanks and comments.
bool OnlyComments(const std::string& Statement)
{
    size_t i = 0;
    const size_t n = Statement.size();
    while (i < n) {
        const char c = Statement[i];
        if (static_cast<unsigned char>(c) <= 32) {
            ++i;
        } else if (c == '-' && i + 1 < n && Statement[i + 1] == '-') {
            const size_t end = Statement.find('\n', i);
            i = end == std::string::npos ? n : end + 1;
        } else if (c == '/' && i + 1 < n && Statement[i + 1] == '*') {
            const size_t end = Statement.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// "SET TERM x" (any case, blanks between): the new terminator, else "".
std::string SetTermOf(const std::string& Statement)
{
    const std::string text = Trim(Statement);
    const std::string upper = UpperCase(text);
    if (upper.rfind("SET", 0) != 0) {
        return "";
    }
    size_t i = 3;
    if (i >= text.size() || static_cast<unsigned char>(text[i]) > 32) {
        return "";
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) {
        ++i;
    }
    if (upper.compare(i, 4, "TERM") != 0) {
        return "";
    }
    i += 4;
    if (i >= text.size() || static_cast<unsigned char>(text[i]) > 32) {
        return "";
    }
    // Cut from text and not from upper: the scan compares the terminator exactly, so one made of
    // letters has to keep its case.
    return Trim(text.substr(i));
}

} // namespace

std::vector<std::string> SplitSqlScript(const std::string& Script)
{
    std::vector<std::string> statements;
    std::string terminator = ";";
    std::string current;
    const size_t n = Script.size();
    size_t i = 0;
    // The old terminator has already ended a SET TERM line when it gets here: "SET TERM ^ ;"
    // arrives as "SET TERM ^ ", and "^" is what remains.
    auto finish = [&]() {
        const std::string newTerm = SetTermOf(current);
        if (!newTerm.empty()) {
            terminator = newTerm;
        } else if (!OnlyComments(current)) {
            statements.push_back(Trim(current));
        }
        current.clear();
    };
    while (i < n) {
        const char c = Script[i];
        if (c == '\'' || c == '"') {
            size_t j = i + 1;
            while (j < n) {
                if (Script[j] == c) {
                    // A doubled quote stands for one quote inside the text, so 'it''s; ok' is one
                    // piece and its ";" splits nothing.
                    if (j + 1 < n && Script[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            const size_t end = j < n ? j + 1 : n;
            current.append(Script, i, end - i);
            i = end;
        } else if (c == '-' && i + 1 < n && Script[i + 1] == '-') {
            size_t end = Script.find('\n', i);
            end = end == std::string::npos ? n : end;
            current.append(Script, i, end - i);
            i = end;
        } else if (c == '/' && i + 1 < n && Script[i + 1] == '*') {
            size_t end = Script.find("*/", i + 2);
            end = end == std::string::npos ? n : end + 2;
            current.append(Script, i, end - i);
            i = end;
        } else if (Script.compare(i, terminator.size(), terminator) == 0) {
            finish();
            i += terminator.size();
        } else {
            current += c;
            ++i;
        }
    }
    finish();
    return statements;
}
