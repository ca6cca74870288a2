/*
 * Exercises the Firebird database driver against a real catalog that is made once and shared, so
 * rows one test commits are there for the next. A test usually takes its own driver, sets SQL
 * text, binds named parameters, runs the statement, then reads fields back and checks transaction
 * or connection state. New rows get their IDs from generators, and assertions count only rows
 * known by such an ID or by a name of their own. Where visibility, locks or open cursors matter, a
 * second driver acts as an independent observer. The two helpers near the end neither commit nor
 * roll back, which the snapshot and savepoint tests depend on.
 */
#include "ksDbDriver.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksDbSavepoint.h"
#include "ksFbClient.h"
#include "ksTempCatalog.h"
#include "ksText.h"

namespace {

// One catalog for the suite: the tests below only add rows of their own.
class DbDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FCatalog = new TKsTempCatalog(); }
    static void TearDownTestSuite()
    {
        // Drivers are locals of the tests, so they are destroyed before the catalog they connect
        // to goes away.
        delete FCatalog;
        FCatalog = nullptr;
    }

    static TKsTempCatalog* FCatalog;
};

TKsTempCatalog* DbDriver::FCatalog = nullptr;

TEST_F(DbDriver, TypesRoundTripThroughTheCatalog)
{
    auto driver = FCatalog->NewDriver();
    const int64_t id = driver->GenerateID("GEN_TUSERS");
    // Single Latin-1 bytes, not UTF-8. A hex escape takes in every hex digit that follows, so \xFC
    // ends properly here only because the next character is 'l'.
    const std::string latin1 = "Ren\xE9 M\xFCller";
    const TDateTime grace = EncodeDateTime({2024, 2, 29, 13, 45, 30, 0});

    driver->SetSQL("INSERT INTO TUSERS (ID, USERNAME, USERFULLNAME, PASSHASH, LASTIP, SERVERPORT, "
                   "MODE, RIGHTS, PARENTGROUP, VQSOFT, SQSOFT, VQHARD, SQHARD, GRACESTARTDATE, "
                   "GRACETIME) VALUES (:ID, :UserName, :UserFullName, :PassHash, :LastIP, "
                   ":ServerPort, :Mode, :Rights, :ParentGroup, :VqSoft, :SqSoft, :VqHard, "
                   ":SqHard, :GraceStartDate, :GraceTime)");
    driver->SetParamInt64("ID", id);
    driver->SetParamString("UserName", latin1);
    // The SQL text spells this parameter :UserFullName; binding it in lower case checks that names
    // match whatever their case.
    driver->SetParamString("userfullname", "");
    driver->SetParamString("PassHash", "ABCDEF");
    driver->SetParamString("LastIP", "127.0.0.1");
    driver->SetParamInteger("ServerPort", 1985);
    driver->SetParamInteger("Mode", 0);
    driver->SetParamInteger("Rights", 0x3F);
    driver->SetParamInteger("ParentGroup", -1); // 32-bit into a 64-bit column: stays -1
    // Needs more than 32 bits: cut to 32 it would read back as 410065408.
    driver->SetParamInt64("VqSoft", INT64_C(9000000000));
    driver->SetParamDouble("SqSoft", 12345.0);
    driver->SetParamInt64("VqHard", 0);
    // SqHard is left unset: NULL.
    driver->SetParamDateTime("GraceStartDate", grace);
    driver->SetParamInt64("GraceTime", 48);
    driver->Execute();
    // The select below runs after this commit, so it reads the stored row rather than pending
    // work.
    driver->CommitAndRestart();

    driver->SetSQL("SELECT * FROM TUSERS WHERE ID=:ID");
    driver->SetParamInt64("ID", id);
    driver->Open();
    ASSERT_FALSE(driver->Eof());
    EXPECT_EQ(driver->GetFieldString("USERNAME"), latin1);
    // Field names, like parameter names, are found whatever their case.
    EXPECT_EQ(driver->GetFieldString("username"), latin1);
    EXPECT_EQ(driver->GetFieldInteger("SERVERPORT"), 1985);
    EXPECT_EQ(driver->GetFieldInt64("PARENTGROUP"), -1);
    EXPECT_EQ(driver->GetFieldInt64("VQSOFT"), INT64_C(9000000000));
    EXPECT_DOUBLE_EQ(driver->GetFieldDouble("SQSOFT"), 12345.0);
    EXPECT_TRUE(driver->FieldIsNull("SQHARD"));
    // A NULL number reads as 0, the same as VQHARD, which was set to 0. Only FieldIsNull tells the
    // two apart.
    EXPECT_EQ(driver->GetFieldInt64("SQHARD"), 0);
    EXPECT_FALSE(driver->FieldIsNull("VQHARD"));
    // Compared in whole seconds, because a time held as a fraction of a day can lose its last bits
    // on the way through the column.
    EXPECT_EQ(DateTimeToLocalSeconds(driver->GetFieldDateTime("GRACESTARTDATE")), DateTimeToLocalSeconds(grace));
    EXPECT_EQ(driver->GetFieldString("SERVERPORT"), "1985");
    // The group does not exist: the computed group name is NULL.
    EXPECT_TRUE(driver->FieldIsNull("PARENTGROUPNAME"));
    // An unknown field throws but does not harm the open cursor: the Next call after it still
    // works.
    EXPECT_THROW(driver->GetFieldString("NOSUCHFIELD"), EKsDatabaseError);
    driver->Next();
    EXPECT_TRUE(driver->Eof());

    // Latin-1 comparisons in the engine: upper case of accented letters.
    driver->SetSQL("SELECT UPPER(USERNAME COLLATE ISO8859_1) AS U FROM TUSERS WHERE ID=:ID");
    driver->SetParamInt64("ID", id);
    driver->Open();
    // In Latin-1 the upper case of these letters lies 0x20 lower: 0xE9 becomes 0xC9 and 0xFC
    // becomes 0xDC. An engine that took the bytes for plain ASCII would leave them unchanged.
    EXPECT_EQ(driver->GetFieldString("U"), "REN\xC9 M\xDCLLER");
}

