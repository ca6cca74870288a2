// linkgate.h first and alone: the public header needs nothing else.
#include "linkgate.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>

#include "ksGatewayResults.h"

// Pins the byte layout of the records that cross the library boundary, so that an added, resized
// or reordered field fails here instead of shifting what a separately built caller reads.
TEST(LinkgateBoundaryTest, RecordSizesAndOffsets)
{
    // The fields follow each other without padding: Host at 834 takes 128 bytes up to Port at 962,
    // and Profile2 at 2190 takes the last 255 up to 2445.
    EXPECT_EQ(sizeof(TKsConnectionSettings), 2445u);
    EXPECT_EQ(offsetof(TKsConnectionSettings, Host), 834u);
    EXPECT_EQ(offsetof(TKsConnectionSettings, Port), 962u);
    EXPECT_EQ(offsetof(TKsConnectionSettings, RedirectHost), 966u);
    EXPECT_EQ(offsetof(TKsConnectionSettings, RedirectPort), 1094u);
    EXPECT_EQ(offsetof(TKsConnectionSettings, ChannelKey), 1098u);
    EXPECT_EQ(offsetof(TKsConnectionSettings, Profile1), 2122u);
    EXPECT_EQ(offsetof(TKsConnectionSettings, Flags), 2186u);
    EXPECT_EQ(offsetof(TKsConnectionSettings, Profile2), 2190u);

    // Three function pointers of 8 bytes each, so these numbers hold for a 64-bit build only.
    EXPECT_EQ(sizeof(TKsSharedMallocFunctions), 24u);
    EXPECT_EQ(offsetof(TKsSharedMallocFunctions, SharedMallocAlloc), 0u);
    EXPECT_EQ(offsetof(TKsSharedMallocFunctions, SharedMallocRealloc), 8u);
    EXPECT_EQ(offsetof(TKsSharedMallocFunctions, SharedMallocFree), 16u);

    EXPECT_EQ(sizeof(TKsOpenSessionSettings), 851u);
    EXPECT_EQ(offsetof(TKsOpenSessionSettings, Options), 0u);
    EXPECT_EQ(offsetof(TKsOpenSessionSettings, SessionBID), 4u);
    EXPECT_EQ(offsetof(TKsOpenSessionSettings, UserDateTime), 12u);
    EXPECT_EQ(offsetof(TKsOpenSessionSettings, UserName), 20u);
    EXPECT_EQ(offsetof(TKsOpenSessionSettings, PassHash), 275u);
    EXPECT_EQ(offsetof(TKsOpenSessionSettings, UserAgent), 531u);
    EXPECT_EQ(offsetof(TKsOpenSessionSettings, ReportRecipientsMailAddresses), 787u);

    EXPECT_EQ(sizeof(TKsOpenSessionResult), 157u);
    EXPECT_EQ(offsetof(TKsOpenSessionResult, Success), 0u);
    // The eight-byte SessionID starts right after the one-byte Success, at an offset that natural
    // alignment would have moved to 8.
    EXPECT_EQ(offsetof(TKsOpenSessionResult, SessionID), 1u);
    EXPECT_EQ(offsetof(TKsOpenSessionResult, LoggedAsSysAdmin), 9u);
    EXPECT_EQ(offsetof(TKsOpenSessionResult, SessionAutoCloseInterval), 10u);
    EXPECT_EQ(offsetof(TKsOpenSessionResult, ProtocolVersion), 14u);
    EXPECT_EQ(offsetof(TKsOpenSessionResult, ServerSoftware), 22u);
    EXPECT_EQ(offsetof(TKsOpenSessionResult, SessionOptions), 151u);
    // Two bytes remain for ErrorCode (157 - 155), enough for the 16-bit codes that results carry.
    EXPECT_EQ(offsetof(TKsOpenSessionResult, ErrorCode), 155u);

    EXPECT_EQ(sizeof(TKsServerPublicInfos), 20u);
    EXPECT_EQ(offsetof(TKsServerPublicInfos, Flags), 0u);
    EXPECT_EQ(offsetof(TKsServerPublicInfos, DateTime), 4u);
    EXPECT_EQ(offsetof(TKsServerPublicInfos, StartDate), 12u);
}

TEST(LinkgateBoundaryTest, ResultCodes)
{
    // Success is the top bit and the code sits in the low 16 bits, so success with code 0 is not
    // zero.
    EXPECT_EQ(MakeSuccess(0), 0x80000000u);
    EXPECT_TRUE(IsSuccess(MakeSuccess(0)));
    const uint32_t failed = MakeError(1000);
    EXPECT_EQ(failed, 0x000003E8u);
    EXPECT_FALSE(IsSuccess(failed));
    EXPECT_LT(failed, 0x10000u);
    EXPECT_EQ(failed & 0xFFFFu, 1000u);
    // The largest code fills the low half without touching the success bit.
    EXPECT_EQ(MakeResult(true, 0xFFFF), 0x8000FFFFu);
    EXPECT_EQ(MakeResult(false, 0xFFFF), 0x0000FFFFu);
}

TEST(LinkgateBoundaryTest, GuardTurnsEveryFailureIntoACode)
{
    struct Case {
        const char* Name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*Raise)();
        uint32_t Expected;
    };
    // A protocol error keeps the code it was raised with, here 512; the other exceptions all
    // become 1001. The thrown int does not derive from std::exception, so only a catch-all handler
    // can stop it.
    const Case cases[] = {
        {"protocol error", [] { EKsProtocolError::RaiseCode(512, "Server is in shutdown, command aborted."); }, 512u},
        {"local error", [] { EKsPropertyNotExists::RaiseMessage("missing"); }, 1001u},
        {"bad_alloc", [] { throw std::bad_alloc(); }, 1001u},
        {"foreign", [] { throw 42; }, 1001u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KsGuardExport([&]() -> uint32_t {
                      c.Raise();
                      // Reached only if Raise returns; the case would then yield 0x80000000 and
                      // fail the comparison.
                      return MakeSuccess(0);
                  }),
                  c.Expected)
            << c.Name;
    }
    EXPECT_EQ(KsGuardExport([] { return MakeSuccess(0); }), 0x80000000u);
    // The void guard has no result to compare: the flag shows that the body ran, and reaching the
    // check after it shows that the exception did not escape.
    bool ran = false;
    KsGuardVoidExport([&] {
        ran = true;
        throw std::runtime_error("x");
    });
    EXPECT_TRUE(ran);
}
