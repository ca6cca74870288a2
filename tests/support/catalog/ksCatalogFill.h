#pragma once
// Other users' data written straight into a catalog, in bulk inside the engine (one statement
// per table and backup, not a client round trip per row): for the checks and measures of what
// a statement of one backup reads beside a large catalog. Each filled backup belongs to a user
// of its own (no group, no password: nobody logs in as it) and has one root and two runs;
// every file has Versions versions, the newest live, the others ended by the next.
//
// Rows take ids from FirstId on, far above what the catalog's generators give, so that the
// server's own rows never meet them. The caller's driver must have a transaction started and
// hold no other statement; each backup is committed as it is filled.

#include <cstdint>

#include "ksDbDriverBase.h"

// The first id of the filled rows: the server's generators stay far below it.
inline constexpr int64_t kKsFillFirstId = 1000000000000;

// Backups backups of Files files (at most 100,000) with Versions versions each (1 to 20),
// ids from FirstId on; the first id past them.
int64_t KsFillOtherBackups(TKsDbDriverBase& Db, int Backups, int Files, int Versions,
                           int64_t FirstId = kKsFillFirstId);
