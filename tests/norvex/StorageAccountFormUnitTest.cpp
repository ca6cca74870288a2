#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <cstring>

#include "StorageAccountFormUnit.h"
#include "ksDialogs.h"
#include "ksExceptions.h"
#include "ksLinkLabel.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksText.h"
#include "ksTextEdit.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Sizes are in bytes and 64-bit: the tables go up to 2000 * kGiB, about 2.1e12, which a 32-bit
// product could not hold.
constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMiB = 1048576;

// Flag value 1 writes sm=df and flag value 2 writes sm=a. With both set (3) only sm=a is written,
// so 2 wins over 1. With 0 there is no sm key at all, while the empty s key is written in each
// case.
TEST(DriveAccessStringTest, FlagsChooseTheStorageMode)
{
    struct TCase {
        int32_t Flags;
        const char* Expected;
    };
    const TCase cases[] = {
        {0, "vsa://p=win-native;fm=bydrivepath;fv=/;sp=data/backups;s=;"},
        {1, "vsa://p=win-native;fm=bydrivepath;fv=/;sp=data/backups;s=;sm=df;"},
        {2, "vsa://p=win-native;fm=bydrivepath;fv=/;sp=data/backups;s=;sm=a;"},
        {3, "vsa://p=win-native;fm=bydrivepath;fv=/;sp=data/backups;s=;sm=a;"},
    };
    for (const TCase& c : cases) {
        std::string result;
        BuildDriveAccessString("/", "data/backups", "", result, c.Flags);
        EXPECT_EQ(result, c.Expected) << c.Flags;
    }
}

// A folder holding ";" could not be read back from the string: refused, nothing built.
TEST(DriveAccessStringTest, SemicolonInAFolderIsRefused)
{
    // Starts with a known text, so that a string half built before the throw would show in the
    // last check.
    std::string result = "before";
    EXPECT_THROW(BuildDriveAccessString("/", "data;x", "", result, 1), EKsLocalException);
    EXPECT_EQ(result, "before");
}

TEST(DriveAccessStringTest, SetValueReplacesInPlaceOrAppends)
{
    struct TCase {
        const char* Text;
        const char* Key;
        const char* Value;
        const char* Expected;
    };
    const TCase cases[] = {
        {"vsa://p=x;sm=df;sp=a;", "SM", "a", "vsa://p=x;sm=a;sp=a;"},
        {"vsa://p=x;sp=a;", "sm", "df", "vsa://p=x;sp=a;sm=df;"},
        {"vsa:// p=x;;sp=a=b;", "s", "", "vsa://p=x;sp=a=b;s=;"},
        {"D:\\plain", "sm", "df", "vsa://sm=df;"},
    };
    for (const TCase& c : cases) {
        std::string result;
        SetAccessStringValue(c.Text, c.Key, c.Value, result);
        EXPECT_EQ(result, c.Expected) << c.Text;
    }
    // An entry with an empty value still counts: b keeps its place after a.
    const TKsAccessStringsKeyArray keys =
        AccessStringKeysFromArray({MakeAccessStringKey("a", "1"), MakeAccessStringKey("b", "")});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].Key, "b");
}

// A folder is absolute when it begins with "/". Slashes at both ends are taken off the sub-path
// and those inside are kept, so //data//x// gives data//x. A relative or empty folder returns
// false with both outputs empty.
TEST(DriveAccessStringTest, SplitDrivePath)
{
    struct TCase {
        const char* Folder;
        bool Absolute;
        const char* VolumeRoot;
        const char* SubPath;
    };
    const TCase cases[] = {
        {"/", true, "/", ""},
        {"/data/backups/", true, "/", "data/backups"},
        {"/data/backups", true, "/", "data/backups"},
        {"//data//x//", true, "/", "data//x"},
        {"data/backups", false, "", ""},
        {"", false, "", ""},
    };
    for (const TCase& c : cases) {
        // Both outputs start as x, so a case that expects an empty string proves that the function
        // cleared it and did not just leave it alone.
        std::string root = "x";
        std::string sub = "x";
        EXPECT_EQ(SplitDrivePath(c.Folder, root, sub), c.Absolute) << c.Folder;
        EXPECT_EQ(root, c.VolumeRoot) << c.Folder;
        EXPECT_EQ(sub, c.SubPath) << c.Folder;
    }
}

