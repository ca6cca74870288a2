#include "ksStatementPlan.h"

#include <algorithm>
#include <iterator>

#include "ksCatalogPlans.h"
#include "ksFbRef.h"
#include "ksSqlParams.h"
#include "ksText.h"

using namespace Firebird;

std::string StatementPlan(TKsFbDatabase& Database, const std::string& Text)
{
    const std::string sql = ParseNamedParams(Text).Sql;
    TKsFbRef<IStatus> statusRef(Database.Master()->getStatus());
    ThrowStatusWrapper status(statusRef.Get());
    try {
        // Both references are given back at the end, which frees the statement and rolls back
        // the transaction that nothing wrote in.
        TKsFbRef<ITransaction> transaction(Database.Attachment()->startTransaction(&status, 0, nullptr));
        TKsFbRef<IStatement> statement(Database.Attachment()->prepare(
            &status, transaction.Get(), 0, sql.c_str(), static_cast<unsigned>(Database.SQLDialect), 0));
        const char* plan = statement->getPlan(&status, false);
        return plan != nullptr ? Trim(plan) : std::string();
    } catch (const FbException& e) {
        Database.RaiseStatus(Format("Cannot read the plan of \"%s\"", Text), e.getStatus());
    }
}

namespace {

bool IsNameChar(char C)
{
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_' || C == '$';
}

// Names (upper case), and every other character that is not blank as a token of its own;
// quoted strings are skipped, quoted names kept without their quotes.
std::vector<std::string> Tokens(const std::string& Text)
{
    std::vector<std::string> tokens;
    for (size_t i = 0; i < Text.size();) {
        const char c = Text[i];
        if (c == '\'') {
            const size_t end = Text.find('\'', i + 1);
            i = end == std::string::npos ? Text.size() : end + 1;
        } else if (c == '"') {
            const size_t end = Text.find('"', i + 1);
            const size_t stop = end == std::string::npos ? Text.size() : end;
            tokens.push_back(UpperCase(Text.substr(i + 1, stop - i - 1)));
            i = stop + 1;
        } else if (IsNameChar(c)) {
            size_t end = i;
            while (end < Text.size() && IsNameChar(Text[end])) {
                ++end;
            }
            tokens.push_back(UpperCase(Text.substr(i, end - i)));
            i = end;
        } else {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                tokens.emplace_back(1, c);
            }
            ++i;
        }
    }
    return tokens;
}

bool IsOneRowTable(const std::string& Table)
{
    for (const char* table : kKsPlanOneRowTables) {
        if (Table == table) {
            return true;
        }
    }
    return false;
}

bool IsKeyColumn(const std::string& Column)
{
    for (const char* column : kKsPlanKeyColumns) {
        if (Column == column) {
            return true;
        }
    }
    return false;
}

bool IsMarkColumn(const std::string& Column)
{
    for (const char* column : kKsPlanMarkColumns) {
        if (Column == column) {
            return true;
        }
    }
    return false;
}

bool IsNumber(const std::string& Token)
{
    return !Token.empty() && Token.find_first_not_of("0123456789") == std::string::npos;
}

bool IsComparison(const std::string& Token)
{
    return Token == "=" || Token == "<" || Token == ">" || Token == "!";
}

// True when a condition of Text compares Column of the stream named Stream (its alias, or its
// table's name) with a constant number, by any comparison ("DSESSION=0", "0=V.DSESSION",
// "DVERSION>0", "DVERSION<>0"): the range of such a mark holds the rows of every backup alike,
// be it one value or every value but one. A column named with another alias is another
// stream's; one named without any may be this stream's. The values a SET clause gives are no
// condition.
bool ComparedWithConstant(const std::vector<std::string>& Tokens, const std::string& Column, const std::string& Stream,
                          const std::string& Table)
{
    bool inSet = false;
    for (size_t i = 0; i < Tokens.size(); ++i) {
        const std::string& token = Tokens[i];
        if (token == "SET") {
            inSet = true;
        } else if (token == "WHERE" || token == "WHEN" || token == "ON") {
            inSet = false;
        }
        if (inSet || token != Column) {
            continue;
        }
        // Column, or ALIAS.Column, then one or two comparison characters and a number; or a
        // number and the comparison before it.
        size_t first = i;
        if (i >= 2 && Tokens[i - 1] == ".") {
            first = i - 2;
            if (Tokens[first] != Stream && Tokens[first] != Table) {
                continue;
            }
        }
        size_t after = i + 1;
        while (after < Tokens.size() && after < i + 3 && IsComparison(Tokens[after])) {
            ++after;
        }
        if (after > i + 1 && after < Tokens.size() && IsNumber(Tokens[after])) {
            return true;
        }
        size_t before = first;
        while (before > 0 && before + 2 > first && IsComparison(Tokens[before - 1])) {
            --before;
        }
        if (before < first && before > 0 && IsNumber(Tokens[before - 1])) {
            return true;
        }
    }
    return false;
}

