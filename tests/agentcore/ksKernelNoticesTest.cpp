#include "ksKernelNotices.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "alertsink.h"
#include "ksDesktopListener.h"
#include "ksKernelTestSupport.h"
#include "ksProfileHelpers.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

TEST_F(KernelTest, SaveAlertWritesTheRecordUnderTheAlertFolder)
{
    const int64_t before = LocalNowSeconds();
    ASSERT_TRUE(SaveAlert("Backup1.job", kKsAlertError, "Older alert", -1));
    ASSERT_TRUE(SaveAlert("Backup1.job", kKsAlertError,
                          "\xC9"
                          "chec de la sauvegarde",
                          -1));
    const int64_t after = LocalNowSeconds();

    const std::string bytes = ReadTextFile(ProfileFile("alerts/Backup1.ksa"));
    ASSERT_EQ(bytes.size(), sizeof(TKsAlertRecord));
    TKsAlertRecord alert{};
    std::memcpy(&alert, bytes.data(), sizeof(alert));
    EXPECT_GE(+alert.Date, before);
    EXPECT_LE(+alert.Date, after + 1); // now is rounded to the nearest second
    EXPECT_EQ(alert.Kind, 0);
    EXPECT_STREQ(alert.Text, "\xC9"
                             "chec de la sauvegarde");

    // A given date is kept; a long text is cut to 255 characters.
    ASSERT_TRUE(SaveAlert("NoExtension", 3, std::string(300, 'x'), LocalSecondsToDateTime(1000)));
    std::memcpy(&alert, ReadTextFile(ProfileFile("alerts/NoExtension.ksa")).data(), sizeof(alert));
    EXPECT_EQ(+alert.Date, 1000);
    EXPECT_EQ(alert.Kind, 3);
    EXPECT_EQ(std::string(alert.Text), std::string(255, 'x'));

    EXPECT_FALSE(SaveAlert("../Escaped.job", 0, "text", -1));
    EXPECT_FALSE(SaveAlert("", 0, "text", -1));
}

TEST_F(KernelTest, KernelProtocolCheckAsksForAnUpdate)
{
    TDesktopListener desktop;
    GetEtcDir(); // makes the profile folder
    EXPECT_TRUE(CheckKernelProtocol(8));
    EXPECT_FALSE(desktop.Pending());

    // Without desktop settings nobody is told.
    EXPECT_FALSE(CheckKernelProtocol(9));
    EXPECT_FALSE(desktop.Pending());

    WriteTextFile(ProfileFile("desktop.ini"), "[Desktop]\nPort=" + std::to_string(desktop.Port()) + "\n");
    EXPECT_TRUE(CheckKernelProtocol(8));
    EXPECT_FALSE(desktop.Pending());
    EXPECT_FALSE(CheckKernelProtocol(9));
    EXPECT_EQ(desktop.Receive(), "UPDATE\n");
}

TEST_F(KernelTest, DesktopNotificationFailsWhenNobodyListens)
{
    int port = 0;
    {
        TDesktopListener closed;
        port = closed.Port();
    }
    GetEtcDir();
    WriteTextFile(ProfileFile("desktop.ini"), "[Desktop]\nPort=" + std::to_string(port) + "\n");
    EXPECT_FALSE(SendDesktopNotification("text"));
}

TEST(KernelNoticesText, SystemErrorNamesTheOperationAndTheSystemText)
{
    EXPECT_EQ(FormatSystemError("open", ENOENT), "<Error> open: Error code=2, Message=No such file or directory");
}