// Statements are kept prepared between their uses; none may outlive the schema or the
// connection it was prepared on, and their number stays bounded.
TEST_F(DbDriver, KeptStatementsFollowTheSchemaAndTheConnection)
{
    // With false as the second argument a commit really ends the transaction instead of retaining
    // it, so the statements after each DDL commit run in a new transaction.
    auto driver = FCatalog->NewDriver(-1, false);
    // The text is the same on each call, so a kept statement can serve it again. That is what puts
    // the schema and connection changes below to the test.
    auto selectAll = [&driver] {
        driver->SetSQL("SELECT * FROM TKEPT");
        driver->Open();
    };
    driver->SetSQL("CREATE TABLE TKEPT (A INTEGER)");
    driver->Execute();
    // Firebird carries out DDL at commit, so the table can be used only from here on.
    driver->CommitAndRestart();
    driver->SetSQL("INSERT INTO TKEPT (A) VALUES (:A)");
    driver->SetParamInteger("A", 1);
    driver->Execute();
    // Prepared while the table has only column A. If this form were reused after the ALTER below,
    // field B would be missing.
    selectAll();
    ASSERT_FALSE(driver->Eof());
    EXPECT_EQ(driver->GetFieldInteger("A"), 1);

    // A column added after the select was kept: the select sees it.
    driver->SetSQL("ALTER TABLE TKEPT ADD B INTEGER");
    driver->Execute();
    driver->CommitAndRestart();
    // The existing row has NULL in the added column, which would read as 0; the value 2 proves
    // that the column is really fetched.
    driver->SetSQL("UPDATE TKEPT SET B = 2");
    driver->Execute();
    selectAll();
    ASSERT_FALSE(driver->Eof());
    EXPECT_EQ(driver->GetFieldInteger("B"), 2);

    // A new connection: the select is prepared on it.
    driver->CommitAndRestart();
    ASSERT_TRUE(driver->Disconnect()) << driver->LastError();
    ASSERT_TRUE(driver->Connect()) << driver->LastError();
    // No StartTransaction is needed after Connect; the select runs as it is.
    selectAll();
    ASSERT_FALSE(driver->Eof());
    EXPECT_EQ(driver->GetFieldInteger("B"), 2);

    // Twice as many statements as are kept, then the first ones again: each runs.
    for (int round = 0; round < 2; ++round) {
        // Twice as many different texts as can be kept, so some must be given up and prepared
        // again in the second round. Each text returns its own number, so a statement mixed up
        // with another one would show as a wrong N.
        for (int i = 0; i < static_cast<int>(2 * kKsKeptStatements); ++i) {
            driver->SetSQL(Format("SELECT %d AS N FROM RDB$DATABASE", i));
            driver->Open();
            ASSERT_EQ(driver->GetFieldInteger("N"), i);
        }
    }
    // MON$STATEMENTS also lists the counting statement itself, so the limit checked below is a
    // little above kKsKeptStatements.
    driver->SetSQL("SELECT COUNT(*) AS N FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    driver->Open();
    EXPECT_LE(driver->GetFieldInt64("N"), static_cast<int64_t>(kKsKeptStatements) + 2);

    // A table that kept statements read can be dropped.
    selectAll();
    driver->SetSQL("DROP TABLE TKEPT");
    driver->Execute();
    driver->CommitAndRestart();
    // The same text ran a moment ago; it must fail now instead of being answered from a kept
    // statement.
    EXPECT_THROW(selectAll(), EKsDatabaseError);
    driver->EndTransactionAndDisconnect(kKsEndRollback);
}

// A statement run again keeps its prepared form and its input message: a value of another
// kind, a longer text, a NULL after a value or a text into a number column must each bind
// as on the first run, and setting the text again starts from unset (NULL) parameters.
TEST_F(DbDriver, AKeptStatementBindsEachRunsValuesWhateverTheRunBefore)
{
    auto driver = FCatalog->NewDriver(-1, false);
    driver->SetSQL("CREATE TABLE TKEPTPARAMS (ID INTEGER, T VARCHAR(2000), N BIGINT, F BOOLEAN)");
    driver->Execute();
    driver->CommitAndRestart();

    // One insert and what must be read back from it. The runs share one statement text and their
    // order is part of the test, since each is there for what the run before it left behind.
    struct TRun {
        const char* Name;
        std::function<void(TKsDbDriverBase&)> Bind; // binds T, N and F; ID is bound by the loop
        bool TextNull;
        size_t TextLength; // of 'a' + ID % 26, when not NULL
        bool NumberNull;
        int64_t Number;
        bool Flag;
    };
    // The letter depends on the ID, so bytes left from an earlier run show up: text(2, 700) is all
    // 'c', and text(3, 1) after it must give a lone 'd'.
    const auto text = [](int Id, size_t Length) { return std::string(Length, static_cast<char>('a' + Id % 26)); };
    // A run's ID is its position plus one, and the first argument of text() must equal that ID. A
    // run inserted in the middle means renumbering those after it.
    const std::vector<TRun> runs = {
        {"short text, 64-bit number",
         [&](TKsDbDriverBase& D) {
             D.SetParamString("T", text(1, 3));
             D.SetParamInt64("N", INT64_C(9000000000));
             D.SetParamBoolean("F", true);
         },
         false, 3, false, INT64_C(9000000000), true},
        {"longer text than any before",
         [&](TKsDbDriverBase& D) {
             D.SetParamString("T", text(2, 700));
             D.SetParamInt64("N", 2);
             D.SetParamBoolean("F", false);
         },
         false, 700, false, 2, false},
        {"shorter text again",
         [&](TKsDbDriverBase& D) {
             D.SetParamString("T", text(3, 1));
             D.SetParamInt64("N", 3);
             D.SetParamBoolean("F", true);
         },
         false, 1, false, 3, true},
        {"empty text",
         [&](TKsDbDriverBase& D) {
             D.SetParamString("T", "");
             D.SetParamInt64("N", 4);
             D.SetParamBoolean("F", true);
         },
         false, 0, false, 4, true},
        {"NULL text and number after values", [&](TKsDbDriverBase& D) { D.SetParamBoolean("F", false); }, true, 0, true,
         0, false},
        {"32-bit number after 64-bit ones",
         [&](TKsDbDriverBase& D) {
             // Exactly the width of the column, the longest text it accepts.
             D.SetParamString("T", text(6, 2000));
             // The sign must be extended to 64 bits; filled with zeros, the column would hold
             // 4294967295.
             D.SetParamInteger("N", -1);
             D.SetParamBoolean("F", true);
         },
         false, 2000, false, -1, true},
        {"text into the number column",
         [&](TKsDbDriverBase& D) {
             D.SetParamString("T", text(7, 5));
             // The text goes to a BIGINT column and must arrive as a number. It is too big for 32
             // bits, so a narrow conversion would show.
             D.SetParamString("N", "123456789012");
             D.SetParamBoolean("F", false);
         },
         false, 5, false, INT64_C(123456789012), false},
        {"number again after a text",
         [&](TKsDbDriverBase& D) {
             D.SetParamString("T", text(8, 256));
             D.SetParamInt64("N", 8);
             D.SetParamBoolean("F", true);
         },
         false, 256, false, 8, true},
        {"text one past a step",
         [&](TKsDbDriverBase& D) {
             // One character longer than the text of the run before, so room made for exactly 256
             // would be one short.
             D.SetParamString("T", text(9, 257));
             D.SetParamInt64("N", 9);
             D.SetParamBoolean("F", false);
         },
         false, 257, false, 9, false},
    };
    for (size_t r = 0; r < runs.size(); ++r) {
        SCOPED_TRACE(runs[r].Name);
        // Another statement in between, as a stored file's statements alternate.
        driver->SetSQL("SELECT COUNT(*) AS N FROM TKEPTPARAMS");
        driver->Open();
        // The rows are not committed yet, but their own transaction sees them: none before the
        // first run, eight before the ninth.
        ASSERT_EQ(driver->GetFieldInt64("N"), static_cast<int64_t>(r));
        driver->SetSQL("INSERT INTO TKEPTPARAMS (ID, T, N, F) VALUES (:ID, :T, :N, :F)");
        driver->SetParamInteger("ID", static_cast<int32_t>(r + 1));
        // Must come after SetSQL, which unsets the parameters. The run that binds only F relies on
        // this to get NULL in T and N.
        runs[r].Bind(*driver);
        driver->Execute();
    }

    // A text longer than the column is refused, and the statement binds the next run as usual.
    driver->SetSQL("INSERT INTO TKEPTPARAMS (ID, T, N, F) VALUES (:ID, :T, :N, :F)");
    driver->SetParamInteger("ID", 100);
    // One character more than VARCHAR(2000) holds. Setting the value is accepted; the error comes
    // from Execute.
    driver->SetParamString("T", text(0, 2001));
    EXPECT_THROW(driver->Execute(), EKsDatabaseError);
    // Set again: the parameters are unset, so ID, N and F are NULL.
    driver->SetSQL("INSERT INTO TKEPTPARAMS (ID, T, N, F) VALUES (:ID, :T, :N, :F)");
    // Only T is bound. If the 100 from the refused run were still in place, the ID IS NULL count
    // at the end would be 0 instead of 1.
    driver->SetParamString("T", "unset others");
    driver->Execute();

    for (size_t r = 0; r < runs.size(); ++r) {
        SCOPED_TRACE(runs[r].Name);
        driver->SetSQL("SELECT T, N, F FROM TKEPTPARAMS WHERE ID=:ID");
        driver->SetParamInteger("ID", static_cast<int32_t>(r + 1));
        driver->Open();
        ASSERT_FALSE(driver->Eof());
        // The empty-text run and the NULL run both read as "", so this check is what separates
        // them: false for ID 4, true for ID 5.
        EXPECT_EQ(driver->FieldIsNull("T"), runs[r].TextNull);
        EXPECT_EQ(driver->GetFieldString("T"),
                  runs[r].TextNull ? "" : text(static_cast<int>(r + 1), runs[r].TextLength));
        EXPECT_EQ(driver->FieldIsNull("N"), runs[r].NumberNull);
        EXPECT_EQ(driver->GetFieldInt64("N"), runs[r].Number);
        EXPECT_EQ(driver->GetFieldBoolean("F"), runs[r].Flag);
    }
    driver->SetSQL("SELECT COUNT(*) AS N FROM TKEPTPARAMS WHERE ID IS NULL AND N IS NULL AND F IS NULL AND "
                   "T='unset others'");
    driver->Open();
    EXPECT_EQ(driver->GetFieldInt64("N"), 1);
    // The text stays readable after Open, with a CR LF added after its only line.
    EXPECT_EQ(driver->SQL(), "SELECT COUNT(*) AS N FROM TKEPTPARAMS WHERE ID IS NULL AND N IS NULL AND F IS NULL AND "
                             "T='unset others'\r\n");
    // The inserts were never committed, so the rollback removes them. The table stays, because its
    // creation was committed.
    driver->EndTransactionAndDisconnect(kKsEndRollback);
    // A separate connection drops the table once the first one, with its prepared statements on
    // it, is gone.
    auto cleaner = FCatalog->NewDriver(-1, false);
    cleaner->SetSQL("DROP TABLE TKEPTPARAMS");
    cleaner->Execute();
    cleaner->CommitAndRestart();
}

TEST_F(DbDriver, BooleansBlobsAndDatesBeforeTheEpoch)
{
    auto driver = FCatalog->NewDriver();
    const int64_t id = driver->GenerateID("GEN_TBACKUPEXECS");
    // Longer than the 65535 bytes one Firebird blob segment can hold, so the content has to travel
    // in several pieces.
    std::string report(100000, '\0');
    for (size_t i = 0; i < report.size(); ++i) {
        // As 7 is odd, each stretch of 256 bytes contains every byte value once, zero included;
        // index 37 gives 259, stored as 3. Code that treated the blob as text would cut it short
        // or alter it.
        report[i] = static_cast<char>(i * 7);
    }
    TKsMemoryStream in;
    in.WriteBuffer(report.data(), static_cast<int64_t>(report.size()));
    // Below zero the fraction still counts forward from the start of its day: day -1 plus a
    // quarter of a day. Plain subtraction would give 18:00 on the 28th.
    const TDateTime early = -1.25; // 1899-12-29 06:00

    driver->SetSQL("INSERT INTO TBACKUPEXECS (ID, USERID, BACKUPID, BACKUPNAME, TRANSACTIONCLASS, "
                   "STARTDATE, VALIDATIONDATE, TERMINAISON, OPTIONS, DELETECOUNT, UPDATECOUNT, "
                   "ERRORSCOUNT, REPORT) VALUES (:ID, :UserID, :BackupID, :BackupName, "
                   ":TransactionClass, :StartDate, :ValidationDate, :Terminaison, :Options, "
                   ":DeleteCount, :UpdateCount, :ErrorsCount, :Report)");
    driver->SetParamInt64("ID", id);
    driver->SetParamInt64("UserID", 1);
    driver->SetParamInt64("BackupID", 2);
    driver->SetParamString("BackupName", "Sauvegarde \xE9t\xE9");
    driver->SetParamInteger("TransactionClass", 0);
    driver->SetParamDateTime("StartDate", early);
    // Noon on 2023-03-15. This value and -1.25 are exact in binary, so they can be compared as
    // doubles below.
    driver->SetParamDateTime("ValidationDate", 45000.5);
    driver->SetParamBoolean("Terminaison", true);
    driver->SetParamInteger("Options", 1);
    driver->SetParamInt64("DeleteCount", 0);
    driver->SetParamInt64("UpdateCount", 0);
    driver->SetParamInt64("ErrorsCount", 0);
    driver->SetParamBlob("Report", in);
    driver->Execute();

    driver->SetSQL("SELECT * FROM TBACKUPEXECS WHERE ID=:ID");
    driver->SetParamInt64("ID", id);
    driver->Open();
    ASSERT_FALSE(driver->Eof());
    EXPECT_TRUE(driver->GetFieldBoolean("TERMINAISON"));
    EXPECT_DOUBLE_EQ(driver->GetFieldDateTime("STARTDATE"), early);
    EXPECT_DOUBLE_EQ(driver->GetFieldDateTime("VALIDATIONDATE"), 45000.5);
    EXPECT_EQ(driver->GetFieldString("BACKUPNAME"), "Sauvegarde \xE9t\xE9");
    TKsMemoryStream out;
    driver->GetFieldBlob("REPORT", out);
    EXPECT_EQ(out.AsString(), report);
    // The row was never committed, so nothing of it stays in the shared catalog.
    driver->RollbackAndRestart();
}

TEST_F(DbDriver, GeneratorsCountUpAndNamesAreChecked)
{
    auto driver = FCatalog->NewDriver();
    // Generators keep their value whatever transactions do, so the first number depends on earlier
    // tests and only the step of one is checked.
    const int64_t first = driver->GenerateID("GEN_TACCOUNTS");
    EXPECT_EQ(driver->GenerateID("GEN_TACCOUNTS"), first + 1);
    // Pasted into a GEN_ID call, this text would finish the call with a step of 100 and turn the
    // rest into a comment. It has to be refused as a name.
    EXPECT_THROW(driver->GenerateID("GEN_TACCOUNTS, 100) FROM RDB$DATABASE --"), EKsDatabaseError);
    EXPECT_THROW(driver->GenerateID("GEN_NOSUCH"), EKsDatabaseError);
}

TEST_F(DbDriver, ParameterAndStatementErrors)
{
    auto driver = FCatalog->NewDriver();
    driver->SetSQL("SELECT ID FROM TACCOUNTS WHERE ID=:ID");
    // A wrong parameter name fails when it is set, before anything runs.
    EXPECT_THROW(driver->SetParamInt64("NOPE", 1), EKsDatabaseError);
    driver->SetSQL("");
    try {
        driver->ExecuteChecked();
        ADD_FAILURE() << "an empty statement ran";
    } catch (const EKsLocalException& e) {
        EXPECT_STREQ(e.what(), "Empty SQL request !");
    }
    // The statement has a line break on purpose: the error message must still be a single line.
    driver->SetSQL("SELECT NOSUCHCOLUMN\nFROM TACCOUNTS");
    try {
        driver->Open();
        ADD_FAILURE() << "a wrong statement opened";
    } catch (const EKsDatabaseError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_NE(text.find("NOSUCHCOLUMN"), std::string::npos) << text;
    }
}

TEST_F(DbDriver, SetSQLKeepsTheTextAsLinesWithLineBreaks)
{
    auto driver = FCatalog->NewDriver();
    driver->SetSQL("SELECT 1 AS A\nFROM RDB$DATABASE");
    // The lone LF is taken as a line end, and each line, the last one too, comes back ended by CR
    // LF.
    EXPECT_EQ(driver->SQL(), "SELECT 1 AS A\r\nFROM RDB$DATABASE\r\n");
    // The new lines replace the earlier text instead of being added to it, so the field read below
    // is 2.
    driver->SetSQLLines({"SELECT 2 AS A", "FROM RDB$DATABASE"});
    EXPECT_EQ(driver->SQL(), "SELECT 2 AS A\r\nFROM RDB$DATABASE\r\n");
    driver->Open();
    EXPECT_EQ(driver->GetFieldInteger("A"), 2);
}

TEST_F(DbDriver, RetainingCommitsKeepTheTransactionOtherwiseTheyEndIt)
{
    auto retaining = FCatalog->NewDriver(-1, true);
    // The second argument forces a real end. With false, this driver commits but keeps its
    // transaction; with true, the same commit ends it.
    retaining->EndTransaction(kKsEndCommit, false);
    EXPECT_TRUE(retaining->InTransaction());
    retaining->EndTransaction(kKsEndCommit, true);
    EXPECT_FALSE(retaining->InTransaction());
    retaining->EndTransaction(kKsEndRollback, false); // none active: nothing
    retaining->StartTransaction();

    auto session = FCatalog->NewDriver(42, false);
    EXPECT_EQ(session->OwnerId(), 42);
    session->EndTransaction(kKsEndNothing, false);
    EXPECT_TRUE(session->InTransaction());
    session->EndTransaction(3, false); // any other kind rolls back
    EXPECT_FALSE(session->InTransaction());
    // Works with no transaction active as well: it leaves a new one running.
    session->CommitAndRestart();
    EXPECT_TRUE(session->InTransaction());

    // A COMMIT statement ends the transaction; the next statement starts a new one.
    session->SetSQL("COMMIT WORK");
    // The transaction ends through SQL text, not through EndTransaction, and the driver must
    // notice that it is gone.
    session->Execute();
    EXPECT_FALSE(session->InTransaction());
    session->SetSQL("SELECT COUNT(*) AS CNT FROM TUSERS");
    session->Open();
    EXPECT_TRUE(session->InTransaction());
    EXPECT_FALSE(session->Eof());
}

TEST_F(DbDriver, CloseStatementModes)
{
    auto driver = FCatalog->NewDriver(7, false);
    driver->LockStatement();
    driver->SetSQL("SELECT COUNT(*) AS CNT FROM TUSERS");
    driver->Open();
    driver->CloseStatement(3); // leaves the statement as it is
    EXPECT_FALSE(driver->Eof());
    EXPECT_TRUE(driver->InTransaction());

    // Beginning a statement clears the text that the previous close left in place.
    driver->LockStatement();
    EXPECT_EQ(driver->SQL(), "");
    driver->SetSQL("SELECT COUNT(*) AS CNT FROM TUSERS");
    driver->Open();
    driver->CloseStatement(kKsCloseKeep);
    // The count gives one row and Next was not called, so only the closing of the cursor can make
    // this true.
    EXPECT_TRUE(driver->Eof());
    EXPECT_TRUE(driver->InTransaction());

    driver->LockStatement();
    driver->SetSQL("UPDATE TUSERS SET MODE=0 WHERE ID=-100");
    // Runs the update, then commits without starting another transaction.
    driver->ExecuteAndClose(kKsCloseCommit);
    EXPECT_FALSE(driver->InTransaction());

    // Closing a statement that was never begun with LockStatement is as good, from any thread.
    std::thread([&driver] { driver->CloseStatement(3); }).join();
    driver->LockStatement();
    // The main thread has begun a statement and not closed it. The join returns only because
    // LockStatement does not wait for that; TKsDbOperationGuard is what makes threads wait.
    std::thread([&driver] { driver->LockStatement(); }).join();
    EXPECT_EQ(driver->SQL(), "");
}

// Each failure says what failed, naming the statement, parameter or value, and leaves nothing
// of itself in the engine: no cursor stays open, and the transaction ends and the connection
// closes cleanly afterwards (a transaction the driver lost hold of would keep the detach from
// succeeding).
TEST_F(DbDriver, AFailedStatementNamesItsCauseAndLeavesNothingOpen)
{
    auto driver = FCatalog->NewDriver(-1, false);
    const int64_t id = driver->GenerateID("GEN_TACCOUNTS");
    driver->SetSQL("SELECT CURRENT_CONNECTION AS ID FROM RDB$DATABASE");
    driver->Open();
    // The observer needs this number to find the driver's statements in the monitoring tables.
    const int64_t attachment = driver->GetFieldInt64("ID");
    auto observer = FCatalog->NewDriver(-1, false);
    // Statements of the driver's attachment with an open cursor, in a fresh monitoring snapshot.
    const auto openCursors = [&observer, attachment] {
        // Firebird fixes the monitoring data at its first use in a transaction, so without a new
        // transaction each later count would repeat the first one.
        observer->EndTransactionAndRestart(kKsEndRollback);
        observer->SetSQL("SELECT COUNT(*) AS N FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = :ID AND MON$STATE <> 0");
        observer->SetParamInt64("ID", attachment);
        observer->Open();
        return observer->GetFieldInt64("N");
    };

    struct TCase {
        const char* What;
        std::function<void()> Run;
        std::vector<std::string> Named; // in the error's text
    };
    const std::vector<TCase> cases = {
        {"prepare",
         [&] {
             driver->SetSQL("SELECT NOSUCHCOLUMN FROM TACCOUNTS");
             driver->Open();
         },
         {"Cannot prepare", "NOSUCHCOLUMN"}},
        {"first fetch",
         [&] {
             driver->SetSQL("SELECT CAST(:T AS INTEGER) AS N FROM RDB$DATABASE");
             // The statement prepares well; the cast fails only when a row is computed. Open
             // fetches the first row itself, so the error is reported by Open.
             driver->SetParamString("T", "twelve");
             driver->Open();
         },
         {"Cannot open", "CAST(", "twelve"}},
        {"next fetch",
         [&] {
             // The first row casts to 1, so Open succeeds; the second row fails, and the error
             // comes from Next.
             driver->SetSQL("SELECT CAST(T AS INTEGER) AS N FROM (SELECT '1' AS T FROM RDB$DATABASE UNION ALL "
                            "SELECT 'eleven' FROM RDB$DATABASE)");
             driver->Open();
             driver->Next();
         },
         {"Cannot fetch the next row", "UNION ALL", "eleven"}},
        {"execute",
         [&] {
             driver->SetSQL("INSERT INTO TACCOUNTS (ID, NAME) VALUES (:ID, 'twice')");
             driver->SetParamInt64("ID", id);
             driver->Execute();
             // Runs again with the same parameters, so the ID is a duplicate and is refused. The
             // row from the first run stays and is read back by name after the loop.
             driver->Execute();
         },
         {"Cannot execute", "INSERT INTO TACCOUNTS", "TACCOUNTS"}},
        {"bind",
         [&] {
             driver->SetSQL("UPDATE TACCOUNTS SET PATH=:PATH WHERE ID=:ID");
             driver->SetParamInt64("ID", id);
             // Firebird's VARCHAR ends at 32765 bytes, so this cannot be bound. The message has to
             // give the parameter and the length.
             driver->SetParamString("PATH", std::string(40000, 'p'));
             driver->Execute();
         },
         {"\"PATH\"", "40000"}},
    };
    // The cases share one transaction and no rollback comes between them, so each also shows that
    // the driver is usable after the failure before it.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        try {
            c.Run();
            ADD_FAILURE() << "no failure";
        } catch (const EKsDatabaseError& e) {
            const std::string text = e.what();
            for (const std::string& named : c.Named) {
                EXPECT_NE(text.find(named), std::string::npos) << named << " in " << text;
            }
        }
        EXPECT_TRUE(driver->InTransaction()); // the work before the failure is still there
        EXPECT_EQ(openCursors(), 0);
    }
    // A new statement closes the last one's cursor.
    driver->SetSQL("SELECT NAME FROM TACCOUNTS WHERE ID=:ID");
    driver->SetParamInt64("ID", id);
    driver->Open();
    ASSERT_FALSE(driver->Eof());
    EXPECT_EQ(driver->GetFieldString("NAME"), "twice");
    driver->SetSQL("SELECT 1 AS N FROM RDB$DATABASE");
    // A select run through Execute holds a cursor too. The count of 1 is this one; if the NAME
    // select were still open it would be 2.
    driver->Execute();
    EXPECT_EQ(openCursors(), 1);

    driver->EndTransaction(kKsEndRollback, true);
    EXPECT_FALSE(driver->InTransaction());
    EXPECT_EQ(openCursors(), 0);
    // Firebird refuses to detach while a transaction is active, so success here shows that none
    // was left behind.
    EXPECT_TRUE(driver->Disconnect()) << driver->LastError();
}

