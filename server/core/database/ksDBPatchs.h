#pragma once
// The upgrade ladder of the catalog structure (versions 3 to 20) and the reconciliation of the
// writer identity between the catalog and this installation.
//
// The backup server runs both at start, in this order, on its server-wide driver and inside
// its database section (no command uses that driver meanwhile).

#include <cstdint>

#include "ksDbDriverBase.h"

inline constexpr int32_t kKsCatalogVersion = 20;

// The statements of one step, run one by one (SetSQL, Execute). A "COMMIT WORK" statement
// commits the work so far; the driver starts a new transaction for the next statement.
void PatchDBVersion3(TKsDbDriverBase& Driver);
void PatchDBVersion4(TKsDbDriverBase& Driver);
void PatchDBVersion5(TKsDbDriverBase& Driver);
void PatchDBVersion6(TKsDbDriverBase& Driver);
void PatchDBVersion7(TKsDbDriverBase& Driver);
void PatchDBVersion8(TKsDbDriverBase& Driver);
void PatchDBVersion9(TKsDbDriverBase& Driver);
void PatchDBVersion10(TKsDbDriverBase& Driver);
void PatchDBVersion11(TKsDbDriverBase& Driver);
void PatchDBVersion12(TKsDbDriverBase& Driver);
void PatchDBVersion13(TKsDbDriverBase& Driver);
void PatchDBVersion14(TKsDbDriverBase& Driver);
void PatchDBVersion15(TKsDbDriverBase& Driver);
void PatchDBVersion16(TKsDbDriverBase& Driver);
void PatchDBVersion17(TKsDbDriverBase& Driver);
void PatchDBVersion18(TKsDbDriverBase& Driver);
void PatchDBVersion19(TKsDbDriverBase& Driver);
// Also converts the dates of runs and files, kept until then on the server's local clock, to
// UTC by the zone of this process (a reading of an hour the clock repeats as its first pass).
// The dates are left for the caller's commit of the step's number, so that no date is ever
// converted twice; a step cut after its column's commit runs again whole and finds the column.
void PatchDBVersion20(TKsDbDriverBase& Driver);

// Brings the catalog to kKsCatalogVersion one step at a time and returns the version it ends
// at (the stored one when it was that or more). The driver's transaction is ended (forced
// rollback) and restarted first; at the end, also when a step raises, it is ended by a forced
// rollback, which leaves what the steps committed and no snapshot open. A failing step raises;
// the steps before it stay committed and the next run resumes there. Then, on every call, the
// texts an older console's first set-up wrote in ISO-8859-1 (those exact values only) are
// rewritten in UTF-8 and committed. Takes the operation lock.
int32_t UpgradeCatalog(TKsDbDriverBase& Driver);

// The writer identity: a catalog value that differs from the local one (ignoring case) is
// stored locally; an empty catalog value receives the local one, or a new GUID text when that
// is empty too, and the same value is stored locally. Raises "Cannot get local writer UID."
// when the local identity cannot be read. Takes the operation lock.
void CheckCatalogWriterUID(TKsDbDriverBase& Driver);
