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
    // second_deadlock_stack: a lock-order report shows where both orders were taken, not one.
    // history_size: the server's threads run long; a deeper history keeps the earlier access
    // of a race printable instead of "failed to restore the stack".
    return "second_deadlock_stack=1:history_size=4";
}

// Only the embedded catalog engine is left out, never our code. The engine and the libraries
// it loads are not built with ThreadSanitizer: their own atomics and lock-free structures are
// invisible to it, so it reports as races the engine's ordinary hand-offs between its own
// threads (its cache writer, garbage collector and timer threads against the caller's). None
// of it is ours to mend. A frame of one of these libraries anywhere in a report's stacks is
// enough to match, so a race that passes through the engine's calls back into our code stays
// reported only when no engine frame is involved.
__attribute__((weak, no_sanitize("thread"), visibility("default"))) const char* __tsan_default_suppressions()
{
    // The client library: the engine's entry points and the plugin manager that loads it.
    return "race:libfbclient.so\n"
           // The engine proper: page cache, lock manager, its background threads.
           "race:libEngine12.so\n"
           // Its character sets and the ICU libraries they load, with caches built lazily under
           // the engine's own locks.
           "race:libfbintl.so\n"
           "race:libicuuc.so\n"
           "race:libicui18n.so\n"
           // Its authentication plugins, loaded by the engine's plugin manager on first attach.
           "race:libSrp.so\n"
           "race:libLegacy_Auth.so\n"
           "race:libLegacy_UserManager.so\n"
           // Its procedure plugin and the big-number library the Srp plugin calls.
           "race:libudr_engine.so\n"
           "race:libtommath.so\n";
}
}
