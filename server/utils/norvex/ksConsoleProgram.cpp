/*
 * Runs the console from its command line to its exit code. RunConsoleProgram finds the verb,
 * checks for a display, creates the QApplication and passes the verb to RunVerb, which either does
 * the work at once or hands back a window. The message loop runs only when there is such a window.
 * A failure reaches the exit code as a false result or as an exception shown in a message box.
 */
#include "ksConsoleProgram.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <unistd.h>

#include "ConnectFormUnit.h"
#include "DatabaseSettingsFormUnit.h"
#include "DisableServerWaitFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "ksCmdLineReader.h"
#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksExceptions.h"
#include "ksLocalAccess.h"
#include "ksQtText.h"
#include "ksServerPaths.h"
#include "ksServiceVerbs.h"

namespace {

constexpr const char* kApplicationTitle = "Administration Norvex";

// A variable set to an empty text counts as unset. That is why setenv below is told to overwrite:
// QT_QPA_PLATFORM may exist but be empty.
bool IsSet(const char* Name)
{
    const char* value = std::getenv(Name);
    return value != nullptr && *value != '\0';
}

bool HasDisplay()
{
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

// The first verb of the table on the command line; "" when there is none.
std::string FindVerb(const TKsCmdLineReader& Reader)
{
    for (const char* verb : kConsoleVerbs) {
        if (Reader.HasSwitch(verb)) {
            return verb;
        }
    }
    return "";
}

// Runs Verb; false when it reported a failure. The database settings window or the main
// window, when one opens, is handed to Window and the message loop runs until it is closed.
bool RunVerb(const std::string& Verb, const TKsCmdLineReader& Reader, std::unique_ptr<QWidget>& Window)
{
    if (Verb == "register") {
        return RegisterServerService();
    }
    if (Verb == "unregister") {
        return UnregisterServerService();
    }
    if (Verb == "enable") {
        return EnableServerService();
    }
    if (Verb == "disable") {
        return DisableServerService();
    }
    if (Verb == "stop") {
        return StopServerService();
    }
    if (Verb == "start") {
        return StartServerService();
    }
    if (Verb == "gstart") {
        return StartServerGracefully(!Reader.HasSwitch("quiet"));
    }
    if (Verb == "ResetServerConfig") {
        return ResetServerConfig();
    }
    if (Verb == "dbsettings") {
        Window = ShowDatabaseSettings();
        // No window means failure, so the exit code is 1.
        return Window != nullptr;
    }
    if (Verb == "gstop") {
        TKsLocalAccess access = ReadLocalAccess();
        std::string error;
        if (!ApplyLoginSwitches(Reader, access, error)) {
            // Returning false would set the exit code but lose the text in error; the exception
            // carries it to the message box.
            throw EKsLocalException(error);
        }
        return StopServerGracefully(!Reader.HasSwitch("quiet"), access);
    }
    // Each verb of the table has its branch above. One added to the table alone would end here as
    // a success instead of opening the login.
    if (!Verb.empty()) {
        return true;
    }
    // No verb: the login, in remote mode when asked or when no server is installed here.
    const bool remote =
        Reader.HasSwitch("remote") || ::access((ServerProgramFolder() + kServerProgramFileName).c_str(), F_OK) != 0;
    TKsOpenedSession opened;
    // When the login loop returns false, Window stays empty and the result is still true: the
    // program ends without a message loop, with code 0.
    if (RunLoginLoop(remote, opened)) {
        // The main window owns the session from here: its end closes it.
        auto main = std::make_unique<TAppMainForm>();
        main->SetSession(opened.Settings, opened.User, opened.Session);
        main->showMaximized();
        Window = std::move(main);
    }
    return true;
}

} // namespace

QTranslator* InstallQtFrenchTranslation()
{
    // The application is the parent and deletes the translator in the end. Until release() the
    // unique_ptr holds it, so a failed load or installation deletes it here.
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_fr"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator.get())) {
        return nullptr;
    }
    return translator.release();
}

int RunConsoleProgram(int Argc, char** Argv)
{
    // The command line is read before QApplication is built, since that takes the options it
    // recognises out of Argc and Argv.
    InitAutoCmdLineReader(Argc, Argv);
    const TKsCmdLineReader reader(JoinCommandLine(Argc, Argv));
    const std::string verb = FindVerb(reader);
    // Must come before QApplication, which chooses its platform while it is constructed.
    if (!HasDisplay()) {
        if (verb.empty() || verb == "dbsettings") {
            std::fprintf(stderr, "norvex: no display (DISPLAY or WAYLAND_DISPLAY): %s needs a desktop.\n",
                         verb.empty() ? "the login" : "the database settings window");
            return 1;
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication application(Argc, Argv);
    QApplication::setApplicationDisplayName(QString::fromLatin1(kApplicationTitle));
    // The console speaks French: Qt's standard buttons too.
    InstallQtFrenchTranslation();

    bool done = true;
    // Declared after application so that it is destroyed before it: no widget may outlive the
    // QApplication.
    std::unique_ptr<QWidget> window;
    try {
        // Set before RunVerb, whose login branch appends the server program's file name straight
        // to this folder, hence the trailing delimiter.
        SetServerProgramFolder(IncludeTrailingPathDelimiter(QueryServerBinDir()));
        done = RunVerb(verb, reader, window);
    } catch (const std::exception& error) {
        KsDialogs().MessageBox(nullptr, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                               error.what());
        done = false;
    }
    if (window) {
        QApplication::exec();
    }
    SetServerProgramFolder("");
    // Only done decides the code; what the message loop returned is not used.
    return done ? 0 : 1;
}
