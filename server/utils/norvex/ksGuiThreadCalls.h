#pragma once
// Calls from the console's worker threads (loaders, the storage check, the watchdog, the
// server's disabling) to the GUI thread. A call, and whatever its thread wrote before posting
// it, are handed over under a lock of this unit, and the end of a waited call under the same
// lock, not through a functor left in Qt's event queue: Qt's own locks are futexes that
// ThreadSanitizer does not see, and a functor written by one thread and read, run and freed by
// the other showed as a race of ours. Qt's queue only carries a bare wake-up.

#include <QObject>
#include <functional>

// Runs Call on the GUI thread at its next event, unless Context (an object of the GUI thread,
// or null for none) is destroyed before; returns at once. Any thread; the application object
// must outlive the call.
void PostToGuiThread(QObject* Context, std::function<void()> Call);

// Runs Call on the GUI thread and returns once it ended (at once on the GUI thread). The GUI
// thread must not be waiting for the calling thread meanwhile.
void RunOnGuiThread(const std::function<void()>& Call);
