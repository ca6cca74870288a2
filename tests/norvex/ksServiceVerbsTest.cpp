/*
 * Checks the console's actions on the server's service, and the reset that moves the server's
 * configuration and catalog folders to the trash. The fixture replaces the dialogs and the service
 * manager with recording fakes, and the server's folders with a temporary home, so a test scripts
 * a state or an answer, runs the action, then reads the boxes and files it left. The reset tests
 * use real files and a real process lock. They follow its order: a check that nothing runs, the
 * question, a second check, and then the move.
 */
#include "ksServiceVerbs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <cstdlib>
#include <functional>
#include <optional>

#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksFakeServiceControl.h"
#include "ksProcessLock.h"
#include "ksQtTestSupport.h"
#include "ksScopedEnvironment.h"
#include "ksServerPaths.h"
#include "ksTempHome.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// The process's current folder is Folder while the object lives.
class TCurrentFolderScope {
public:
    // The old folder is read in the initialiser, before the body changes it. The other way round,
    // the destructor would put back the new folder.
    explicit TCurrentFolderScope(const std::string& Folder) : FPrevious(QDir::currentPath())
    {
        EXPECT_TRUE(QDir::setCurrent(QString::fromStdString(Folder)));
    }
    ~TCurrentFolderScope() { QDir::setCurrent(FPrevious); }
    // Not copyable, since every copy would set the folder back when it is destroyed, perhaps while
    // another scope still needs it.
    TCurrentFolderScope(const TCurrentFolderScope&) = delete;
    TCurrentFolderScope& operator=(const TCurrentFolderScope&) = delete;

private:
    QString FPrevious;
};

// The recording dialogs, but that a question (a Yes/No box) first runs OnQuestion: what
// happens while the administrator reads it.
class TQuestionHookDialogs final : public TKsDialogs {
public:
    // Keeps only a reference, so the recorder must outlive this object.
    explicit TQuestionHookDialogs(TKsRecordingDialogs& Recorder) : FRecorder(Recorder) {}

    // May be replaced between calls, which lets one installed object serve several cases. While it
    // is empty, a question goes straight to the recorder.
    std::function<void()> OnQuestion;

    TKsMessageAnswer MessageBox(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons,
                                const std::string& Caption, const std::string& Text) override
    {
        // The hook runs before the recorder is asked for its answer, so whatever it starts is
        // already in place when the caller gets Yes or No back. Boxes with other buttons do not
        // trigger it, which keeps the error box that follows from starting things again.
        if (Buttons == TKsMessageButtons::YesNo && OnQuestion) {
            OnQuestion();
        }
        return FRecorder.MessageBox(Parent, Kind, Buttons, Caption, Text);
    }
    // This and the overrides below pass straight on to the recorder, so its list of calls stays
    // complete whichever of the two objects is installed.
    bool InputBox(QWidget* Parent, const std::string& Caption, const std::string& Prompt, bool Masked,
                  std::string& Value) override
    {
        return FRecorder.InputBox(Parent, Caption, Prompt, Masked, Value);
    }
    bool OpenFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override
    {
        return FRecorder.OpenFile(Parent, Caption, Filter, Path);
    }
    bool SaveFile(QWidget* Parent, const std::string& Caption, const std::string& Filter, std::string& Path) override
    {
        return FRecorder.SaveFile(Parent, Caption, Filter, Path);
    }
    bool SelectFolder(QWidget* Parent, const std::string& Caption, std::string& Folder) override
    {
        return FRecorder.SelectFolder(Parent, Caption, Folder);
    }
    bool OpenLocalFolder(const std::string& Folder) override { return FRecorder.OpenLocalFolder(Folder); }
    bool OpenWebAddress(const std::string& Address) override { return FRecorder.OpenWebAddress(Address); }
    void SetClipboardText(const std::string& Text) override { FRecorder.SetClipboardText(Text); }
    std::string ClipboardText() override { return FRecorder.ClipboardText(); }

private:
    TKsRecordingDialogs& FRecorder;
};

