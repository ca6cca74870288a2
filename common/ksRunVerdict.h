#pragma once
// Whether a run succeeded, succeeded with failed files, or failed: one rule, read by every
// place that tells it (the kernel's final callback, exit code and saved alert; the server's
// history, its report's GlobalSuccess and the mailed text; the console's figures). Each place
// gathers what it knows of the run into TKsRunFacts and asks KsRunVerdict, so that no two of
// them can tell the same run differently.

#include <cstdint>

enum class TKsRunVerdict : uint8_t {
    Succeeded,              // everything it was asked to do was done
    SucceededWithFailures,  // it ran to its end and kept its work, but files or roots failed
    Failed,                 // it did not run to its end, or did nothing of what it was asked
};

// What a run's records say of it. Counts are never negative.
struct TKsRunFacts {
    // The run reached its end and its work was kept: committed, or a restore terminated; not
    // cancelled, not rolled back, not cut off from what it needed.
    bool Ended = false;
    int64_t RootsRun = 0;     // roots that were there and were walked or restored
    int64_t RootsMissing = 0; // roots that were not there
    int64_t FailedItems = 0;  // files (or folders) that could not be backed up or restored
};

// The rule: a run that did not end has failed; so has one whose every root was missing (it
// stored nothing, whatever it was told to do of a missing root); one that ended with a missing
// root or a failed file succeeded with failures; any other succeeded.
TKsRunVerdict KsRunVerdict(const TKsRunFacts& Facts);

// Whether the run counts as done at all: the host's success callback and exit code 0, the
// history's "completed" end.
inline bool KsRunSucceeded(TKsRunVerdict Verdict)
{
    return Verdict != TKsRunVerdict::Failed;
}

// Whether nothing failed: the report's GlobalSuccess, the mailed "run to its end" text, the
// console's "validated", the success alert.
inline bool KsRunWhole(TKsRunVerdict Verdict)
{
    return Verdict == TKsRunVerdict::Succeeded;
}

// The verdict's name for logs and test messages: "succeeded", "succeeded with failures",
// "failed".
const char* KsRunVerdictName(TKsRunVerdict Verdict);
