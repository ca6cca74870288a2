// What the remote thread and the restore thread call the same properties: the values both
// platforms carry must agree, the rest cannot differ.

#include <gtest/gtest.h>

#include <functional>

#include "ksCoreEngine.h"
#include "ksEngineThreads.h"
#include "ksFileHelpers.h"

TEST(RemoteThreadMetadata, OnlyTheValuesBothPlatformsCarryCount)
{
    TKsFileVersionItem base;
    base.RelativePath = "a/b.txt";
    base.Size = 1200;
    base.Modification = 45000.25;
    base.Rights = 0644;
    base.UID = 1000;
    base.GID = 1000;

    struct TCase {
        const char* Name;
        std::function<void(TKsFileVersionItem&)> Change;
        uint8_t OriginalPlatform;
        bool Same;
    };
    const TCase cases[] = {
        {"nothing", [](TKsFileVersionItem&) {}, kKsKernelPlatform, true},
        {"a chmod", [](TKsFileVersionItem& I) { I.Rights = 0600; }, kKsKernelPlatform, false},
        {"a setuid bit", [](TKsFileVersionItem& I) { I.Rights = 04644; }, kKsKernelPlatform, false},
        {"another owner", [](TKsFileVersionItem& I) { I.UID = 0; }, kKsKernelPlatform, false},
        {"another group", [](TKsFileVersionItem& I) { I.GID = 0; }, kKsKernelPlatform, false},
        {"another size", [](TKsFileVersionItem& I) { I.Size = 1201; }, kKsKernelPlatform, false},
        {"another second", [](TKsFileVersionItem& I) { I.Modification += 1.0 / 86400; }, kKsKernelPlatform, false},
        {"less than half a second", [](TKsFileVersionItem& I) { I.Modification += 0.4 / 86400; }, kKsKernelPlatform,
         true},
        {"only the archive and normal bits",
         [](TKsFileVersionItem& I) { I.Attributes = kKsAttrArchive | kKsAttrNormal; }, kKsKernelPlatform, true},
        // A backup whose versions carry no rights nor owners (the generic platform): a chmod
        // cannot be told from the server's zeros, and must not send the file again each run.
        {"a chmod where the backup keeps no rights", [](TKsFileVersionItem& I) { I.Rights = 0600; }, 0, true},
        {"another owner where the backup keeps none", [](TKsFileVersionItem& I) { I.UID = 0; }, 0, true},
        {"another size where the backup keeps no rights", [](TKsFileVersionItem& I) { I.Size = 1; }, 0, false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TKsFileVersionItem local = base;
        test.Change(local);
        EXPECT_EQ(TKsRemoteThread::SameMetadata(local, base, test.OriginalPlatform), test.Same);
        EXPECT_EQ(TKsRemoteThread::SameMetadata(base, local, test.OriginalPlatform), test.Same);
    }
}
