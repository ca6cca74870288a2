#pragma once
// Named parameters of the catalog statements: ":NAME" in the text, passed by the name without
// the colon. Firebird itself knows only positional markers ("?"), so the text is rewritten.

#include <string>
#include <vector>

struct TKsParsedSql {
    std::string Sql;                // the text with every ":NAME" replaced by "?"
    std::vector<std::string> Names; // one per "?", in order, upper-case (a name may repeat)
};

// Markers inside quoted text ('...', "..."), line comments (-- to the end of the line) and
// block comments (/* ... */) are left alone. A name is letters, digits, "_" and "$" after the
// colon; a colon not followed by one of those is kept as it is.
TKsParsedSql ParseNamedParams(const std::string& Text);
