// The session list and its listener: what the listener hears of each session, and which locks
// are held when it hears it.
#include "ksSessionManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksSessionDigest.h"
#include "ksTempFolder.h"

namespace {

// Long enough that the list's own timer never ticks in a test: the test drives the expiry.
constexpr int32_t kNoTickMs = 3600 * 1000;
constexpr int32_t kMaxIdleTicks = 1;

// Whether the list lock is free for another thread: a list query made there ends. Waits for
// it at most 10 s (a held lock would keep it waiting until the caller lets go).
bool ListFreeForOthers(TKsSessionManager& Sessions)
{
    auto count = std::async(std::launch::async, [&] { return Sessions.CountSessions(false); });
    const bool ended = count.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    count.wait();
    return ended;
}

// Whether another thread can take Lock now (it cannot while this thread holds it).
bool FreeForOthers(TKsRecursiveMutex& Lock)
{
    return std::async(std::launch::async,
                      [&] {
                          if (!Lock.TryLock()) {
                              return false;
                          }
                          Lock.Unlock();
                          return true;
                      })
        .get();
}

// Records what it hears and, at each call, which locks another thread could take.
class TRecordingListener : public TKsSessionListener {
public:
    explicit TRecordingListener(TKsRecursiveMutex& SessionLock) : FSessionLock(SessionLock) {}

    struct TCall {
        std::string What;
        int64_t SessionId = 0;
        bool SessionLockFree = false;
        bool ListLockFree = false;
        bool DataEnded = false;
        int32_t SessionsSeen = -1; // the list's count as the listener sees it
    };

    void NotifySessionRegistered(const std::string& Login, const std::string& PeerAddress, int64_t SessionId,
                                 int64_t UserId) override
    {
        Record("registered " + Login + " " + PeerAddress + " user " + std::to_string(UserId), SessionId, false);
    }
    void FinishSessionRemoval(TKsSessionTracker& Entry) override
    {
        Record("removed", Entry.Id(), Entry.Data() && Entry.Data()->Ended());
    }
    void Log(int, const std::string& Text) override { Lines.push_back(Text); }

    TKsSessionManager* Sessions = nullptr;
    std::vector<TCall> Calls;
    std::vector<std::string> Lines;

private:
    void Record(const std::string& What, int64_t SessionId, bool Ended)
    {
        TCall call{What, SessionId};
        call.SessionLockFree = FreeForOthers(FSessionLock);
        call.ListLockFree = ListFreeForOthers(*Sessions);
        call.DataEnded = Ended;
        // Looking into the list again from the callback never blocks.
        call.SessionsSeen = Sessions->CountSessions(false);
        Calls.push_back(call);
    }

    TKsRecursiveMutex& FSessionLock;
};

class SessionListTest : public ::testing::Test {
protected:
    // A session of user 7 from 10.0.0.1, registered as a login does: under the session lock.
    int64_t Register(const std::string& Login)
    {
        const int64_t id = FSessions.NewId();
        TKsRecursiveLock guard(FSessionLock);
        FSessions.RegisterSession("10.0.0.1", Login, 7, std::make_shared<TKsSessionData>(id, nullptr));
        return id;
    }
    void SetUp() override
    {
        FListener.Sessions = &FSessions;
        FSessions.SetActive(true);
    }

    TKsRecursiveMutex FSessionLock;
    TRecordingListener FListener{FSessionLock};
    TKsSessionManager FSessions{FListener, FSessionLock, kMaxIdleTicks, kNoTickMs};
};

} // namespace

TEST_F(SessionListTest, ARegisteredSessionIsToldWithTheSessionLockHeldAndTheListLockFree)
{
    const int64_t id = Register("ann@site");
    ASSERT_EQ(FListener.Calls.size(), 1u);
    const auto& call = FListener.Calls[0];
    EXPECT_EQ(call.What, "registered ann@site 10.0.0.1 user 7");
    EXPECT_EQ(call.SessionId, id);
    EXPECT_FALSE(call.SessionLockFree) << "the login's checks and the user's count change together";
    EXPECT_TRUE(call.ListLockFree);
    EXPECT_EQ(call.SessionsSeen, 1) << "the session is in the list when the listener hears of it";

    // A session that is not added is not told.
    struct TCase {
        const char* Name;
        bool Active;
        int64_t Id;
        const char* Error;
    };
    const TCase cases[] = {
        {"twice", true, id, "Session already registered."},
        {"list off", false, 0, "Session list is not active."},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        FSessions.SetActive(test.Active);
        const size_t before = FListener.Calls.size();
        const int64_t again = test.Id != 0 ? test.Id : FSessions.NewId();
        TKsRecursiveLock guard(FSessionLock);
        try {
            FSessions.RegisterSession("10.0.0.1", "ann@site", 7, std::make_shared<TKsSessionData>(again, nullptr));
            ADD_FAILURE() << "registered";
        } catch (const EKsLocalException& Error) {
            EXPECT_STREQ(Error.what(), test.Error);
        }
        EXPECT_EQ(FListener.Calls.size(), before);
    }
}

