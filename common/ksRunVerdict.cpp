#include "ksRunVerdict.h"

TKsRunVerdict KsRunVerdict(const TKsRunFacts& Facts)
{
    if (!Facts.Ended) {
        return TKsRunVerdict::Failed;
    }
    // Nothing was there to back up or restore: the run did nothing it was asked to, and saying
    // it succeeded would hide that every root is gone.
    if (Facts.RootsMissing > 0 && Facts.RootsRun <= 0) {
        return TKsRunVerdict::Failed;
    }
    if (Facts.RootsMissing > 0 || Facts.FailedItems > 0) {
        return TKsRunVerdict::SucceededWithFailures;
    }
    return TKsRunVerdict::Succeeded;
}

const char* KsRunVerdictName(TKsRunVerdict Verdict)
{
    switch (Verdict) {
    case TKsRunVerdict::Succeeded:
        return "succeeded";
    case TKsRunVerdict::SucceededWithFailures:
        return "succeeded with failures";
    case TKsRunVerdict::Failed:
        break;
    }
    return "failed";
}
