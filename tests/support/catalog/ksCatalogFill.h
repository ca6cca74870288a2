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

// Gives the Backups backups of Files files filled from FirstId on the states of versions a
// catalog holds beside a run, so that a statement that reads any of them shows: the even
// backups keep every version a file, the odd ones one (MULTIPLEVERS 0, their ended versions
// those of a run not yet committed); in each, every tenth file has a partial version besides
// its others (a run kept as partial), and every tenth from the fifth on has its row and its
// versions marked by an owner that is gone (a commit cut between its marks and its deletion).
void KsFillVersionStates(TKsDbDriverBase& Db, int Backups, int Files, int64_t FirstId = kKsFillFirstId);