// The two scopes are declared after the fakes they install: they are built once the fakes exist
// and destroyed before them, so no installed fake is ever a dead object.
class ServiceVerbsTest : public TKsQtTest {
protected:
    ServiceVerbsTest() : FDialogsScope(Dialogs), FServiceScope(Service)
    {
        // This setting belongs to the process and not to the fixture, so the destructor resets it;
        // otherwise the next test would inherit a folder that has been deleted.
        SetServerProgramFolder(IncludeTrailingPathDelimiter(Home.Path()));
    }
    ~ServiceVerbsTest() override { SetServerProgramFolder(""); }

    // Separate from the constructor because some tests need the program to be missing. The actions
    // look for a file of this name in the server's program folder.
    void MakeServerProgram() { WriteTextFile(Home.File(kServerProgramFileName), "#!/bin/sh\n"); }

    TKsTempHome Home;
    TKsRecordingDialogs Dialogs;
    TKsFakeServiceControl Service;

private:
    TKsDialogsScope FDialogsScope;
    TKsServiceControlScope FServiceScope;
};

TEST_F(ServiceVerbsTest, RegisterAndUnregisterNeedTheServerProgram)
{
    // The folder is named: no build is looked at.
    const TKsScopedEnvironment named("VAULT_BIN_DIR", Home.Path());
    // The home holds no program yet. Registering must then fail with a box, while unregistering
    // returns true and says nothing, as there is nothing to undo.
    EXPECT_EQ(RegisteredServerProgram(), "");
    EXPECT_FALSE(RegisterServerService());
    ASSERT_EQ(Dialogs.Calls().size(), 1u) << "a register without the program says so";
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[0].Text, "Impossible d'installer le service \"KestrumServer\" : le programme du "
                                       "serveur \"vaultd\" est introuvable dans \"" +
                                           Home.Path() + "/\". Indiquez le dossier qui le contient par la "
                                                         "variable d'environnement VAULT_BIN_DIR.");
    EXPECT_TRUE(UnregisterServerService());
    EXPECT_TRUE(Service.Calls().empty()) << "nothing done without the program";
    EXPECT_EQ(Dialogs.Calls().size(), 1u) << "and nothing said by the unregister";

    MakeServerProgram();
    EXPECT_EQ(RegisteredServerProgram(), Home.File("vaultd"));
    EXPECT_TRUE(RegisterServerService());
    ASSERT_EQ(Service.Calls().size(), 2u);
    // Two calls reach the manager, and the second is the registration itself, with the service's
    // name and the full path of the program.
    EXPECT_EQ(Service.Calls()[1], "Register KestrumServer " + Home.File("vaultd"));
    EXPECT_TRUE(UnregisterServerService());
    EXPECT_TRUE(Service.Services.empty());
}

TEST_F(ServiceVerbsTest, EachFailureShowsItsBoxWithTheLayersText)
{
    MakeServerProgram();
    // Each case sets the service list again before it runs, because the actions differ in whether
    // they need the service to exist.
    Service.Services[kServerServiceName] = kServiceAutoStart;
    struct Case {
        // The actions are plain functions without parameters, so a function pointer is enough to
        // run them from one table.
        bool (*Verb)();
        // Whether the service is known to the manager beforehand. It is false only for the
        // registration, whose case starts from an empty list.
        bool Registered;
        // Null stands for the application's title, which is known only at run time and is filled
        // in at the comparison.
        const char* Caption;
        const char* Text;
    };
    const std::string title = GetApplicationTitle();
    const Case cases[] = {
        {UnregisterServerService, true, nullptr, "Impossible de d\xE9sinstaller le service \"vaultd\" : boom."},
        {EnableServerService, true, "Erreur d'activation du service",
         "Impossible d'activer le service KestrumServer: boom."},
        {DisableServerService, true, "Erreur de d\xE9sactivation du service",
         "Impossible de d\xE9sactiver le service KestrumServer: boom."},
        {StopServerService, true, "Erreur d'arr\xEAt du service",
         "Impossible d'arr\xEAter le service \"KestrumServer\" : boom."},
        {StartServerService, true, "Erreur de d\xE9marrage du service",
         "Impossible de d\xE9marrer le service \"KestrumServer\" : boom."},
        {RegisterServerService, false, nullptr, "Impossible d'installer le service \"vaultd\" : boom."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Text);
        if (test.Registered) {
            Service.Services[kServerServiceName] = kServiceAutoStart;
        } else {
            Service.Services.clear();
        }
        // The recorder is not emptied between cases, so each one counts from here and must add
        // exactly one box.
        const size_t before = Dialogs.Calls().size();
        Service.FailNext("boom"); // the verb's first question to the manager
        EXPECT_FALSE(test.Verb());
        ASSERT_EQ(Dialogs.Calls().size(), before + 1);
        const TKsDialogCall& box = Dialogs.Calls().back();
        EXPECT_EQ(box.Kind, TKsMessageKind::Error);
        EXPECT_EQ(box.Caption, test.Caption != nullptr ? std::string(test.Caption) : title);
        EXPECT_EQ(box.Text, test.Text);
    }
}

