// The console's requests that wait on the server run on a loader thread: against a server
// that holds each reply, the GUI thread goes on serving its events (a timer of its own is what
// releases the reply), and what the administrator then sees is what a refusal always showed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "BackupFormUnit.h"
#include "ConnectFormUnit.h"
#include "EventDetailsFormUnit.h"
#include "ServerConfigFormUnit.h"
#include "UserFormUnit.h"
#include "ksDialogs.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksScriptedPeer.h"
#include "ksThreadLoaders.h"

namespace {

// A server that keeps every request waiting until the test releases it, then refuses it. A
// request not released within the bound is answered all the same and counted as such: a GUI
// thread blocked in the call could never release it.
class TKsHoldingPeer {
public:
    TKsHoldingPeer()
        : FPeer([this](const TKsPeerRequest&) {
              std::unique_lock lock(FLock);
              ++FHeld;
              FChanged.notify_all();
              if (!FChanged.wait_for(lock, std::chrono::seconds(60), [this] { return FReleased > 0; })) {
                  ++FUnreleased;
              } else {
                  --FReleased;
              }
              --FHeld;
              return TKsPeerReply::Error(500, "Refused by the test.");
          })
    {
        // The requests that are a query line alone.
        FPeer.SetBareCommands({"Echo", "WatchDogSeq", "GetServerPublicInfos", "GetServerConfig"});
    }

    uint16_t Port() const { return FPeer.Port(); }
    size_t Requests() { return FPeer.Requests().size(); }
    // Connections accepted and the bytes they brought: when a call ends with no request read,
    // whether it reached this peer at all.
    std::string Arrived()
    {
        std::string arrived = std::to_string(FPeer.AcceptedCount()) + " connection(s) accepted";
        for (const std::string& bytes : FPeer.ReceivedBytes()) {
            arrived += ", \"" + bytes + "\"";
        }
        return arrived;
    }
    // Releases one held request, if one is held now; true when it did.
    bool ReleaseOne()
    {
        std::lock_guard guard(FLock);
        if (FHeld <= FReleased) {
            return false;
        }
        ++FReleased;
        FChanged.notify_all();
        return true;
    }
    int Unreleased()
    {
        std::lock_guard guard(FLock);
        return FUnreleased;
    }

private:
    std::mutex FLock; // guards the three counts
    std::condition_variable FChanged;
    int FHeld = 0;
    int FReleased = 0;
    int FUnreleased = 0;
    TKsScriptedPeer FPeer; // last: its threads go before the counts they use
};

class ServerCallsTest : public TKsQtTest {
protected:
    ServerCallsTest() : Scope(Dialogs) {}

    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
};

TEST_F(ServerCallsTest, DialogsWaitingOnTheServerKeepTheWindowAlive)
{
    struct TCase {
        const char* Name;
        std::function<void(const TKsConnectionSettings& Settings)> Run;
        std::string Box; // the error box shown afterwards, "" for none
    };
    const TCase cases[] = {
        {"first-run probe",
         [](const TKsConnectionSettings& Settings) {
             EXPECT_FALSE(IsServerNeverConfigured("127.0.0.1", std::to_string(Settings.Port)));
         },
         ""},
        {"backup properties",
         [](const TKsConnectionSettings& Settings) { EXPECT_FALSE(TBackupForm::ExecuteEdit(Settings, {}, 9, 1, 7)); },
         "Impossible d'obtenir des informations sur la sauvegarde #9."},
        {"new user",
         [](const TKsConnectionSettings& Settings) { EXPECT_FALSE(TUserForm::ExecuteNew(Settings, 7)); },
         "Le serveur de sauvegarde a refus\xE9 le chargement (code 500)"},
        {"server configuration", [](const TKsConnectionSettings& Settings) { EditServerConfig(Settings, 7); },
         "Impossible d'obtenir la configuration serveur."},
        {"operation report",
         [](const TKsConnectionSettings& Settings) {
             bool showBackup = true;
             EXPECT_FALSE(ShowOperationReport(Settings, 5, showBackup, 7));
             EXPECT_TRUE(showBackup);
         },
         std::string(kReportNotShownText) + "\r\nLe serveur de sauvegarde a refus\xE9 le chargement (code 500)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TKsHoldingPeer peer;
        const TKsConnectionSettings settings = KsLoopbackSettings(peer.Port());
        int released = 0;
        // The GUI thread's own timer: it can release a held request only while the GUI thread
        // serves events during the call.
        QTimer gui;
        gui.setInterval(5);
        QObject::connect(&gui, &QTimer::timeout, [&] {
            if (peer.ReleaseOne()) {
                ++released;
            }
        });
        gui.start();
        const size_t boxes = Dialogs.Calls().size();
        c.Run(settings);
        gui.stop();

        EXPECT_GE(peer.Requests(), 1u) << peer.Arrived();
        EXPECT_EQ(peer.Unreleased(), 0);
        EXPECT_EQ(static_cast<size_t>(released), peer.Requests());
        if (c.Box.empty()) {
            EXPECT_EQ(Dialogs.Calls().size(), boxes);
        } else {
            ASSERT_EQ(Dialogs.Calls().size(), boxes + 1);
            EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Error);
            EXPECT_EQ(Dialogs.Calls().back().Text.rfind(c.Box, 0), 0u) << Dialogs.Calls().back().Text;
        }
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// What a call raises on the loader reaches its caller on the GUI thread, and the wait window
// and its cursor are gone however the call ended.
TEST_F(ServerCallsTest, AFailureOfTheCallIsRaisedToItsCaller)
{
    bool ran = false;
    RunServerCall([&ran] { ran = true; }, "Chargement...");
    EXPECT_TRUE(ran);
    EXPECT_THROW(RunServerCall([] { throw std::runtime_error("no answer"); }), std::runtime_error);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

} // namespace
