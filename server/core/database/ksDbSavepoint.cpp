/*
 * Ties a savepoint to one hold of the driver's operation lock and to a copy of its root usage, so
 * rows and in-memory counts go back together. Release and Rollback both go through Close, which
 * acts only the first time.
 */
#include "ksDbSavepoint.h"

TKsDbSavepoint::TKsDbSavepoint(TKsUIBDriver& Driver) : FDriver(Driver)
{
    FDriver.Lock();
    try {
        FName = FDriver.OpenSavepointName();
        FDriver.RunSavepointStatement("SAVEPOINT " + FName, "Cannot set a savepoint", true);
        FRootUsage = FDriver.FRootUsage;
    } catch (...) {
        // A constructor that throws runs no destructor, so the name and the lock are given back
        // here.
        FDriver.CloseSavepointName();
        FDriver.Unlock();
        throw;
    }
    FOpen = true;
}

TKsDbSavepoint::~TKsDbSavepoint()
{
    try {
        Rollback();
    } catch (const std::exception&) {
        // See the declaration.
    }
}

void TKsDbSavepoint::Release()
{
    Close(true);
}

void TKsDbSavepoint::Rollback()
{
    Close(false);
}

void TKsDbSavepoint::Close(bool Keep)
{
    if (!FOpen) {
        return;
    }
    // Cleared before the statements run: if one throws, the destructor's Rollback finds it closed
    // and cannot unlock twice.
    FOpen = false;
    FDriver.CloseSavepointName();
    try {
        if (!Keep) {
            // The savepoint stays after a rollback to it; it goes with the release below.
            FDriver.RunSavepointStatement("ROLLBACK TO SAVEPOINT " + FName, "Rollback to a savepoint failed", false);
            FDriver.FRootUsage = std::move(FRootUsage);
        }
        FDriver.RunSavepointStatement("RELEASE SAVEPOINT " + FName + " ONLY", "Release of a savepoint failed", false);
    } catch (...) {
        FDriver.Unlock();
        throw;
    }
    FDriver.Unlock();
}