TEST_F(ServiceVerbsTest, AGracefulStartSaysItSucceededUnlessQuiet)
{
    Service.Services[kServerServiceName] = kServiceAutoStart;
    // The scripted state is already "running", so the start finds what it is waiting for.
    Service.Script({{kServiceRunning, 0, 0, {}}});
    EXPECT_TRUE(StartServerGracefully(true));
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Information);
    EXPECT_EQ(Dialogs.Calls()[0].Caption, "Succ\xE8s du d\xE9marrage du service");
    EXPECT_EQ(Dialogs.Calls()[0].Text, "Le service a \xE9t\xE9 d\xE9marr\xE9 avec succ\xE8s.");
    // The argument silences only the success box: the count stays at 1 here, and the failure that
    // follows still brings it to 2.
    EXPECT_TRUE(StartServerGracefully(false));
    EXPECT_EQ(Dialogs.Calls().size(), 1u) << "quiet";
    Service.FailNext("boom");
    EXPECT_FALSE(StartServerGracefully(false));
    ASSERT_EQ(Dialogs.Calls().size(), 2u) << "a failure is shown even when quiet";
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Error);
}

TEST_F(ServiceVerbsTest, ResetAnsweredNoMovesNothingAndYesTrashesBothFolders)
{
    const std::string etc = QueryServerEtcDir();
    const std::string db = QueryServerDatabaseDir();
    WriteTextFile(etc + "/vaultd.ini", "[SystemSettings]\r\n");
    WriteTextFile(db + "/catalog.fdb", "catalog");
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    // Answering No is a choice and not a failure, so the reset returns true although nothing
    // moved.
    EXPECT_TRUE(ResetServerConfig());
    EXPECT_EQ(ReadTextFile(etc + "/vaultd.ini"), "[SystemSettings]\r\n");
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Information);
    EXPECT_EQ(Dialogs.Calls()[0].Buttons, TKsMessageButtons::YesNo);
    // The question names what moves: the configuration and the catalog, by their folders.
    const std::string question = Dialogs.Calls()[0].Text;
    // rfind with position 0 can only match at the very start, so a result of 0 means that the text
    // begins with this sentence.
    EXPECT_EQ(question.rfind("Voulez-vous supprimer les fichiers de configuration locaux ?\r\n", 0), 0u);
    EXPECT_NE(question.find("La configuration du serveur (\"" + Home.Path() + "/etc\")"), std::string::npos)
        << question;
    EXPECT_NE(question.find("son catalogue des sauvegardes (\"" + Home.Path() + "/db\")"), std::string::npos)
        << question;

    // The recorder still holds the question answered No. This run adds its own question and the
    // closing message, which makes three calls, with the message at index 2.
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    EXPECT_TRUE(ResetServerConfig());
    // The trash has two parts: "files" holds the moved folders under their own names, and "info"
    // holds one .trashinfo file for each, whose Path entry records where the folder came from.
    const std::string trash = Desktop.Path() + "/data/Trash";
    // No error box; the last one says where each folder went and how to put it back.
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[2].Kind, TKsMessageKind::Information);
    const std::string done = Dialogs.Calls()[2].Text;
    EXPECT_NE(done.find("\"" + Home.Path() + "/etc\" est maintenant \"" + trash + "/files/etc\"."), std::string::npos)
        << done;
    EXPECT_NE(done.find("\"" + Home.Path() + "/db\" est maintenant \"" + trash + "/files/db\"."), std::string::npos)
        << done;
    EXPECT_NE(done.find("Pour la remettre en place, le serveur arr\xEAt\xE9"), std::string::npos) << done;
    EXPECT_EQ(ReadTextFile(trash + "/files/etc/vaultd.ini"), "[SystemSettings]\r\n");
    EXPECT_EQ(ReadTextFile(trash + "/files/db/catalog.fdb"), "catalog");
    EXPECT_NE(ReadTextFile(trash + "/info/etc.trashinfo").find("Path="), std::string::npos);
    EXPECT_NE(ReadTextFile(trash + "/info/db.trashinfo").find("Path="), std::string::npos);
    // access returning non-zero shows that the original is gone: the folders were moved, not
    // copied.
    EXPECT_NE(::access(etc.c_str(), F_OK), 0);
    EXPECT_NE(::access(db.c_str(), F_OK), 0);
}

