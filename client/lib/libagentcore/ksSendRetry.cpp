/*
 * Sorts a failure into a kind, looks up its rule in the table and turns that into a pause or none;
 * the count and the place wait carry over from call to call.
 */
#include "ksSendRetry.h"

namespace {

TKsRetryAfter RuleOf(TKsSendFailure Kind)
{
    for (const TKsSendRetryRule& rule : kKsSendRetryRules) {
        if (rule.Kind == Kind) {
            return rule.After;
        }
    }
    return TKsRetryAfter::Never;
}

} // namespace

TKsSendRetry::TStep TKsSendRetry::AfterFailure(const TKsFailedAttempt& Failed)
{
    uint32_t placePause = 0;
    TKsSendFailure kind = TKsSendFailure::Other;
    if (Failed.TransactionEnded) {
        // NextPause runs only for a limit refusal; its 0 lets the attempt fall through to Refused
        // or Other.
        kind = TKsSendFailure::TransactionEnded;
    } else if (Failed.LimitRefused && (placePause = FLimitWait.NextPause(Failed.Cause)) > 0) {
        kind = TKsSendFailure::LimitRefused;
    } else if (Failed.Refused) {
        kind = TKsSendFailure::Refused;
    }
    switch (RuleOf(kind)) {
    case TKsRetryAfter::PlaceWait:
        return {kind, placePause};
    case TKsRetryAfter::CountedPause:
        ++FCounted;
        // Failures one and two pause 2000 and 4000 ms; the third ends the file.
        if (FCounted >= kAttempts) {
            return {kind, std::nullopt};
        }
        return {kind, kPauseMs * static_cast<uint32_t>(FCounted)};
    case TKsRetryAfter::Never:
        break;
    }
    return {kind, std::nullopt};
}