// A connection the engine has shut down (its attachment deleted from another one, as an
// administrator may do) is dropped whole by Disconnect, which says what failed, and the next
// Connect attaches anew instead of keeping the dead attachment.
TEST_F(DbDriver, AShutDownConnectionIsDroppedAndTheNextConnectAttachesAnew)
{
    auto driver = FCatalog->NewDriver(-1, false);
    const auto attachmentId = [&driver] {
        driver->SetSQL("SELECT CURRENT_CONNECTION AS ID FROM RDB$DATABASE");
        driver->Open();
        return driver->GetFieldInt64("ID");
    };
    const int64_t first = attachmentId();
    auto administrator = FCatalog->NewDriver(-1, false);
    administrator->SetSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :ID");
    administrator->SetParamInt64("ID", first);
    administrator->Execute();
    administrator->CommitAndRestart();

    // The engine tells the attachment of its end on its own time: wait for it (30 s at most).
    bool shutDown = false;
    // 300 tries with a pause of 100 ms give the 30 s. The query itself is the probe: the loop ends
    // at its first error.
    for (int i = 0; i < 300 && !shutDown; ++i) {
        try {
            attachmentId();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } catch (const EKsDatabaseError&) {
            shutDown = true;
        }
    }
    ASSERT_TRUE(shutDown);
    // The failure comes back as false with its text in LastError, not as an exception, and the
    // driver still counts as disconnected afterwards.
    EXPECT_FALSE(driver->Disconnect());
    EXPECT_FALSE(driver->LastError().empty());
    EXPECT_FALSE(driver->Database().Connected());
    EXPECT_FALSE(driver->InTransaction());

    ASSERT_TRUE(driver->Connect()) << driver->LastError();
    // The same number would mean that the old attachment was still in use.
    EXPECT_NE(attachmentId(), first);
    EXPECT_TRUE(driver->EndTransactionAndDisconnect(kKsEndRollback)) << driver->LastError();
}

