#pragma once
// Helpers of the tests of the browsing, event and administration records, over the shared
// codec test support: a request written from raw property texts with its status line read
// on the server's side, and the check of the required keys that every request and reply
// reader goes through.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksCodecTestSupport.h"
#include "ksCommandCodec.h"
#include "ksSocketPair.h"

namespace ks_record_family_test {

// A session command's query holding the given property texts as they are, its status line
// already read on the server's side, as the dispatch does before a request reader runs.
inline void SendRawRequest(TKsSocketPair& Pair, const std::string& Command, const std::vector<TKsMessagePart>& Parts)
{
    WriteQueryParts(*Pair.Client, Command, Parts);
    ASSERT_EQ(ReadQueryLine(*Pair.Server).Text, Command);
}

// A request (or reply) with all its keys, which of them are required, and the reader that
// runs on the receiving end.
struct TRequiredKeysCase {
    std::string Command; // empty: a reply, written by the server and read by the client
    std::vector<TKsMessagePart> Full;
    std::vector<std::string> Required;
    std::function<void(TKsConnection&)> Read;
};

// Each required key left out fails the read with its name; the optional keys left out all
// at once do not; the connection stays aligned on the next message every time.
inline void CheckRequiredKeys(TKsSocketPair& Pair, const TRequiredKeysCase& Case)
{
    auto send = [&](const std::vector<TKsMessagePart>& Parts) {
        if (Case.Command.empty()) {
            WriteResponseParts(*Pair.Server, Parts);
        } else {
            SendRawRequest(Pair, Case.Command, Parts);
        }
    };
    TKsConnection& reader =
        Case.Command.empty() ? static_cast<TKsConnection&>(*Pair.Client) : static_cast<TKsConnection&>(*Pair.Server);
    for (const std::string& missing : Case.Required) {
        std::vector<TKsMessagePart> parts;
        for (const TKsMessagePart& part : Case.Full) {
            if (part.Name != missing) {
                parts.push_back(part);
            }
        }
        send(parts);
        try {
            Case.Read(reader);
            ADD_FAILURE() << Case.Command << " read without " << missing;
        } catch (const EKsPropertyNotExists& e) {
            EXPECT_EQ(std::string(e.what()), "The requested property (\"" + missing + "\") does not exists.")
                << Case.Command;
        }
    }
    std::vector<TKsMessagePart> requiredOnly;
    for (const TKsMessagePart& part : Case.Full) {
        for (const std::string& key : Case.Required) {
            if (part.Name == key) {
                requiredOnly.push_back(part);
            }
        }
    }
    send(requiredOnly);
    EXPECT_NO_THROW(Case.Read(reader)) << Case.Command;
    send(Case.Full);
    EXPECT_NO_THROW(Case.Read(reader)) << Case.Command;
}

} // namespace ks_record_family_test
