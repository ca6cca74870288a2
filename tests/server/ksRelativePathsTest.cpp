// The relative paths the server stores: a name that could lead a restore out of its root, or
// that names no file, is refused with 576 before anything is stored, over TCP; and the rule
// itself, case by case.

#include <gtest/gtest.h>

#include <string>

#include "ksAdminContentFixture.h"
#include "ksBackupStack.h"
#include "ksRelativePaths.h"
#include "ksServerFixture.h"

namespace {

struct TPathCase {
    std::string Path;
    bool Storable;
};

const TPathCase kPathCases[] = {
    {"notes.txt", true},
    {"docs/2024/report.odt", true},
    {"docs\\2024\\report.odt", true},
    {"c:notes.txt", true}, // a Linux name with a colon
    {"..notes", true},
    {"", false},
    {"/etc/passwd", false},
    {"\\Windows\\win.ini", false},
    {"C:\\Windows\\win.ini", false},
    {"c:/etc/passwd", false},
    {"..", false},
    {"../outside.txt", false},
    {"docs/../../outside.txt", false},
    {"docs\\..\\..\\outside.txt", false},
    {"./notes.txt", false},
    {"docs/./notes.txt", false},
    {"docs//notes.txt", false},
    {"docs/", false},
    {std::string("notes\0.txt", 10), false},
    {"notes\r.txt", false},
    {"notes\n.txt", false},
};

class RelativePathsOverTcp : public TKsAdminContentTest {};

} // namespace

TEST(RelativePaths, OnlyNamesBelowTheRootAreStorable)
{
    for (const TPathCase& c : kPathCases) {
        EXPECT_EQ(IsStorableRelativePath(c.Path), c.Storable) << "\"" << c.Path << "\"";
    }
}

TEST_F(RelativePathsOverTcp, PutFileRefusesWhatCouldLeaveTheRootAndStoresNothing)
{
    TKsTestLogin alice = Login("alice");
    int64_t root = -1;
    const int64_t backup = BackupWithFiles(alice, "Paths", 1, &root);
    const size_t storedBefore = StoredFiles(backup).size();
    const int filesBefore = Db().CountFilesOfBackup(backup);

    TKsUploadClient client(*alice, alice.Session);
    client.StartTransaction(backup);
    client.SetCurrentRoot(root);
    int refused = 0;
    for (const TPathCase& c : kPathCases) {
        // CR and LF travel as blanks (they would end a line): the rule alone sees them.
        if (c.Storable || c.Path.find_first_of("\r\n") != std::string::npos) {
            continue;
        }
        SCOPED_TRACE("\"" + c.Path + "\"");
        try {
            client.PutFile(c.Path, {{'x'}});
            ADD_FAILURE() << "stored";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 576) << E.what();
            EXPECT_NE(std::string(E.what()).find("Invalid value for object received, aborted."), std::string::npos)
                << E.what();
            ++refused;
        }
    }
    // The transaction goes on: a good name is stored, and the commit holds only it.
    EXPECT_TRUE(client.PutFile("docs/kept.txt", {{'k'}}));
    client.Commit();
    EXPECT_GT(refused, 10);
    EXPECT_EQ(Db().CountFilesOfBackup(backup), filesBefore + 1);
    EXPECT_EQ(StoredFiles(backup).size(), storedBefore + 1);
}