TEST_F(DbDriver, ConnectFailsQuietlyAndSharedConnectionsStayOpen)
{
    TKsTempFolder folder;
    TKsDBSettings missing = FCatalog->Settings();
    missing.FilePath = folder.File("missing.fdb");
    TKsDbDriver lost(missing, -1, TKsTempCatalog::ClientLibrary());
    // A failed connection gives false instead of throwing, and LastError names the file.
    EXPECT_FALSE(lost.Connect());
    EXPECT_NE(lost.LastError().find("missing.fdb"), std::string::npos) << lost.LastError();
    EXPECT_FALSE(lost.ConnectAndStart());

    auto owner = FCatalog->NewDriver();
    EXPECT_TRUE(owner->Connect()); // already connected
    // Borrows the connection of owner. It is declared after owner and so destroyed before it,
    // which keeps the borrowed database alive long enough.
    TKsDbDriver shared(FCatalog->Settings(), -1, "", &owner->Database());
    EXPECT_FALSE(shared.OwnsDatabase());
    shared.StartTransaction();
    shared.SetSQL("SELECT VERSIONID FROM DBVERSION");
    shared.Open();
    EXPECT_EQ(shared.GetFieldInteger("VERSIONID"), kKsCatalogVersion);
    // Ends its own transaction and reports success, but leaves the borrowed connection open;
    // closing that is up to owner.
    EXPECT_TRUE(shared.EndTransactionAndDisconnect(kKsEndCommit));
    EXPECT_TRUE(owner->Database().Connected());
    EXPECT_TRUE(owner->Disconnect());
    EXPECT_FALSE(owner->Database().Connected());
    EXPECT_TRUE(owner->Connect()); // again after a disconnect
}

