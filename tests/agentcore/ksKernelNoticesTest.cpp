#include "ksKernelNotices.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "alertsink.h"
#include "ksKernelTestSupport.h"
#include "ksProfileHelpers.h"

namespace {

// A listener on 127.0.0.1 (a port of the system's choice) standing for the desktop program.
class TDesktopListener {
public:
    TDesktopListener()
    {
        FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        EXPECT_EQ(::bind(FHandle, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(FHandle, 4), 0);
        EXPECT_EQ(::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &size), 0);
        FPort = ntohs(address.sin_port);
    }
    ~TDesktopListener() { ::close(FHandle); }

    int Port() const { return FPort; }

    // Whether a connection waits now (the senders here finish before they return).
    bool Pending()
    {
        pollfd poller{FHandle, POLLIN, 0};
        return ::poll(&poller, 1, 0) == 1;
    }

    // What the next connection sent until it closed; "" after 10 s without one.
    std::string Receive()
    {
        pollfd poller{FHandle, POLLIN, 0};
        if (::poll(&poller, 1, 10000) != 1) {
            return "";
        }
        const int peer = ::accept(FHandle, nullptr, nullptr);
        std::string text;
        char buffer[256];
        for (;;) {
            pollfd reader{peer, POLLIN, 0};
            if (::poll(&reader, 1, 10000) != 1) {
                break;
            }
            const ssize_t got = ::read(peer, buffer, sizeof(buffer));
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        ::close(peer);
        return text;
    }

private:
    int FHandle = -1;
    int FPort = 0;
};

} // namespace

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
    EXPECT_GE(alert.Date, before);
    EXPECT_LE(alert.Date, after + 1); // now is rounded to the nearest second
    EXPECT_EQ(alert.Kind, 0);
    EXPECT_STREQ(alert.Text, "\xC9"
                             "chec de la sauvegarde");

    // A given date is kept; a long text is cut to 255 characters.
    ASSERT_TRUE(SaveAlert("NoExtension", 3, std::string(300, 'x'), LocalSecondsToDateTime(1000)));
    std::memcpy(&alert, ReadTextFile(ProfileFile("alerts/NoExtension.ksa")).data(), sizeof(alert));
    EXPECT_EQ(alert.Date, 1000);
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
