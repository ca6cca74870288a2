// What one session committed is seen at once by the server-wide catalog work: a session that
// logs in for a backup that another session of the user has just created is admitted, and so
// is the next one, whatever the server-wide driver read before.

#include <string>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksExceptions.h"
#include "ksFaultServer.h"
#include "ksGatewayStack.h"
#include "ksSessionData.h"
#include "ksText.h"
#include "ksUploadClient.h"

namespace {

// A login of user 0 for BackupId; the session id, or EKsProtocolError.
int64_t LoginForBackup(TKsConnection& Connection, int64_t BackupId)
{
    TKsOpenSessionSettings login{};
    login.UserDateTime = LocalNowSeconds();
    login.Options = kKsSessionForBackup;
    login.SessionBID = BackupId;
    CopyToCharArray(login.UserName, TKsFaultHome::UserName(0));
    CopyToCharArray(login.PassHash, kFaultPassHash);
    CopyToCharArray(login.UserAgent, "fault tests");
    TKsGatewayStack::WriteStartSessionRequest(Connection, login);
    TKsStartSessionReply reply;
    TKsGatewayStack::ReadStartSessionResponse(Connection, reply);
    return reply.Result.SessionID;
}

TEST(TKsCatalogFreshnessTest, ALoginForABackupJustCreatedIsAdmitted)
{
    TKsFaultServer server;
    auto owner = FaultConnect(server.Port());
    TKsUploadClient client(*owner, FaultLogin(*owner, TKsFaultHome::UserName(0)));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const int64_t backup = client.CreateBackup(Format("Fresh %d", i));
        auto connection = FaultConnect(server.Port());
        try {
            EXPECT_GT(LoginForBackup(*connection, backup), 0);
        } catch (const EKsProtocolError& E) {
            ADD_FAILURE() << E.what();
        }
        // Not a backup of the user: refused.
        auto stranger = FaultConnect(server.Port());
        try {
            LoginForBackup(*stranger, backup + 1000);
            ADD_FAILURE() << "a login for a backup of nobody was admitted";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 568) << E.what();
        }
    }
}

} // namespace