// A home without ~/.local/share, as root's on a server usually is: the trash is made there
// (XDG's rule when XDG_DATA_HOME is unset), never in the console's current folder.
TEST_F(ServiceVerbsTest, ResetMakesTheTrashOfAHomeWithoutLocalShare)
{
    const std::string etc = QueryServerEtcDir();
    const std::string db = QueryServerDatabaseDir();
    WriteTextFile(etc + "/vaultd.ini", "[SystemSettings]\r\n");
    WriteTextFile(db + "/catalog.fdb", "catalog");
    // Both folders are declared before the scopes that use them. Locals are destroyed in reverse
    // order, so the current folder and HOME are put back before the temporary folders are removed.
    TKsTempFolder home;
    TKsTempFolder current;
    // nullopt removes the variable for the life of the scope, which leaves HOME to decide where
    // the trash goes.
    const TKsScopedEnvironment data("XDG_DATA_HOME", std::nullopt);
    const TKsScopedEnvironment homeVariable("HOME", home.Path());
    const TCurrentFolderScope folder(current.Path());
    EXPECT_EQ(HomeTrashFolder(), home.Path() + "/.local/share/Trash");

    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    EXPECT_TRUE(ResetServerConfig());
    ASSERT_EQ(Dialogs.Calls().size(), 2u) << "no error box";
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Information);
    const std::string trash = home.Path() + "/.local/share/Trash";
    EXPECT_EQ(ReadTextFile(trash + "/files/etc/vaultd.ini"), "[SystemSettings]\r\n");
    EXPECT_EQ(ReadTextFile(trash + "/files/db/catalog.fdb"), "catalog");
    EXPECT_NE(ReadTextFile(trash + "/info/etc.trashinfo").find("Path="), std::string::npos);
    EXPECT_NE(ReadTextFile(trash + "/info/db.trashinfo").find("Path="), std::string::npos);
    // A trash path left relative would be created here, so this folder being empty shows that the
    // path was built from HOME.
    EXPECT_TRUE(QDir(QString::fromStdString(current.Path())).isEmpty()) << "nothing in the current folder";
}

