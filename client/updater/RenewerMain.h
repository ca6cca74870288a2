#pragma once
// The updater's main block: the application titled "Recherche de mises à jour", its main
// window, and the event loop until the window is closed or a download has been handled.
// The command line is not read (Qt's own switches aside).

int RenewerMain(int argc, char** argv);