TEST_F(DbDriver, DatabaseNameAndClientLibraryFollowTheSettings)
{
    TKsDBSettings remote;
    remote.Server = "dbhost";
    remote.FilePath = "/srv/catalog.fdb";
    TKsDbDriver toServer(remote, -1, "/opt/vault/libfbclient.so.2");
    EXPECT_EQ(toServer.Database().DatabaseName, "dbhost:/srv/catalog.fdb");
    // With a server set, the library path passed in is not used; the local driver further down,
    // given the same path, does use it.
    EXPECT_EQ(toServer.Database().ClientLibrary(), kKsDefaultClientLibrary);

    TKsDBSettings local;
    local.FilePath = "/srv/catalog.fdb";
    TKsDbDriver noPath(local, -1, "");
    EXPECT_EQ(noPath.Database().DatabaseName, "/srv/catalog.fdb");
    EXPECT_EQ(noPath.Database().ClientLibrary(), kKsDefaultClientLibrary);
    TKsDbDriver withPath(local, -1, "/opt/vault/libfbclient.so.2");
    EXPECT_EQ(withPath.Database().ClientLibrary(), "/opt/vault/libfbclient.so.2");
    withPath.SetClientLibrary("");
    EXPECT_EQ(withPath.Database().ClientLibrary(), "/opt/vault/libfbclient.so.2");
}