// The table each alias of Text stands for: a name that follows a table's (or its AS) directly.
std::map<std::string, std::string> Aliases(const std::string& Text, const TKsCatalogIndexes& Indexes)
{
    std::map<std::string, std::string> tables;
    for (const auto& [index, info] : Indexes) {
        tables.emplace(info.Table, info.Table);
    }
    static const char* const kWords[] = {"WHERE", "SET",   "ON",    "JOIN",      "LEFT",    "RIGHT", "INNER",
                                         "OUTER", "FULL",  "CROSS", "WITH",      "VALUES",  "ORDER", "GROUP",
                                         "PLAN",  "UNION", "USING", "WHEN",      "AND",     "OR",    "NOT",
                                         "ROWS",  "FOR",   "INTO",  "RETURNING", "HAVING",  "SELECT", "FROM"};
    const std::vector<std::string> tokens = Tokens(Text);
    std::map<std::string, std::string> aliases;
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tables.count(tokens[i]) == 0 && !IsOneRowTable(tokens[i])) {
            continue;
        }
        size_t next = i + 1;
        if (tokens[next] == "AS" && next + 1 < tokens.size()) {
            ++next;
        }
        const std::string& alias = tokens[next];
        if (!IsNameChar(alias[0]) || tables.count(alias) != 0 ||
            std::find(std::begin(kWords), std::end(kWords), alias) != std::end(kWords)) {
            continue;
        }
        aliases[alias] = tokens[i];
    }
    return aliases;
}

} // namespace

std::vector<TKsPlanStream> PlanStreams(const std::string& Plan)
{
    const std::vector<std::string> tokens = Tokens(Plan);
    std::vector<TKsPlanStream> streams;
    std::string name;
    // The names inside the parentheses that follow tokens[At] ("INDEX"), At moved past them.
    auto nameList = [&](size_t& At) {
        std::vector<std::string> names;
        if (At + 1 >= tokens.size() || tokens[At + 1] != "(") {
            return names;
        }
        for (At += 2; At < tokens.size() && tokens[At] != ")"; ++At) {
            if (tokens[At] != ",") {
                names.push_back(tokens[At]);
            }
        }
        return names;
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (token == "(" || token == ")" || token == "," || token == "PLAN" || token == "JOIN" || token == "SORT" ||
            token == "MERGE" || token == "HASH") {
            name.clear();
        } else if (token == "NATURAL" || token == "INDEX" || token == "ORDER") {
            TKsPlanStream stream;
            stream.Name = name;
            if (token == "NATURAL") {
                stream.Natural = true;
            } else if (token == "INDEX") {
                stream.Indexes = nameList(i);
            } else {
                if (i + 1 < tokens.size()) {
                    stream.Order = tokens[++i];
                }
                if (i + 1 < tokens.size() && tokens[i + 1] == "INDEX") {
                    ++i;
                    stream.Indexes = nameList(i);
                }
            }
            streams.push_back(std::move(stream));
            name.clear();
        } else {
            name += name.empty() ? token : " " + token;
        }
    }
    return streams;
}

TKsCatalogIndexes CatalogIndexes(TKsDbDriverBase& Driver)
{
    TKsCatalogIndexes indexes;
    Driver.SetSQL("SELECT I.RDB$INDEX_NAME AS NAME, I.RDB$RELATION_NAME AS TABLENAME, S.RDB$FIELD_NAME AS FIRSTCOLUMN "
                  "FROM RDB$INDICES I LEFT JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME=I.RDB$INDEX_NAME AND "
                  "S.RDB$FIELD_POSITION=0 WHERE COALESCE(I.RDB$SYSTEM_FLAG, 0)=0");
    for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
        TKsIndexInfo& info = indexes[Trim(Driver.GetFieldString("NAME"))];
        info.Table = Trim(Driver.GetFieldString("TABLENAME"));
        info.FirstColumn = Driver.FieldIsNull("FIRSTCOLUMN") ? std::string() : Trim(Driver.GetFieldString("FIRSTCOLUMN"));
    }
    Driver.CloseStatement(kKsCloseKeep);
    return indexes;
}

std::vector<std::string> WidePlanReads(const std::string& Text, const std::string& Plan,
                                       const TKsCatalogIndexes& Indexes)
{
    const std::map<std::string, std::string> aliases = Aliases(Text, Indexes);
    const std::vector<std::string> tokens = Tokens(Text);
    std::vector<std::string> wide;
    for (const TKsPlanStream& stream : PlanStreams(Plan)) {
        const size_t blank = stream.Name.rfind(' ');
        const std::string last = blank == std::string::npos ? stream.Name : stream.Name.substr(blank + 1);
        const auto alias = aliases.find(last);
        const std::string table = alias != aliases.end() ? alias->second : last;
        if (IsOneRowTable(table)) {
            continue;
        }
        const std::string shown = table == last ? stream.Name : Format("%s (%s)", stream.Name, table);
        if (stream.Natural) {
            wide.push_back(shown + " NATURAL");
            continue;
        }
        // An index walked for its order is read from end to end unless its key begins with
        // what the statement serves, as much as one whose range is read.
        std::vector<std::pair<std::string, std::string>> used;
        if (!stream.Order.empty()) {
            used.emplace_back("ORDER", stream.Order);
        }
        for (const std::string& index : stream.Indexes) {
            used.emplace_back("INDEX", index);
        }
        for (const auto& [how, index] : used) {
            const auto info = Indexes.find(index);
            if (info == Indexes.end()) {
                wide.push_back(Format("%s %s (%s), an index of no catalog table", shown, how, index));
            } else if (!IsKeyColumn(info->second.FirstColumn) &&
                       (!IsMarkColumn(info->second.FirstColumn) ||
                        ComparedWithConstant(tokens, info->second.FirstColumn, last, table))) {
                wide.push_back(Format("%s %s (%s) on %s", shown, how, index,
                                      info->second.FirstColumn.empty() ? "an expression" : info->second.FirstColumn));
            }
        }
    }
    return wide;
}
