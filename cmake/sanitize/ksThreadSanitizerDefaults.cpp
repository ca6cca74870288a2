// Default options of ThreadSanitizer, linked into every target of a KS_SANITIZE=thread build, so
// that a test run by ctest, by hand or as a child program of another test behaves the same. The
// environment (TSAN_OPTIONS, with suppressions=<file> for more) still adds to them or overrides
// them.

extern "C" {

// The runtime calls these; they must not be instrumented themselves. Weak: a shared library
// made of this build's static archives carries a copy through each archive as well as its own,
// and the copies are the same.
__attribute__((weak, no_sanitize("thread"), visibility("default"))) const char* __tsan_default_options()
{
    // detect_deadlocks=0: the embedded catalog engine holds more than 64 of its own locks at
    // once on one thread while it creates or opens a database, which overflows the lock-order
    // checker's table for a thread and stops the program ("CHECK failed ... n_recursive_locks").
    // Races are still reported; the lock order of our own mutexes is left to the rules written
    // at their declarations.
    // history_size: the server's threads run long; a deeper history keeps the earlier access
    // of a race printable instead of "failed to restore the stack".
    return "detect_deadlocks=0:history_size=4";
}

// Only the embedded catalog engine, and what Qt does by itself, are left out, never our code.
// The engine and the libraries it loads are not built with ThreadSanitizer: their own memory
// accesses and atomics are invisible to it, and what it still sees of them (the C library calls
// they make, memcpy, read, write and the like, checked on their behalf) lacks the engine's own
// hand-offs between its threads, so a report there is about the engine's memory and not ours
// to mend. A frame of one of these libraries anywhere in a report's stacks is enough to match.
__attribute__((weak, no_sanitize("thread"), visibility("default"))) const char* __tsan_default_suppressions()
{
    // The client library: the engine's entry points and the plugin manager that loads it.
    return "race:libfbclient.so\n"
           // The engine proper: page cache, lock manager, its background threads.
           "race:libEngine12.so\n"
           // Its character sets and the ICU libraries they load.
           "race:libfbintl.so\n"
           "race:libicuuc.so\n"
           "race:libicui18n.so\n"
           // Its authentication plugins, loaded by the engine's plugin manager on first attach.
           "race:libSrp.so\n"
           "race:libLegacy_Auth.so\n"
           "race:libLegacy_UserManager.so\n"
           // Its procedure plugin and the big-number library the Srp plugin calls.
           "race:libudr_engine.so\n"
           "race:libtommath.so\n"
           // Qt and the GLib main loop under it are not built with ThreadSanitizer either, and
           // their locks are futexes and atomics it does not see. What it still sees of them is
           // the C library calls they make (malloc, free, memmove...), so the memory they hand
           // between their own threads looks unguarded: the runnables Qt's drawing and image
           // code gives its global thread pool, deleted there, and the pool's lists, changed by
           // each of its threads in turn; GLib's slab pages, taken and given back by any thread.
           // Qt: only the calls it makes itself are left out (called_from_lib), not a report
           // that names it, since Qt allocates the data of every QString and starts the pooled
           // threads: our own accesses to a Qt object shared by two threads without a copy are
           // still checked and reported. The C library locks Qt takes (inside its wait
           // conditions) go unseen with them; no thread of ours waits on one.
           "called_from_lib:libQt6Core.so\n"
           "called_from_lib:libQt6Gui.so\n"
           // GLib: any report naming it, as for the engine. Nothing of ours is allocated by it
           // or runs on a thread it started, and its calls still count for the order they
           // make: the wake-up it writes for a posted call is what shows that call to come
           // after the work of the thread that posted it.
           "race:libglib-2.0.so\n";
}
}
