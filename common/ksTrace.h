#pragma once
// Trace lines: fixed texts that a few server routines write for whoever watches the server
// run on a console (vaultrun), at a log level, never to a log file. Only the console build
// installs a sink; without one a trace costs one atomic load.

#include <string>

class TKsTraceSink {
public:
    virtual ~TKsTraceSink() = default;
    // Whether a trace of Level shows now (the console's log threshold).
    virtual bool Wants(int Level) = 0;
    // Writes Text as one line; called on any thread at once.
    virtual void Write(const std::string& Text) = 0;
};

// The sink is installed before the server's threads start and removed after they have all
// ended: it must outlive every trace that reads it. Removing a sink that is not the one
// installed changes nothing.
void SetTraceSink(TKsTraceSink* Sink);
void RemoveTraceSink(TKsTraceSink* Sink);
// The sink when one is installed and it wants Level, else nullptr: a caller that would build
// its text for nothing asks first.
TKsTraceSink* TraceSinkFor(int Level);
// Text to the sink when it wants Level.
void KsTrace(int Level, const std::string& Text);
