#pragma once
// Plans for the statements that join a root's or a backup's files with their versions.
//
// The catalog's index statistics are those of its creation, when its tables were empty, and
// the engine never refreshes them. With them, its own choice for such a join reads every
// version of every backup and looks each one's file up, whatever the root or backup asked
// for: the cost of one small root then grows with the whole catalog. These plans go from the
// backup's roots (or the root) through their files to their versions, by index. The streams
// are named as the statements name their tables (no alias); a statement appends the plan
// after its WHERE clause. Rows come in the order of the plan: statements that need an order
// still say so. A root's files are read by the index on (ROOTID, FILEPATH), its first column
// alone.

// TFILES of a root, then their TVERSIONS.
#define KS_PLAN_VERSIONS_OF_ROOT " PLAN JOIN (TFILES INDEX (IX_TFILES_ROOTPATH), TVERSIONS INDEX (IX_TVERSIONS_FILEID))"

// TROOTS of a backup, then their TFILES, then their TVERSIONS.
#define KS_PLAN_VERSIONS_OF_BACKUP                                                                                     \
    " PLAN JOIN (TROOTS INDEX (IX_TROOTS_BACKUPID), TFILES INDEX (IX_TFILES_ROOTPATH), TVERSIONS INDEX "                 \
    "(IX_TVERSIONS_FILEID))"

// TUSERSBACKUPS of a user, then the backups' TROOTS, their TFILES and their TVERSIONS.
#define KS_PLAN_VERSIONS_OF_USER                                                                                       \
    " PLAN JOIN (TUSERSBACKUPS INDEX (IX_TUSERSBACKUPS_USERID), TROOTS INDEX (IX_TROOTS_BACKUPID), TFILES INDEX "      \
    "(IX_TFILES_ROOTPATH), TVERSIONS INDEX (IX_TVERSIONS_FILEID))"

// TUSERSBACKUPS of a user, then the backups' TROOTS and the usage row of each root.
#define KS_PLAN_USAGE_OF_USER                                                                                          \
    " PLAN JOIN (TUSERSBACKUPS INDEX (IX_TUSERSBACKUPS_USERID), TROOTS INDEX (IX_TROOTS_BACKUPID), TROOTUSAGE INDEX "  \
    "(PK_TROOTUSAGE))"

// TROOTS of a backup, then the usage row of each root.
#define KS_PLAN_USAGE_OF_BACKUP " PLAN JOIN (TROOTS INDEX (IX_TROOTS_BACKUPID), TROOTUSAGE INDEX (PK_TROOTUSAGE))"

// The file of a root by its exact path, by the index on (ROOTID, FILEPATH).
#define KS_PLAN_FILE_BY_PATH " PLAN (TFILES INDEX (IX_TFILES_ROOTPATH))"

// The files of a backup's roots, from its roots by index, as the source of a MERGE that marks
// their rows: "UPDATE ... WHERE FILEID IN (SELECT ...)" can use no index on its own table and
// reads every row of the catalog's, looking each one up in the backup's files. A MERGE goes
// from the source's files to their rows by index (their id, or the versions' file id).
#define KS_PLAN_FILES_OF_BACKUP " PLAN JOIN (TROOTS INDEX (IX_TROOTS_BACKUPID), TFILES INDEX (IX_TFILES_ROOTPATH))"

// The files of a root, the same way.
#define KS_PLAN_FILES_OF_ROOT " PLAN (TFILES INDEX (IX_TFILES_ROOTPATH))"

// The live versions of one file, "FILEID=... AND DVERSION=0", by the index on (FILEID, DVERSION):
// the file's ended versions are not read, however long its history. Without a plan the engine
// also reads the indexes on DVERSION and DSESSION for "DVERSION=0 AND DSESSION=0" and ANDs
// their bitmaps, which hold the live rows of every backup, before it meets the file's few rows.
#define KS_PLAN_LIVE_VERSIONS_OF_FILE " PLAN (TVERSIONS INDEX (IX_TVERSIONS_FILEDVERSION))"

// A root's files, then those of their versions ended outside a range of runs:
// "DVERSION<... OR DVERSION>=..." as two ranges of the index on (FILEID, DVERSION), so that the
// versions a file's history ended within the range are never read.
#define KS_PLAN_LIVE_VERSIONS_OF_ROOT                                                                                  \
    " PLAN JOIN (TFILES INDEX (IX_TFILES_ROOTPATH), TVERSIONS INDEX (IX_TVERSIONS_FILEDVERSION, "                      \
    "IX_TVERSIONS_FILEDVERSION))"

// The columns that name one object a statement serves (a backup, a root, a file, a version, a
// user, a validator, an account): the range of an index whose key begins with one of them
// holds that object's rows. See WidePlanReads (ksStatementPlan.h).
inline constexpr const char* kKsPlanKeyColumns[] = {"ID",     "FILEID",      "ROOTID",   "BACKUPID",
                                                    "USERID", "VALIDATORID", "ACCOUNTID"};

// The marks of a version or a file: compared with an id (a session's, a run's) they hold the
// rows that session or run marked; compared with a constant (0: live, not marked) they hold
// the rows of every backup alike.
inline constexpr const char* kKsPlanMarkColumns[] = {"DSESSION", "CVERSION", "DVERSION"};

// Tables of one row, read whole by design.
inline constexpr const char* kKsPlanOneRowTables[] = {"RDB$DATABASE", "DBVERSION"};