TEST_F(DbDriver, ApplySettingsReconnectsOnlyAConnectedDriver)
{
    TKsDbDriver idle(FCatalog->Settings(), -1, TKsTempCatalog::ClientLibrary());
    // The settings are taken without opening a connection, as there was none before.
    idle.ApplySettings(FCatalog->Settings());
    EXPECT_FALSE(idle.Database().Connected());

    auto driver = FCatalog->NewDriver();
    TKsDBSettings other = FCatalog->Settings();
    other.UserName = "VAULT";
    driver->ApplySettings(other);
    EXPECT_TRUE(driver->Database().Connected());
    EXPECT_EQ(driver->Database().UserName, "VAULT");
    driver->SetSQL("SELECT CURRENT_USER AS U FROM RDB$DATABASE");
    driver->Open();
    // Asks the engine, not the driver's property, so it proves that the connection was really made
    // again under the new user.
    EXPECT_EQ(driver->GetFieldString("U"), "VAULT");
}

TEST_F(DbDriver, AnotherClientLibraryInTheSameProcessIsRefused)
{
    auto driver = FCatalog->NewDriver(); // the embedded library is loaded
    // The bare name finds the same file: accepted.
    EXPECT_NO_THROW(LoadFbClient(kKsDefaultClientLibrary));
    TKsTempFolder folder;
    const std::string copy = folder.File("libfbclient.so.2");
    // Same content under another path: a library is told apart by its file, not by what is in it.
    std::filesystem::copy_file(EmbeddedClientLibrary(), copy);
    std::string logged;
    SetDbLogProc([&logged](int, const std::string& Line) { logged = Line; });
    EXPECT_THROW(LoadFbClient(copy), EKsDatabaseError);
    // The log callback refers to the local string, so it must be removed before that string goes
    // out of scope.
    SetDbLogProc(nullptr);
    EXPECT_NE(logged.find(copy), std::string::npos) << logged;
}