// A trash that cannot be made refuses: each folder stays where it is, with its error box.
TEST_F(ServiceVerbsTest, ResetRefusesWhenTheTrashCannotBeMade)
{
    const std::string etc = QueryServerEtcDir();
    const std::string db = QueryServerDatabaseDir();
    WriteTextFile(etc + "/vaultd.ini", "[SystemSettings]\r\n");
    WriteTextFile(db + "/catalog.fdb", "catalog");
    // A plain file where the trash should be.
    WriteTextFile(Desktop.Path() + "/data/Trash", "not a folder");
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    EXPECT_FALSE(ResetServerConfig());
    // One question and then one error box per folder: a failure on the first folder does not stop
    // the attempt on the second. The loop starts at 1 to skip the question.
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(Dialogs.Calls()[i].Kind, TKsMessageKind::Error);
        EXPECT_EQ(Dialogs.Calls()[i].Text.rfind("Impossible de supprimer \"", 0), 0u);
        // The letter e is written \x65 because a hexadecimal escape takes every hexadecimal digit
        // that follows it: "\xE9er" would be read as the single escape \xE9E, too large for a
        // char.
        EXPECT_NE(Dialogs.Calls()[i].Text.find("impossible de cr\xE9\x65r la corbeille"), std::string::npos);
    }
    EXPECT_EQ(ReadTextFile(etc + "/vaultd.ini"), "[SystemSettings]\r\n");
    EXPECT_EQ(ReadTextFile(db + "/catalog.fdb"), "catalog");
}

} // namespace

// A server that runs is never reset: neither its program (it holds its single-instance lock)
// nor its service (started, or on its way). The box names what runs; nothing is asked or
// moved.
TEST_F(ServiceVerbsTest, ResetRefusesWhileTheServerRuns)
{
    const std::string etc = QueryServerEtcDir();
    const std::string db = QueryServerDatabaseDir();
    WriteTextFile(etc + "/vaultd.ini", "[SystemSettings]\r\n");
    WriteTextFile(db + "/catalog.fdb", "catalog");
    // Runs one reset that must be refused. A Yes is queued on purpose: were a question asked after
    // all, it would be answered with consent, and the checks on the box count and the two files
    // would show it.
    const auto refusedNaming = [&](const std::string& Running) {
        Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
        const size_t before = Dialogs.Calls().size();
        EXPECT_FALSE(ResetServerConfig());
        EXPECT_EQ(Dialogs.Calls().size(), before + 1) << "no question";
        const auto& box = Dialogs.Calls().back();
        EXPECT_EQ(box.Kind, TKsMessageKind::Error);
        EXPECT_EQ(box.Text.rfind("Impossible de r\xE9initialiser la configuration locale : le serveur de "
                                 "sauvegarde fonctionne (",
                                 0),
                  0u);
        EXPECT_NE(box.Text.find(Running), std::string::npos) << box.Text;
        EXPECT_EQ(ReadTextFile(etc + "/vaultd.ini"), "[SystemSettings]\r\n");
        EXPECT_EQ(ReadTextFile(db + "/catalog.fdb"), "catalog");
    };
    {
        // The block limits the life of the lock, which must be free again before the service
        // cases; otherwise the program would still be running as far as the reset can tell. The
        // lock file lies in the configuration folder, which the first write above has created.
        TKsProcessLock serverLock;
        bool busy = false;
        std::string error;
        ASSERT_TRUE(serverLock.TryAcquire(etc + "/" + kKsServerLockFileName, busy, error)) << error;
        // The text passed ends with the closing bracket of the message, so with no service
        // registered the lock is the last thing the box names.
        refusedNaming("son programme d\xE9tient le verrou \"" + etc + "/" + kKsServerLockFileName + "\")");
    }
    // Registered only now, so the lock case above was refused because of the program alone.
    Service.Services[kServerServiceName] = kServiceAutoStart;
    const struct {
        uint32_t State;
        const char* Named;
    } states[] = {{kServiceRunning, "le service \"KestrumServer\" est d\xE9marr\xE9"},
                  {kServiceStartPending, "le service \"KestrumServer\" est en cours de d\xE9marrage"},
                  {kServiceStopPending, "le service \"KestrumServer\" est en cours d'arr\xEAt"}};
    // A service on its way up or down is refused like a started one, since its program may be
    // using the files in either state.
    for (const auto& state : states) {
        Service.Script({{state.State, 0, 0, {}}});
        refusedNaming(state.Named);
    }

    // Stopped, and the lock free: the question comes.
    Service.Script({{kServiceStopped, 0, 0, {}}});
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    // The counterpart of the refusals: with the same files and a stopped service the question is
    // reached, so it was the running server that blocked the earlier calls. No is answered, and
    // the reset returns true.
    EXPECT_TRUE(ResetServerConfig());
    EXPECT_EQ(Dialogs.Calls().back().Buttons, TKsMessageButtons::YesNo);
}

