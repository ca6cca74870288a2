#pragma once
// The signals that ask a server program to stop (SIGTERM, SIGINT), taken synchronously.
// BlockStopSignals is called by main before any other thread exists, so every thread
// inherits the blocked mask: no thread, and no library's handler (the database client
// library installs its own once loaded), ever receives them asynchronously; the main thread
// collects them with WaitStopSignal. SIGPIPE is ignored: a peer that goes away is an
// ordinary write error.

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it creates later) and
// ignores SIGPIPE.
void BlockStopSignals();
// Waits up to TimeoutMs (0: only looks) for a pending stop signal: its number, or 0.
int WaitStopSignal(int TimeoutMs);