TEST_F(DbDriver, RowLockWaitsEndAfterTheLockTimeOut)
{
    auto holder = FCatalog->NewDriver(1, false);
    const int64_t id = holder->GenerateID("GEN_TACCOUNTS");
    holder->SetSQL("INSERT INTO TACCOUNTS (ID, NAME, PATH, STORAGESIZE) VALUES (:ID, 'a', 'p', 0)");
    holder->SetParamInt64("ID", id);
    holder->Execute();
    // Makes the row visible to the second driver, so the two can meet on the same row.
    holder->CommitAndRestart();
    holder->SetSQL("UPDATE TACCOUNTS SET NAME='b' WHERE ID=:ID");
    holder->SetParamInt64("ID", id);
    holder->Execute(); // holds the row

    auto waiter = FCatalog->NewDriver(2, false);
    // Firebird takes the lock timeout when a transaction starts, so the running one is ended
    // before the value is set and a new one begun.
    waiter->EndTransaction(kKsEndRollback, true);
    waiter->LockTimeout = 1;
    waiter->StartTransaction();
    waiter->SetSQL("UPDATE TACCOUNTS SET NAME='c' WHERE ID=:ID");
    waiter->SetParamInt64("ID", id);
    // Both drivers run in this one thread, so the holder cannot let go of the row while the waiter
    // waits. Without the timeout this call would never return.
    EXPECT_THROW(waiter->Execute(), EKsDatabaseError);
    holder->RollbackAndRestart();
}

TEST_F(DbDriver, IsqlReadsTheCatalogWhileADriverHoldsItOpen)
{
    auto driver = FCatalog->NewDriver();
    driver->SetSQL("SELECT VERSIONID FROM DBVERSION");
    driver->Open();
    ASSERT_EQ(driver->GetFieldInteger("VERSIONID"), kKsCatalogVersion);
    // The child inherits FIREBIRD and FIREBIRD_LOCK, so it shares the engine's lock files.
    const std::string command = "echo 'SELECT VERSIONID FROM DBVERSION;' | ISC_USER=SYSDBA "
                                "timeout 60 isql-fb -q '" +
                                FCatalog->FilePath() + "' 2>&1";
    // The exit status of the pipeline is that of its last command, so it reflects isql-fb, or a
    // timeout after 60 s. Error output is merged in and shows up in the failure messages.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    // Reads to the end before pclose, so the child cannot get stuck on a full pipe.
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("VERSIONID"), std::string::npos) << output;
    EXPECT_NE(output.find(std::to_string(kKsCatalogVersion)), std::string::npos) << output;
    // The driver still works after the other process left.
    driver->SetSQL("SELECT COUNT(*) AS CNT FROM DBVERSION");
    driver->Open();
    EXPECT_EQ(driver->GetFieldInteger("CNT"), 1);
}

} // namespace

