#pragma once
// The engine's plan of a catalog statement, and the check that a plan reads no more than the
// rows of what its statement serves (a backup, a root, a file, a version, a user): a read of
// a whole table, or of a range of an index that holds the rows of every backup alike (the
// live versions, DSESSION=0), makes the statement's cost follow the whole catalog.

#include <map>
#include <string>
#include <vector>

#include "ksDbDriverBase.h"
#include "ksFbDatabase.h"

// "PLAN (TFILES INDEX (...))" or "PLAN (TFILES NATURAL)" per stream, one line per query part,
// as isql shows it. Text may name its parameters (":NAME"). Database must be connected; the
// caller serialises its calls with the driver's that use it. EKsDatabaseError when the text
// does not prepare.
std::string StatementPlan(TKsFbDatabase& Database, const std::string& Text);

// One stream of a plan: the name the plan gives it (a table, or an alias, after the names of
// the derived tables it lies in: "F TFILES"), and how it is read.
struct TKsPlanStream {
    std::string Name;
    bool Natural = false;
    std::string Order;                // the index walked in its order, "" when none
    std::vector<std::string> Indexes; // the indexes whose ranges are read
};

// The streams of Plan (the lines of StatementPlan, or of the engine's trace), in order. A
// text that is no plan gives none.
std::vector<TKsPlanStream> PlanStreams(const std::string& Plan);

// An index of the catalog: its table and the column its key begins with ("" when the key is
// an expression).
struct TKsIndexInfo {
    std::string Table;
    std::string FirstColumn;
};
using TKsCatalogIndexes = std::map<std::string, TKsIndexInfo>;

// Every index of the catalog's own tables (not the engine's) by name, read through Driver
// (connected, in a transaction; the caller holds its operation lock).
TKsCatalogIndexes CatalogIndexes(TKsDbDriverBase& Driver);

// The reads of Plan, the plan of the statement Text, that are wider than the rows it serves,
// one text each ("TVERSIONS NATURAL", "TVERSIONS INDEX (IX_TVERSIONS_DSESSION) on DSESSION"):
// empty when every stream reads a one-row table (kKsPlanOneRowTables, ksCatalogPlans.h) or
// reads ranges of, or walks for its order, indexes whose keys begin with a column that names
// what a statement serves (kKsPlanKeyColumns), or with a mark (kKsPlanMarkColumns) that no
// condition of Text compares with a constant, by any comparison (DSESSION=0: every live row;
// DVERSION>0: every ended one). A stream's table is taken from Text when the plan names it by
// an alias. The plan cannot tell an equality from an open range on such a
// column: the statements compare them with a value.
std::vector<std::string> WidePlanReads(const std::string& Text, const std::string& Plan,
                                       const TKsCatalogIndexes& Indexes);