// A folder too long for the record is counted as the server counts it, in bytes, and said in
// bytes: a UTF-8 folder of 459 characters, nine of them accented, is 468 bytes.
TEST(DriveAccessStringTest, ALongFolderIsCountedInBytes)
{
    std::string folder = "/srv/";
    // Each pass adds 8 bytes, so the folder holds 5 + 9 * 8 = 77 bytes before x fills it up to
    // exactly 468.
    for (int i = 0; i < 9; ++i) {
        folder += "\xC3\xA9t\xC3\xA9-" + std::to_string(i) + "/";
    }
    while (folder.size() < 468) {
        folder += "x";
    }
    std::string volumeRoot;
    std::string subPath;
    ASSERT_TRUE(SplitDrivePath(folder, volumeRoot, subPath));
    std::string location;
    BuildDriveAccessString(volumeRoot, subPath, "", location, kDriveAccessDiskFree);
    ASSERT_GT(location.size(), 511u);
    // The text around the folder has a fixed length, so whatever the location has beyond 511 bytes
    // is what the folder must lose: a location of 519 bytes would leave 468 - 8 = 460. The
    // assertion above keeps this unsigned subtraction from wrapping.
    const size_t longest = folder.size() - (location.size() - 511);
    EXPECT_EQ(StorageLocationLengthProblem(folder, location),
              Format("Ce dossier est trop long pour un compte de stockage : 468 octets, au plus %d ; un caract\xE8re "
                     "accentu\xE9 en compte deux.",
                     longest));
}

// Percent is the used share, rounded to a whole number: 5 GiB free of 40 is 87.5 % used and gives
// 88. The warning is on at exactly 10 % free (4 of 40) and off at 12.5 % (5 of 40). With -1 free
// the used size is one byte more than the total, and the figure still reads 100.
TEST(StorageOccupationTest, Rules)
{
    struct TCase {
        int64_t Total;
        int64_t Free;
        bool Available;
        int Percent;
        bool FewSpace;
    };
    const TCase cases[] = {
        {0, 0, false, 0, false},
        {0, 5 * kGiB, false, 0, false},             // no total: nothing to divide by
        {2000 * kGiB, 900 * kMiB, true, 100, true}, // below 1 GiB free
        {40 * kGiB, 5 * kGiB, true, 88, false},     // 12.5 % free
        {40 * kGiB, 4 * kGiB, true, 90, true},      // exactly 10 % free
        {200 * kGiB, 100 * kGiB, true, 50, false},
        {8 * kGiB, -1, true, 100, true},          // a negative free space warns
        {400 * kGiB, 398 * kGiB, true, 0, false}, // 0.5 % used: ties go to even
        {400 * kGiB, 394 * kGiB, true, 2, false}, // 1.5 % used: ties go to even
    };
    for (const TCase& c : cases) {
        const TKsStorageOccupation occupation = StorageOccupation(c.Total, c.Free);
        EXPECT_EQ(occupation.Available, c.Available) << c.Total << " " << c.Free;
        EXPECT_EQ(occupation.Percent, c.Percent) << c.Total << " " << c.Free;
        EXPECT_EQ(occupation.FewSpace, c.FewSpace) << c.Total << " " << c.Free;
    }
}

// gtest builds a new fixture for each test, so the recorder starts empty and the indexes into
// Calls() count from the start of the test.
class StorageAccountFormTest : public TKsQtTest {
protected:
    StorageAccountFormTest() : Scope(Dialogs) {}

    // Must stay declared before Scope: members are built in declaration order and destroyed in
    // reverse, and Scope is built on this recorder.
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Closed = ClosedPortSettings();
};