TEST_F(SessionListTest, AnExpiredOrStoppedSessionIsRemovedWithNoLockHeld)
{
    const int64_t expiring = Register("ann@site");
    const int64_t busy = Register("bob@site");
    TKsSecuredUpdateSessionInfosExt owner;
    FSessions.CheckOwner("bob@site", "10.0.0.1", owner, busy);
    ASSERT_TRUE(owner.Match) << "a command holds it: it does not expire";
    for (int tick = 0; tick <= kMaxIdleTicks; ++tick) {
        FSessions.SweepExpired();
    }
    ASSERT_EQ(FListener.Calls.size(), 3u) << "two registered, one expired";
    const auto& expired = FListener.Calls[2];
    EXPECT_EQ(expired.What, "removed");
    EXPECT_EQ(expired.SessionId, expiring);
    EXPECT_TRUE(expired.SessionLockFree);
    EXPECT_TRUE(expired.ListLockFree);
    EXPECT_TRUE(expired.DataEnded) << "an expired session is ended";
    EXPECT_EQ(expired.SessionsSeen, 1) << "it has left the list";
    ASSERT_FALSE(FListener.Lines.empty());
    EXPECT_EQ(FListener.Lines.back(),
              "Session " + SessionDigest(expiring) + " automatically unregistered by the server (MT=1, TTL = 7200s).");

    // Stopping the list removes the busy one too, without ending it; an extracted session is
    // the caller's to finish.
    const int64_t extracted = Register("cid@site");
    {
        TKsRecursiveLock guard(FSessionLock);
        EXPECT_NE(FSessions.ExtractSession(extracted), nullptr);
    }
    FSessions.SetActive(false);
    ASSERT_EQ(FListener.Calls.size(), 5u);
    const auto& stopped = FListener.Calls[4];
    EXPECT_EQ(stopped.What, "removed");
    EXPECT_EQ(stopped.SessionId, busy);
    EXPECT_TRUE(stopped.SessionLockFree);
    EXPECT_TRUE(stopped.ListLockFree);
    EXPECT_FALSE(stopped.DataEnded);
    EXPECT_EQ(stopped.SessionsSeen, 0);
}

// The sessions a stop ends are kept for the next start; a file that cannot be written whole
// raises a failure that names it and says what went wrong, rather than returning quietly.
TEST_F(SessionListTest, TheSessionsAStopEndsAreKeptOrTheFailureIsSaid)
{
    const int64_t id = Register("ann@site");
    TKsTempFolder folder;
    const std::string file = folder.File("stopped");
    FSessions.SaveOpenSessions(file);
    TKsSessionManager next{FListener, FSessionLock, kMaxIdleTicks, kNoTickMs};
    ASSERT_TRUE(next.LoadEndedByStop(file));
    EXPECT_TRUE(next.EndedByServer(id));
    EXPECT_FALSE(next.EndedByServer(id + 1));

    struct TCase {
        std::string File;
        std::vector<std::string> Said; // parts of the failure's text
    };
    const TCase cases[] = {
        {folder.File("no such folder/stopped"), {"cannot be created: No such file or directory"}},
        // Opens, and every write fails.
        {"/dev/full", {"was written up to byte 0 of ", ": No space left on device"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.File);
        try {
            FSessions.SaveOpenSessions(c.File);
            ADD_FAILURE() << "no failure";
        } catch (const EKsException& E) {
            const std::string said = E.what();
            EXPECT_NE(said.find("\"" + c.File + "\""), std::string::npos) << said;
            for (const std::string& part : c.Said) {
                EXPECT_NE(said.find(part), std::string::npos) << said;
            }
        }
    }
}

// A session that expires with its transaction open keeps why, for its client's next transaction
// command; one without a transaction, or ended otherwise, keeps none. The reason is found once
// first, then again; the latest kKsEndedSessionsKept ends are kept.
TEST_F(SessionListTest, AnExpiredSessionWithATransactionKeepsWhyItEnded)
{
    const int64_t running = Register("ann@site");
    const int64_t idle = Register("bob@site");
    FSessions.FindSessionData(running)->SetState(kKsStateTransaction, true);
    for (int tick = 0; tick <= kMaxIdleTicks; ++tick) {
        FSessions.SweepExpired();
    }
    ASSERT_FALSE(FSessions.SessionExists(running));
    ASSERT_FALSE(FSessions.SessionExists(idle));
    bool first = false;
    const std::string expected = "The session was ended by the server, and its transaction with it: its client was "
                                 "silent for 7200 s, past the server's limit of 3600 s.";
    EXPECT_EQ(FSessions.EndedReason(running, "10.0.0.1", &first), expected);
    EXPECT_TRUE(first);
    EXPECT_EQ(FSessions.EndedReason(running, "10.0.0.1", &first), expected);
    EXPECT_FALSE(first) << "found before";
    // Another peer naming the id learns nothing of it.
    EXPECT_EQ(FSessions.EndedReason(running, "10.0.0.2"), "");
    EXPECT_TRUE(FSessions.EndedByServer(idle));
    EXPECT_EQ(FSessions.EndedReason(idle, "10.0.0.1"), "");
    EXPECT_EQ(FSessions.EndedReason(running + idle, "10.0.0.1"), "");

    for (size_t index = 0; index < TKsSessionManager::kKsEndedSessionsKept; ++index) {
        FSessions.NoteEndedByServer(-1000 - static_cast<int64_t>(index), "later", "10.0.0.1");
    }
    EXPECT_EQ(FSessions.EndedReason(running, "10.0.0.1"), "") << "forgotten past the count kept";
    EXPECT_EQ(FSessions.EndedReason(-1000, "10.0.0.1"), "later");
}