namespace {

// Counts in whatever transaction the driver is in at the moment, so inside RunInFreshSnapshot the
// same call can give another result. The value is read before the close, which drops the row but
// keeps the transaction.
int32_t CountAccountsNamed(TKsDbDriver& Driver, const std::string& Name)
{
    Driver.SetSQL("SELECT COUNT(*) AS CNT FROM TACCOUNTS WHERE NAME=:NAME");
    Driver.SetParamString("NAME", Name);
    Driver.Open();
    const int32_t count = Driver.GetFieldInteger("CNT");
    Driver.CloseStatement(kKsCloseKeep);
    return count;
}

// Leaves the row uncommitted: the caller decides whether it is committed, rolled back or undone by
// a savepoint.
void AddAccount(TKsDbDriver& Driver, const std::string& Name)
{
    const int64_t id = Driver.GenerateID("GEN_TACCOUNTS");
    Driver.SetSQL("INSERT INTO TACCOUNTS (ID, NAME, PATH, STORAGESIZE) VALUES (:ID, :NAME, 'p', 0)");
    Driver.SetParamInt64("ID", id);
    Driver.SetParamString("NAME", Name);
    Driver.Execute();
}

} // namespace

TEST_F(DbDriver, AFreshSnapshotSeesLaterCommitsAndLeavesTheOwnTransactionAsItWas)
{
    auto reader = FCatalog->NewDriver(1, false);
    EXPECT_EQ(CountAccountsNamed(*reader, "fresh-other"), 0); // its snapshot begins here
    AddAccount(*reader, "fresh-own");                         // not committed

    auto other = FCatalog->NewDriver(2, false);
    AddAccount(*other, "fresh-other");
    other->CommitAndRestart();

    // Still 0 although the other driver has committed, because the reader's snapshot is older than
    // that commit.
    EXPECT_EQ(CountAccountsNamed(*reader, "fresh-other"), 0);
    // Starting at -1 makes it visible if the work is never run.
    int32_t otherSeen = -1;
    int32_t ownSeen = -1;
    // The work uses the same driver but in another transaction. It therefore sees the row
    // committed by the other driver and not the reader's own pending row: 1 and 0, where the own
    // transaction gives 0 and 1.
    reader->RunInFreshSnapshot([&] {
        otherSeen = CountAccountsNamed(*reader, "fresh-other");
        ownSeen = CountAccountsNamed(*reader, "fresh-own");
    });
    EXPECT_EQ(otherSeen, 1);
    EXPECT_EQ(ownSeen, 0);
    // Back in its own transaction: its snapshot and its uncommitted row as they were.
    EXPECT_TRUE(reader->InTransaction());
    EXPECT_EQ(CountAccountsNamed(*reader, "fresh-other"), 0);
    EXPECT_EQ(CountAccountsNamed(*reader, "fresh-own"), 1);

    // An error in the work passes, and the own transaction is back all the same.
    EXPECT_THROW(reader->RunInFreshSnapshot([&] {
        reader->SetSQL("SELECT NOSUCHCOLUMN FROM TACCOUNTS");
        reader->Open();
    }),
                 EKsDatabaseError);
    EXPECT_EQ(CountAccountsNamed(*reader, "fresh-own"), 1);
    reader->EndTransaction(kKsEndRollback, true);
}

TEST_F(DbDriver, ASavepointUndoesWhatCameAfterItAndNothingElse)
{
    auto driver = FCatalog->NewDriver(3, false);
    AddAccount(*driver, "sp-before");
    {
        TKsDbSavepoint outer(*driver);
        AddAccount(*driver, "sp-undone");
        {
            TKsDbSavepoint inner(*driver);
            AddAccount(*driver, "sp-inner");
            // Releasing keeps the inner row only as part of the outer savepoint, so the outer
            // rollback removes "sp-inner" together with "sp-undone".
            inner.Release();
        }
        // A cursor left open inside, as a lookup leaves it.
        driver->SetSQL("SELECT ID FROM TACCOUNTS");
        driver->Open();
        outer.Rollback();
    }
    {
        TKsDbSavepoint kept(*driver);
        AddAccount(*driver, "sp-kept");
        kept.Release();
    }
    // The savepoint is neither released nor rolled back by hand. Its destructor undoes the work as
    // the exception leaves the block, hence 0 for "sp-thrown".
    EXPECT_THROW(
        {
            TKsDbSavepoint left(*driver);
            AddAccount(*driver, "sp-thrown");
            throw EKsDatabaseError("the work failed");
        },
        EKsDatabaseError);
    // Another thread's statements on the driver wait for the savepoint's end: the rollback
    // cannot undo them.
    {
        TKsDbSavepoint undone(*driver);
        std::thread other([&] {
            TKsDbOperationGuard lock(*driver);
            AddAccount(*driver, "sp-other-thread");
        });
        // The thread that holds the savepoint can go on using the driver while the other one
        // waits.
        AddAccount(*driver, "sp-undone-too");
        undone.Rollback();
        // Joining inside the block works only because Rollback already lets the other thread in.
        // If the driver were held until the destructor, this would wait forever.
        other.join();
    }
    driver->CommitAndRestart();

    // Reads over a second connection, so only what the commit really stored is counted.
    auto reader = FCatalog->NewDriver(4, false);
    const std::vector<std::pair<std::string, int32_t>> expected = {
        {"sp-before", 1}, {"sp-undone", 0},       {"sp-inner", 0},      {"sp-kept", 1},
        {"sp-thrown", 0}, {"sp-other-thread", 1}, {"sp-undone-too", 0},
    };
    for (const auto& [name, count] : expected) {
        EXPECT_EQ(CountAccountsNamed(*reader, name), count) << name;
    }
    reader->EndTransaction(kKsEndRollback, true);
}
