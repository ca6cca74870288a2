#pragma once
// The start of the console program: its title, the server's program folder, the command
// line, and exactly one of the local verbs (the first present in the order of the table),
// or the login when none is given.
//
// Without a display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM all unset) a verb other
// than "dbsettings" runs on Qt's offscreen platform, its boxes written on standard error; the
// database settings window and the login need a desktop, so they end with one line on
// standard error instead.
//
// The exit code: 1 when a verb reported a failure or the program could not start, else 0.

// The verbs in the order in which they are tested.
inline constexpr const char* const kConsoleVerbs[] = {
    "register", "unregister", "enable", "disable",           "stop",
    "start",    "gstop",      "gstart", "ResetServerConfig", "dbsettings"};

class QTranslator;

// Qt's own French texts (the standard buttons Oui, Non, Annuler, the input box's OK...), from
// qtbase_fr.qm in Qt's translations folder, installed on the running application, which owns
// the translator; nullptr, and English buttons, when it is not there.
QTranslator* InstallQtFrenchTranslation();

int RunConsoleProgram(int Argc, char** Argv);