// A server started while the question is open is found when the folders are to move: the
// answer Yes then moves nothing and the box names what runs. Moved, the folders went with the
// server's lock held, and it is free again afterwards.
TEST_F(ServiceVerbsTest, ResetAsksAgainWhenTheFoldersAreToMove)
{
    const std::string etc = QueryServerEtcDir();
    const std::string db = QueryServerDatabaseDir();
    const std::string lockFile = etc + "/" + kKsServerLockFileName;
    WriteTextFile(etc + "/vaultd.ini", "[SystemSettings]\r\n");
    WriteTextFile(db + "/catalog.fdb", "catalog");
    // The lock file exists beforehand, so it is part of the configuration folder and can be looked
    // up in the trash at the end.
    WriteTextFile(lockFile, "");
    TQuestionHookDialogs hooked(Dialogs);
    // Installed on top of the fixture's own scope and destroyed before it. The calls still end up
    // in Dialogs, which is why the checks below can read them there.
    const TKsDialogsScope scope(hooked);
    Service.Services[kServerServiceName] = kServiceAutoStart;
    // Declared outside the cases because a hook takes the lock and then returns: a lock local to
    // the hook would be released before the reset makes its second check.
    TKsProcessLock serverLock;
    const struct {
        const char* Name;
        std::function<void()> Start;
        std::string Named;
    } cases[] = {
        {"its program",
         [&] {
             bool busy = false;
             std::string error;
             ASSERT_TRUE(serverLock.TryAcquire(lockFile, busy, error)) << error;
         },
         "son programme d\xE9tient le verrou \"" + lockFile + "\""},
        {"its service",
         [&] {
             Service.Script({{kServiceStartPending, 0, 0, {}}});
         },
         "le service \"KestrumServer\" est en cours de d\xE9marrage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // "Stopped" lets the first check pass, so the question is asked. In the service case the
        // hook then replaces this script with "start pending", and only the second check can see
        // that.
        Service.Script({{kServiceStopped, 0, 0, {}}});
        hooked.OnQuestion = c.Start;
        Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
        const size_t before = Dialogs.Calls().size();
        EXPECT_FALSE(ResetServerConfig());
        // Two new calls: the question, answered Yes, and then the refusal.
        ASSERT_EQ(Dialogs.Calls().size(), before + 2);
        EXPECT_EQ(Dialogs.Calls()[before + 1].Kind, TKsMessageKind::Error);
        // The whole text is compared, so the box names this one cause and nothing else. In the
        // program's case the service is still stopped, and in the service's case the lock is free.
        EXPECT_EQ(Dialogs.Calls()[before + 1].Text, Format(kResetRefusedText, c.Named));
        EXPECT_EQ(ReadTextFile(etc + "/vaultd.ini"), "[SystemSettings]\r\n");
        EXPECT_EQ(ReadTextFile(db + "/catalog.fdb"), "catalog");
        // Frees the lock taken by the first case. Kept, it would make the next case be refused
        // before its question, and the hook would never run.
        serverLock.Release();
    }

    // Nothing starts: the folders move, and the lock is nobody's afterwards.
    Service.Script({{kServiceStopped, 0, 0, {}}});
    // Removes the hook of the last case, which would otherwise report the service as starting
    // again and have the move refused.
    hooked.OnQuestion = {};
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    EXPECT_TRUE(ResetServerConfig());
    EXPECT_NE(::access(etc.c_str(), F_OK), 0);
    EXPECT_NE(::access(db.c_str(), F_OK), 0);
    // The lock file went to the trash inside the configuration folder, so it is looked for at its
    // new place. It must exist there, or the check that nobody holds it would prove nothing.
    const std::string trashed = Desktop.Path() + "/data/Trash/files/etc/" + kKsServerLockFileName;
    ASSERT_TRUE(IsExistingFile(trashed));
    EXPECT_FALSE(TKsProcessLock::IsHeldElsewhere(trashed));
}
