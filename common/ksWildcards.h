#pragma once
// The one wildcard test of the system (catalog searches, the kernel's file filters).

#include <string_view>

// "*" any run of characters (also none), "?" exactly one, every other byte itself; the whole
// Subject must match. Exact case: callers fold both sides when they ignore it.
bool WildcardMatches(std::string_view Subject, std::string_view Pattern);
