#pragma once
// Helpers of the record codec tests: raw bytes off a connection, queries and replies made of
// literal property lines (so a test can leave keys out or send malformed values), and the
// server-side reading of a query's status line as the dispatch does it.

#include <string>
#include <vector>

#include "ksStackBase.h"

// Exactly Count bytes as they arrived.
std::string ReadRaw(TKsConnection& Connection, size_t Count);
// A Query for Command (with session id 1) holding Parts in this order.
void WriteQueryParts(TKsConnection& Client, const std::string& Command, const std::vector<TKsMessagePart>& Parts);
// A Response holding Parts in this order.
void WriteResponseParts(TKsConnection& Server, const std::vector<TKsMessagePart>& Parts);
// The status line of the next query; its property block is left for the request reader.
TKsStatus ReadQueryLine(TKsConnection& Server);
// The names of a message's parts in order.
std::vector<std::string> PartNames(const TKsMessage& Message);
