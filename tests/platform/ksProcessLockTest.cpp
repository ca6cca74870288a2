/*
 * Probes one path before, while and after a lock object holds it, with the answers expected to
 * follow the holder each time.
 */
#include "ksProcessLock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "ksTempFolder.h"

TEST(ProcessLockTest, AProbeSeesAHolderAndNeverMakesTheFile)
{
    TKsTempFolder folder;
    const std::string path = folder.File("server.lock");
    EXPECT_FALSE(TKsProcessLock::IsHeldElsewhere(path));
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a probe must not create the lock file";

    TKsProcessLock holder;
    bool busy = false;
    std::string error;
    ASSERT_TRUE(holder.TryAcquire(path, busy, error)) << error;
    // Holder and probe share one process, so the probe must notice a lock of its own process,
    // which F_GETLK on a classic record lock would not report.
    EXPECT_TRUE(TKsProcessLock::IsHeldElsewhere(path));
    EXPECT_TRUE(TKsProcessLock::IsHeldElsewhere(path)) << "a probe keeps nothing locked";
    holder.Release();
    EXPECT_FALSE(TKsProcessLock::IsHeldElsewhere(path)) << "a file left by a server that ended";

    // The probe let nothing behind that would keep the server out.
    ASSERT_TRUE(holder.TryAcquire(path, busy, error)) << error;
}
