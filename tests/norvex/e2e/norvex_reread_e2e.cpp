// The save of an edit dialog against a real server (RereadAndMerge): the record is read again,
// only the dialog's changes go over what another console changed meanwhile, a field both
// changed is asked about, and a record deleted meanwhile is said. Nothing is stored here: the
// server keeps what the other console left.

#include <gtest/gtest.h>

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UserFormUnit.h"
#include "ksDialogs.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksRecordMerge.h"
#include "ksRereadMerge.h"
#include "ksText.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

constexpr char kGoneText[] = "L'utilisateur a \xE9t\xE9 supprim\xE9.";

class NorvexRereadE2E : public TKsQtTest {
protected:
    NorvexRereadE2E() : Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
        const int64_t account = KsAddStorageAccount(Settings, Session, "Principal", Server.File("storage"));
        GroupID = KsAddGroup(Settings, Session, "atelier", account);
        ASSERT_GT(GroupID, 0);
        // The first user of the catalog ends the built-in administrator's sessions: both
        // consoles work as an administrator of our own.
        ASSERT_GT(KsAddUser(Settings, Session, "chef", "chef pw", GroupID, 0x3F), 0);
        ksbGracefullyDisconnectSockets(Settings, Session);
        ASSERT_TRUE(KsOpenSession(Settings, "chef@atelier", "chef pw", Session));
        ASSERT_TRUE(KsOpenSession(Settings, "chef@atelier", "chef pw", Other));
    }

    void TearDown() override
    {
        for (const int64_t session : {Session, Other}) {
            ksbCloseSession(Settings, session);
            ksbGracefullyDisconnectSockets(Settings, session);
        }
        TKsQtTest::TearDown();
    }

    TKsUserStruct ServerUser(int64_t UserID)
    {
        TKsUserStruct user{};
        EXPECT_TRUE(IsSuccess(ksbGetUserInformation(Settings, &user, UserID, Session))) << UserID;
        return user;
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
    int64_t Other = -1;
    int64_t GroupID = -1;
};

// What the other console does between the dialog's read and its save.
enum class TMeanwhile { Nothing, ClearsARight, RenamesToo, Deletes };

TEST_F(NorvexRereadE2E, TheRecordIsReadAgainAndOnlyTheDialogsChangesGoOverIt)
{
    struct TCase {
        const char* Name;
        TMeanwhile Meanwhile;
        std::string GoneText;
        std::optional<TKsMessageAnswer> Answer; // to the one box, when one is expected
        bool Merged;                            // whether a record to send comes back
        int32_t Rights;                         // of the record to send
        TKsMessageKind Kind;                    // of the one box
        std::string Box;                        // its text, or the start of it; empty: no box
    };
    const std::string conflict = ConflictQuestion({"Nom complet"});
    const std::string refused = "Le serveur a refus\xE9 l'enregistrement (code 566)";
    const std::vector<TCase> cases = {
        {"unchanged meanwhile", TMeanwhile::Nothing, "", {}, true, 0x1F, {}, ""},
        {"another field changed meanwhile", TMeanwhile::ClearsARight, "", {}, true, 0x1B, {}, ""},
        {"the same field changed, replaced", TMeanwhile::RenamesToo, "", TKsMessageAnswer::Yes, true, 0x1F,
         TKsMessageKind::Warning, conflict},
        {"the same field changed, kept", TMeanwhile::RenamesToo, "", TKsMessageAnswer::No, false, 0,
         TKsMessageKind::Warning, conflict},
        {"deleted, said as deleted", TMeanwhile::Deletes, kGoneText, TKsMessageAnswer::Ok, false, 0,
         TKsMessageKind::Error, kGoneText},
        {"deleted, said as refused", TMeanwhile::Deletes, "", TKsMessageAnswer::Ok, false, 0, TKsMessageKind::Error,
         refused},
    };
    QWidget parent;
    int number = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int64_t userId = KsAddUser(Settings, Session, "poste" + std::to_string(++number), "pw", GroupID);
        ASSERT_GT(userId, 0);
        const TKsUserStruct read = ServerUser(userId);
        TKsUserStruct mine = read;
        CopyToCharArray(mine.UserFullName, "Nom du dialogue");

        TKsUserStruct others = read;
        switch (c.Meanwhile) {
        case TMeanwhile::Nothing:
            break;
        case TMeanwhile::ClearsARight:
            others.Rights = 0x1B;
            break;
        case TMeanwhile::RenamesToo:
            CopyToCharArray(others.UserFullName, "Nom de l'autre");
            break;
        case TMeanwhile::Deletes:
            ASSERT_TRUE(IsSuccess(ksbDeleteUser(Settings, userId, Other)));
            break;
        }
        if (c.Meanwhile == TMeanwhile::ClearsARight || c.Meanwhile == TMeanwhile::RenamesToo) {
            int64_t id = userId;
            ASSERT_TRUE(IsSuccess(ksbUpdateUser(Settings, &others, &id, Other)));
        }

        if (c.Answer) {
            Dialogs.AnswerMessage(*c.Answer);
        }
        const size_t boxes = Dialogs.Calls().size();
        TKsConnectionSettings settings = Settings;
        int64_t session = Session;
        const std::optional<TKsUserStruct> merged = RereadAndMerge(
            &parent, settings, session, read, mine, UserFields(),
            [userId](const TKsConnectionSettings& Connection, int64_t Current, TKsUserStruct& User) {
                return ksbGetUserInformation(Connection, &User, userId, Current);
            },
            c.GoneText);

        ASSERT_EQ(merged.has_value(), c.Merged);
        if (c.Merged) {
            EXPECT_EQ(+merged->UserID, userId);
            EXPECT_STREQ(merged->UserFullName, "Nom du dialogue");
            EXPECT_EQ(+merged->Rights, c.Rights);
        }
        EXPECT_EQ(session, Session);
        EXPECT_EQ(Dialogs.PendingAnswers(), 0u);
        ASSERT_EQ(Dialogs.Calls().size(), boxes + (c.Box.empty() ? 0 : 1));
        if (!c.Box.empty()) {
            const TKsDialogCall& box = Dialogs.Calls().back();
            EXPECT_EQ(box.Kind, c.Kind);
            EXPECT_EQ(box.Text.rfind(c.Box, 0), 0u) << box.Text;
        }
        if (c.Meanwhile != TMeanwhile::Deletes) {
            // Read, merged and asked about: nothing was stored.
            const TKsUserStruct stored = ServerUser(userId);
            EXPECT_STREQ(stored.UserFullName, others.UserFullName);
            EXPECT_EQ(+stored.Rights, +others.Rights);
        }
    }
}

} // namespace
