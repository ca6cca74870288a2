/*
 * Checks two passes over SQL text that need no database. ParseNamedParams turns named markers into
 * question marks and lists their names by position; SplitSqlScript cuts a script into statements.
 * Both have to step over quotes and comments, where a colon or a semicolon is plain text.
 */
#include "ksSqlParams.h"

#include <gtest/gtest.h>

#include "ksSqlScript.h"

namespace {

// One input with the text and the names expected from it; Names has one entry for each question
// mark, in the same order.
struct TParamCase {
    const char* Text;
    const char* Sql;
    std::vector<std::string> Names;
};

TEST(SqlParams, MarkersBecomePositionsInOrder)
{
    // Names come back in upper case and may hold digits, an underscore or a dollar sign: :a,
    // :Bb_1$ and :Id give A, BB_1$ and ID.
    const TParamCase cases[] = {
        {"SELECT 1 FROM T", "SELECT 1 FROM T", {}},
        {"SELECT * FROM T WHERE ID=:ID", "SELECT * FROM T WHERE ID=?", {"ID"}},
        {"UPDATE T SET A=:a, B=:Bb_1$ WHERE ID=:Id", "UPDATE T SET A=?, B=? WHERE ID=?", {"A", "BB_1$", "ID"}},
        // One name may fill several positions.
        {"X WHERE (B=:BACKUPID) OR (R IN (SELECT ID FROM R WHERE B=:BackupID))",
         "X WHERE (B=?) OR (R IN (SELECT ID FROM R WHERE B=?))",
         {"BACKUPID", "BACKUPID"}},
        // Quoted text, quoted names and comments keep their colons.
        {"SELECT ':NOT', \"A:B\", 'it''s :x' FROM T WHERE A=:A",
         "SELECT ':NOT', \"A:B\", 'it''s :x' FROM T WHERE A=?",
         {"A"}},
        {"SELECT A -- :C\nFROM T /* :D */ WHERE B=:B", "SELECT A -- :C\nFROM T /* :D */ WHERE B=?", {"B"}},
        // A colon without a name after it stays.
        {"SELECT 'a' || ': ' FROM T WHERE A = : B", "SELECT 'a' || ': ' FROM T WHERE A = : B", {}},
        // An unterminated quote runs to the end.
        {"SELECT ':X", "SELECT ':X", {}},
    };
    for (const TParamCase& c : cases) {
        const TKsParsedSql parsed = ParseNamedParams(c.Text);
        EXPECT_EQ(parsed.Sql, c.Sql) << c.Text;
        EXPECT_EQ(parsed.Names, c.Names) << c.Text;
    }
}

TEST(SqlScript, SplitsAtTerminatorsOutsideQuotesAndComments)
{
    // SET TERM makes ^ the terminator, so the semicolons in the trigger's body do not cut it. The
    // SET TERM lines and the lone semicolon give no statement, a leading comment stays with the
    // statement after it, and the last statement needs no terminator.
    const std::string script = "-- heading\n"
                               "CREATE TABLE A (X VARCHAR(5) DEFAULT ';');\n"
                               "/* ; */ INSERT INTO A VALUES ('a;b');\n"
                               "COMMIT;\n"
                               "SET TERM ^ ;\n"
                               "CREATE TRIGGER T FOR A BEFORE INSERT AS BEGIN NEW.X = 'x'; END^\n"
                               "SET TERM ; ^\n"
                               "  ;  \n"
                               "SELECT 1 FROM RDB$DATABASE";
    const std::vector<std::string> expected = {
        "-- heading\nCREATE TABLE A (X VARCHAR(5) DEFAULT ';')",
        "/* ; */ INSERT INTO A VALUES ('a;b')",
        "COMMIT",
        "CREATE TRIGGER T FOR A BEFORE INSERT AS BEGIN NEW.X = 'x'; END",
        "SELECT 1 FROM RDB$DATABASE",
    };
    EXPECT_EQ(SplitSqlScript(script), expected);
}

TEST(SqlScript, EmptyAndCommentOnlyScriptsGiveNothing)
{
    EXPECT_TRUE(SplitSqlScript("").empty());
    // A comment is kept in front of a statement, but a piece made of comments alone is dropped.
    EXPECT_TRUE(SplitSqlScript(" ;\n-- nothing\n/* at all */ ;").empty());
}

} // namespace
