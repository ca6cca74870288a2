#pragma once
// Shared pieces of the gateway library's tests: connection settings for a local peer, and
// the canned replies of the session commands.

#include <cstring>
#include <string>

#include "ksPolling.h"
#include "ksScriptedPeer.h"
#include "ksText.h"
#include "linkgate.h"

inline TKsConnectionSettings PeerSettings(uint16_t Port, const std::string& Host = "127.0.0.1",
                                          const std::string& ChannelKey = "")
{
    TKsConnectionSettings settings{};
    CopyToCharArray(settings.Host, Host);
    settings.Port = Port;
    CopyToCharArray(settings.ChannelKey, ChannelKey);
    return settings;
}

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
inline uint16_t ClosedPort()
{
    TKsListener listener("127.0.0.1", 0);
    return listener.Port();
}

inline TKsPeerReply SessionReply(int64_t SessionID)
{
    return TKsPeerReply::Response({{"KsSessID", std::to_string(SessionID)},
                                   {"LoggedAsSysAdmin", "1"},
                                   {"SessionAutoCloseInterval", "70000"},
                                   {"ProtocolVersion", "3"},
                                   {"ServerSoftware", "\"Scripted Peer 1.0\""},
                                   {"SessionOptions", "4"}});
}

// Answers like a server of this system: sessions 77, acknowledgements, public information.
inline TKsPeerReply ServerLikeReply(const TKsPeerRequest& Request)
{
    const std::string& command = Request.Status.Text;
    if (command == "StartSession") {
        return SessionReply(77);
    }
    if (command == "GetServerPublicInfos") {
        return TKsPeerReply::Response({{"Flags", "1"}, {"StartDate", "1700000000"}, {"DateTime", "1700000100"}});
    }
    return TKsPeerReply::Ok();
}