// A null account record opens the form for a new account, whose id reads -1. The occupation and
// advanced pages stay hidden.
TEST_F(StorageAccountFormTest, NewAccountShowsTheGeneralPageOnly)
{
    TStorageAccountForm form(Closed, nullptr, 7);
    form.show();
    EXPECT_EQ(form.pcStorage->currentWidget(), form.tsGeneral);
    EXPECT_FALSE(form.pcStorage->isTabVisible(form.pcStorage->indexOf(form.tsStorageOccupation)));
    EXPECT_FALSE(form.pcStorage->isTabVisible(form.pcStorage->indexOf(form.tsAdvanced)));
    EXPECT_EQ(+form.Account().AccountID, -1);
    // The path cannot be typed into its field, which is why the tests below give the folder
    // through the Browse and manual entry buttons.
    EXPECT_TRUE(form.lbeStorageAccountPath->isReadOnly());
    EXPECT_EQ(form.lbeStorageAccountName->maxLength(), 32);
}

// Browse, then a manual entry prefilled with the folder browsed to.
TEST_F(StorageAccountFormTest, ChosenFolderBecomesTheLocation)
{
    TStorageAccountForm form(Closed, nullptr, 7);
    form.show();
    Dialogs.AnswerValue("/srv/store/");
    QTest::mouseClick(form.btnBrowse, Qt::LeftButton);
    // The location holds the sub-path without its outer slashes, while the path field shows the
    // folder just as it was given.
    EXPECT_EQ(form.Location(), "vsa://p=win-native;fm=bydrivepath;fv=/;sp=srv/store;s=;sm=df;");
    EXPECT_EQ(form.lbeStorageAccountPath->Text(), "/srv/store/");

    Dialogs.AnswerValue("/");
    QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Request, TKsDialogRequest::InputBox);
    // Value is what the input box was opened with, here the folder from the first click; the new
    // answer "/" shows in the location below, as an empty sp.
    EXPECT_EQ(Dialogs.Calls()[1].Value, "/srv/store/");
    EXPECT_EQ(Dialogs.Calls()[1].Text, "Entrez le chemin \xE0 un r\xE9pertoire existant :");
    EXPECT_EQ(form.Location(), "vsa://p=win-native;fm=bydrivepath;fv=/;sp=;s=;sm=df;");

    // A cancelled choice changes nothing.
    Dialogs.Answer({TKsMessageAnswer::Cancel, false, "/other"});
    // The queued cancel still carries /other, so the test shows that the cancel decides and not an
    // empty value.
    QTest::mouseClick(form.btnBrowse, Qt::LeftButton);
    EXPECT_EQ(form.Location(), "vsa://p=win-native;fm=bydrivepath;fv=/;sp=;s=;sm=df;");
}

// An empty location, a relative folder, a folder with ";": the error, the dialog open, the
// name kept.
TEST_F(StorageAccountFormTest, BadLocationsAreRefused)
{
    struct TCase {
        const char* Folder; // nullptr: none chosen
        const char* Error;
    };
    const TCase cases[] = {
        {nullptr, "Vous devez entrer un chemin d 'acc\xE8s."},
        {"relative/folder", "Vous devez entrer un chemin d 'acc\xE8s."},
        {"/data;x", "Access string value of key \"sp\" may not contain \";\"."},
    };
    for (const TCase& c : cases) {
        // Each case has its own recorder, so an error shown in one case cannot satisfy the search
        // made in the next.
        TKsRecordingDialogs dialogs;
        TKsDialogsScope scope(dialogs);
        TStorageAccountForm form(Closed, nullptr, 7);
        form.show();
        TypeText(*form.lbeStorageAccountName, QStringLiteral("Principal"));
        if (c.Folder != nullptr) {
            dialogs.AnswerValue(c.Folder);
            QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
        }
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(form.isVisible()) << c.Error;
        EXPECT_FALSE(form.Saved());
        EXPECT_EQ(form.lbeStorageAccountName->Text(), "Principal");
        bool shown = false;
        // The error has no fixed index: with no folder chosen nothing comes before it, while the
        // other cases record the input box first.
        for (const TKsDialogCall& call : dialogs.Calls()) {
            shown = shown || (call.Kind == TKsMessageKind::Error && call.Text == c.Error);
        }
        EXPECT_TRUE(shown) << c.Error;
    }
}

