// A session's dates between a client's clock and the session's frame, and the codec's keys
// that cross through the crossing in force on the thread.

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "ksBrowseRecords.h"
#include "ksDateCrossing.h"
#include "ksScopedEnvironment.h"

namespace {

constexpr int64_t kHour = 3600;

// The instant of a UTC date.
int64_t Utc(int Year, int Month, int Day, int Hour, int Minute)
{
    std::tm parts{};
    parts.tm_year = Year - 1900;
    parts.tm_mon = Month - 1;
    parts.tm_mday = Day;
    parts.tm_hour = Hour;
    parts.tm_min = Minute;
    return static_cast<int64_t>(::timegm(&parts));
}

// A crossing that moves every date by Offset, as a server's session does.
class TShift final : public TKsDateCrossing {
public:
    explicit TShift(int64_t Offset) : FOffset(Offset) {}
    int64_t ToWire(int64_t Seconds) const override { return Seconds + FOffset; }
    int64_t FromWire(int64_t Seconds) const override { return Seconds - FOffset; }

private:
    int64_t FOffset;
};

} // namespace

TEST(DateCrossing, AClientsReadingNamesTheSameInstantInTheFrameWhateverTheSeasonOfTheLogin)
{
    const TKsScopedZone zone("Europe/Paris");
    struct TCase {
        const char* Name;
        int64_t LoginOffset; // the zone's offset at the session's login
        int64_t Instant;     // the moment the client's reading names
        int64_t Reading;     // what the client's clock read then
    };
    const TCase cases[] = {
        {"a summer moment, a winter login", kHour, Utc(2024, 10, 24, 10, 0), Utc(2024, 10, 24, 12, 0)},
        {"a winter moment, a winter login", kHour, Utc(2024, 12, 1, 11, 0), Utc(2024, 12, 1, 12, 0)},
        {"a winter moment, a summer login", 2 * kHour, Utc(2024, 3, 28, 11, 0), Utc(2024, 3, 28, 12, 0)},
        {"a summer moment, a summer login", 2 * kHour, Utc(2024, 4, 2, 10, 0), Utc(2024, 4, 2, 12, 0)},
        // 02:30 comes twice on 27 October 2024: its first pass, still in summer time.
        {"the hour repeated, a winter login", kHour, Utc(2024, 10, 27, 0, 30), Utc(2024, 10, 27, 2, 30)},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const TKsClientDateFrame frame(test.LoginOffset);
        EXPECT_EQ(frame.ToWire(test.Reading), test.Instant + test.LoginOffset);
        EXPECT_EQ(frame.FromWire(test.Instant + test.LoginOffset), test.Reading);
        // A date not known stays so.
        EXPECT_EQ(frame.ToWire(0), 0);
        EXPECT_EQ(frame.FromWire(0), 0);
    }
    // A login read a moment ago: the zone's offset of now.
    const time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    EXPECT_EQ(TKsClientDateFrame::OfLoginReading(static_cast<int64_t>(now) + local.tm_gmtoff).ZoneOffset(),
              local.tm_gmtoff);
}

TEST(DateCrossing, ASessionDateKeyCrossesThroughTheThreadsCrossingAndNoOtherKeyDoes)
{
    const TShift shift(19043);
    TKsRootFileListRequest request;
    request.RootID = 1800000000; // a number that is no date: never moved
    request.AtDate = true;
    request.Date = LocalSecondsToDateTime(1700000000);
    const auto wireDate = [&](const TKsDateCrossing* Crossing) {
        const TKsDateCrossingScope scope(Crossing);
        TKsMessage message;
        EncodeRecord(TKsGatewayStack::RootFileListRequestFields(), request, message, -1);
        TKsRootFileListRequest back;
        DecodeRecord(TKsGatewayStack::RootFileListRequestFields(), message, -1, back);
        EXPECT_EQ(back.Date, request.Date);
        EXPECT_EQ(back.RootID, request.RootID);
        int32_t index = -1;
        EXPECT_TRUE(TKsStackBase::FindProperty(message, "Date", index));
        return index >= 0 ? std::string(message.Parts[static_cast<size_t>(index)].Value) : std::string();
    };
    const std::string plain = wireDate(nullptr);
    EXPECT_EQ(plain, "1700000000");
    EXPECT_EQ(wireDate(&shift), "1700019043");
    {
        // Scopes nest: the inner one's end puts the outer one back.
        const TKsDateCrossingScope outer(&shift);
        {
            const TKsDateCrossingScope inner(nullptr);
            EXPECT_EQ(TKsDateCrossingScope::Current(), nullptr);
        }
        EXPECT_EQ(TKsDateCrossingScope::Current(), &shift);
    }
    EXPECT_EQ(TKsDateCrossingScope::Current(), nullptr);
}
