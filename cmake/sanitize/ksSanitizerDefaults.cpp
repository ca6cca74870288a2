// Default options of the sanitizers, linked into every target of a KS_SANITIZE build and of a
// plain build with its alignment check (KS_CHECK_ALIGNMENT), so that a test run by ctest, by
// hand or as a child program of another test behaves the same. The environment (ASAN_OPTIONS,
// LSAN_OPTIONS, UBSAN_OPTIONS) still adds to them or overrides them.

extern "C" {

// The runtime calls these; they must not be instrumented themselves. Weak: a shared library
// made of this build's static archives carries a copy through each archive as well as its own,
// and the copies are the same.
__attribute__((weak, no_sanitize("address", "undefined"), visibility("default"))) const char* __ubsan_default_options()
{
    return "print_stacktrace=1";
}

// intercept_tls_get_addr=0: the runtime's own list of dynamic thread-local blocks, which it
// keeps by intercepting __tls_get_addr, can hold a range that is not a block at all once the
// catalog engine has run (seen at vaultrun's exit: "DTLS 12 at 0x000000000249-0x00280000134b"),
// and the leak check at exit then dies reading it ("Tracer caught signal 11", "LeakSanitizer has
// encountered a fatal error", exit code 1), having checked nothing. Only a library loaded at
// run time has such blocks, and ours are all linked in: the only one here is the catalog
// engine's, whose leaks are left out below anyway.
__attribute__((weak, no_sanitize("address", "undefined"), visibility("default"))) const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}

// Leak detection stays on for our code, but not for the embedded catalog engine and the
// libraries it loads: the engine keeps its pools, caches and plugin objects until the process
// ends and hands them to no one, which a leak check at exit reports as lost. The engine is not
// built here and none of it is ours to mend.
__attribute__((weak, no_sanitize("address", "undefined"), visibility("default"))) const char*
__lsan_default_suppressions()
{
    return "leak:libfbclient.so\n"
           "leak:libEngine12.so\n"
           "leak:libfbintl.so\n"
           "leak:libSrp.so\n"
           "leak:libLegacy_Auth.so\n"
           "leak:libLegacy_UserManager.so\n"
           "leak:libudr_engine.so\n"
           "leak:libtommath.so\n"
           "leak:libicuuc.so\n"
           "leak:libicui18n.so\n";
}
}
