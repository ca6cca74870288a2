#pragma once
// The engine's plan of a catalog statement, for the checks that a statement reaches its rows
// by index: prepared (never run) on a connection, in a transaction of its own that is rolled
// back.

#include <string>

#include "ksFbDatabase.h"

// "PLAN (TFILES INDEX (...))" or "PLAN (TFILES NATURAL)" per stream, one line per query part,
// as isql shows it. Text may name its parameters (":NAME"). Database must be connected; the
// caller serialises its calls with the driver's that use it. EKsDatabaseError when the text
// does not prepare.
std::string StatementPlan(TKsFbDatabase& Database, const std::string& Text);
