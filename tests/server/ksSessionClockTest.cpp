// A session's client clock: the catalog's dates (the server's clock as UTC) and the client's
// convert both ways by the session's offset, measured to the second.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksSessionData.h"

namespace {

int64_t Seconds(TDateTime Value)
{
    return static_cast<int64_t>(std::floor((Value - kUnixDateDelta) * kSecondsPerDay + 1e-6));
}

} // namespace

TEST(SessionClock, DatesConvertByTheSessionsOffsetAndRunStartsNeverLaterThanTheClientsClock)
{
    struct TCase {
        const char* Name;
        int64_t Ahead; // seconds the client's clock reads ahead of the server's
    };
    const TCase cases[] = {
        {"right", 0},
        {"an hour ahead", 3600},
        {"27 hours ahead", 27 * 3600},
        {"27 hours behind", -27 * 3600},
        {"a year ahead", 365 * kSecondsPerDay},
        {"half a minute behind", -30},
        // Within the delay a login's date may take to reach a loaded server: taken as measured.
        {"three seconds behind", -3},
        {"three seconds ahead", 3},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TKsSessionData session(1, nullptr);
        // The client reads its clock (its local reading: the zone is part of the offset),
        // truncated to whole seconds, just before the server does.
        const TDateTime clientNow = Now() + static_cast<double>(test.Ahead) / kSecondsPerDay;
        session.SetClientClock(LocalSecondsToDateTime(Seconds(clientNow)));
        const int64_t offset = session.ClockOffsetSeconds();
        const int64_t zone = LocalNowSeconds() - static_cast<int64_t>(std::time(nullptr));
        EXPECT_LE(std::llabs(offset - zone - test.Ahead), 1);

        const TDateTime moment = UtcNow() + 0.25 / kSecondsPerDay;
        const TDateTime stored = LocalSecondsToDateTime(Seconds(moment)); // as the catalog keeps it
        const TDateTime sent = session.ToClientDate(stored);
        EXPECT_EQ(Seconds(sent), Seconds(stored) + offset);
        // Sent back, it names the same moment, even with a fraction added.
        EXPECT_EQ(session.ToServerDate(sent), stored);
        EXPECT_EQ(session.ToServerDate(sent + 0.75 / kSecondsPerDay), stored);
        // A run's start as the kernel compares its files with it: not after the client's clock
        // read at that moment; the storing session's own reading, when earlier, wins.
        const TDateTime clientThen = moment + static_cast<double>(offset) / kSecondsPerDay;
        const auto runStartOf = [&](TDateTime ServerDate, TDateTime ClientStart) {
            return session.ToClientDate(session.RunStartOf(ServerDate, ClientStart));
        };
        const TDateTime runStart = runStartOf(stored, 0);
        EXPECT_EQ(Seconds(runStart), Seconds(sent) - 1);
        EXPECT_LE(runStart, clientThen + 1.0 / kSecondsPerDay);
        EXPECT_EQ(runStartOf(stored, clientThen + 3600.0 / kSecondsPerDay), runStart);
        EXPECT_EQ(Seconds(runStartOf(stored, clientThen - 3600.0 / kSecondsPerDay)),
                  Seconds(clientThen) - 3600);
        EXPECT_EQ(Seconds(runStartOf(0, clientThen)), Seconds(clientThen));
        // Moments of the session's reports on the same clock.
        EXPECT_EQ(session.ToClientTime(stored), sent);
        // A date not known stays so.
        EXPECT_EQ(session.ToClientDate(0), 0);
        EXPECT_EQ(session.ToServerDate(0), 0);
        EXPECT_EQ(session.ToWire(0), 0);
        EXPECT_EQ(session.FromWire(0), 0);
        EXPECT_EQ(session.FromWire(session.ToWire(1800000000)), 1800000000);
    }
}