// A save that fails (here: nothing listening) keeps the dialog open and says why.
TEST_F(StorageAccountFormTest, FailedSaveKeepsTheDialogOpenAndSaysWhy)
{
    TStorageAccountForm form(Closed, nullptr, 7);
    form.show();
    form.lbeStorageAccountName->SetText("Principal");
    Dialogs.AnswerValue("/srv");
    QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.Saved());
    // The first call is the input box for the folder, the second the error. Both the name and the
    // folder are valid here, so what fails is the connection.
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Error);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[1].Text)) << Dialogs.Calls()[1].Text;
}

TEST_F(StorageAccountFormTest, EditShowsTheAccountAndItsOccupation)
{
    // The braces zero the whole record, so each field not set below is 0 or an empty string.
    TKsStorageAccountStruct account{};
    account.AccountID = 12;
    std::strcpy(account.Name, "Principal");
    std::strcpy(account.Path, "vsa://p=win-native;fm=bydrivepath;fv=/;sp=srv;s=;sm=df;");
    std::strcpy(account.DisplayLocation, "/srv/");
    account.TotalSize = 40 * kGiB;
    account.FreeSpace = 4 * kGiB;
    {
        TStorageAccountForm form(Closed, &account, 7);
        form.show();
        EXPECT_TRUE(form.pcStorage->isTabVisible(form.pcStorage->indexOf(form.tsAdvanced)));
        EXPECT_EQ(form.lbeStorageAccountName->Text(), "Principal");
        EXPECT_EQ(form.lbeStorageAccountPath->Text(), "/srv/");
        EXPECT_EQ(form.mmVSAPath->toPlainText().toStdString(), account.Path);
        EXPECT_EQ(form.lblObjectID->text(), QStringLiteral("L'objet porte l'idenfiant #12."));
        EXPECT_EQ(form.Location(), account.Path);
        // The occupation page is not the current tab, so isVisible() would be false for its
        // children. isVisibleTo() tells whether they would show once the page itself does.
        EXPECT_TRUE(form.pnStorageOccupationAvailable->isVisibleTo(form.tsStorageOccupation));
        EXPECT_FALSE(form.pnStorageOccupationNotAvailable->isVisibleTo(form.tsStorageOccupation));
        // 36 of 40 GiB are used, hence 90, and the 10 % left is just enough to bring up the
        // warning.
        EXPECT_EQ(form.pbOccupation->value(), 90);
        EXPECT_TRUE(form.lblWarnFewDiskSpace->isVisibleTo(form.tsStorageOccupation));
        EXPECT_EQ(form.lblTotalSize->text(), QStringLiteral("Taille totale du volume : 40 Go"));
        // The bar says what its figure is a share of.
        EXPECT_EQ(form.pbOccupation->text(), QString::fromUtf8("90 % du volume utilis\xC3\xA9s"));
    }
    // Without a total there is no share to compute, so the other panel takes the place of the bar.
    account.TotalSize = 0;
    TStorageAccountForm form(Closed, &account, 7);
    form.show();
    EXPECT_FALSE(form.pnStorageOccupationAvailable->isVisibleTo(form.tsStorageOccupation));
    EXPECT_TRUE(form.pnStorageOccupationNotAvailable->isVisibleTo(form.tsStorageOccupation));
}

TEST_F(StorageAccountFormTest, EscapeCancels)
{
    // The answer is set up first because ExecuteNew returns only once its dialog has closed.
    AnswerNextModal([](QWidget& Window) { QTest::keyClick(&Window, Qt::Key_Escape); });
    EXPECT_FALSE(TStorageAccountForm::ExecuteNew(Closed, 7));
}

} // namespace
