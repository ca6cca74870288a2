/*
 * Follows a snapshot from request to close: volume roots go into a fixed-size request, opening it
 * fills a handle, and the handle translates paths until it is closed. The first test runs without
 * a provider, where opening fails; a later one uses a provider that maps volumes to copy folders.
 * The tests between them pin down the byte layout and limits of a request and how a path's volume
 * root is found.
 */
#include "ksSnapshots.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "ksCopySnapshots.h"
#include "ksTempFolder.h"

TEST(SnapshotsTest, LinuxHasNoSnapshots)
{
    EXPECT_FALSE(SnapshotsAvailable());
    TKsSnapshotRequest request{};
    // Building a request needs no provider; it is the opening that fails without one.
    ASSERT_TRUE(MakeSnapshotRequest({"/"}, request));
    TKsSnapshotSetHandle handle;
    EXPECT_EQ(OpenSnapshotSet(request, handle), kKsSnapshotFailed);
    EXPECT_EQ(handle.Provider, nullptr);
    EXPECT_EQ(handle.SetID, -1);
    EXPECT_EQ(CloseSnapshotSet(handle), kKsSnapshotFailed);
    std::string translated = "untouched";
    EXPECT_FALSE(TranslateToSnapshot(handle, "/etc/hosts", translated));
    EXPECT_EQ(translated, "untouched");
}

TEST(SnapshotsTest, ARequestCarriesEachVolumeOnce)
{
    TKsSnapshotRequest request{};
    ASSERT_TRUE(MakeSnapshotRequest({"/", "/home", "/", "/srv/data"}, request));
    // The raw bytes are compared because the layout itself is under test: a count byte, then
    // 16-byte entries padded with zeros. "/home" takes 5 bytes and 11 zeros.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&request);
    EXPECT_EQ(bytes[0], 3);
    const std::string entries(reinterpret_cast<const char*>(bytes + 1), 3 * 16);
    EXPECT_EQ(entries, std::string("/") + std::string(15, '\0') + "/home" + std::string(11, '\0') + "/srv/data" +
                           std::string(7, '\0'));
    // Three entries end at 1 + 3 * 16 = 49, and the 65 unused ones fill 65 * 16 = 1040 bytes,
    // which must be zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 49), 1040), std::string(1040, '\0'));

    // What does not fit is refused whole, never cut.
    std::vector<std::string> many;
    // 69 distinct names are one more than a request holds, and the refusal also resets the count
    // to 0.
    for (int index = 0; index < 69; ++index) {
        many.push_back("/v" + std::to_string(index));
    }
    EXPECT_FALSE(MakeSnapshotRequest(many, request));
    EXPECT_EQ(request.VolumeCount, 0);
    many.pop_back();
    EXPECT_TRUE(MakeSnapshotRequest(many, request));
    EXPECT_EQ(request.VolumeCount, 68);
    // This name has 15 characters, which leaves one zero byte in its entry; the next has 16 and is
    // refused.
    EXPECT_TRUE(MakeSnapshotRequest({"/mnt/fifteen-ch"}, request));
    EXPECT_FALSE(MakeSnapshotRequest({"/mnt/sixteen-cha"}, request));
    EXPECT_FALSE(MakeSnapshotRequest({""}, request));
}

TEST(SnapshotsTest, VolumeRootIsTheMountPointHoldingThePath)
{
    EXPECT_EQ(VolumeRootOf("/proc/self/status"), "/proc");
    EXPECT_EQ(VolumeRootOf("/proc"), "/proc");
    // "/processes" begins with the letters of "/proc" but is not below it, so whole path
    // components must be compared.
    EXPECT_EQ(VolumeRootOf("/processes/file"), VolumeRootOf("/"));
    EXPECT_EQ(VolumeRootOf("/"), "/");
}

TEST(SnapshotsTest, AnOpenedSetTranslatesPathsOfItsVolumesIntoTheirCopies)
{
    TKsTempFolder folder;
    const std::string file = folder.File("docs/report.txt");
    const std::string volume = VolumeRootOf(file);
    if (volume.size() > 15) {
        GTEST_SKIP() << "the temporary folder's volume root " << volume << " does not fit a request";
    }
    const std::string copy = folder.File("copy");
    TCopySnapshots snapshots({{volume, copy}, {"/proc", folder.File("proc-copy")}});
    EXPECT_TRUE(SnapshotsAvailable());

    TKsSnapshotRequest request{};
    ASSERT_TRUE(MakeSnapshotRequest({VolumeRootOf(file)}, request));
    TKsSnapshotSetHandle handle;
    ASSERT_EQ(OpenSnapshotSet(request, handle), kKsSnapshotOk);
    EXPECT_EQ(handle.Provider, &snapshots);
    EXPECT_EQ(handle.SetID, 42);

    std::string translated;
    ASSERT_TRUE(TranslateToSnapshot(handle, file, translated));
    // A root of "/" is not cut off, since its slash is also the one that joins the copy folder to
    // the rest. With the root "/tmp", "/tmp/x" becomes the copy folder plus "/x".
    EXPECT_EQ(translated, copy + (volume == "/" ? file : file.substr(volume.size())));
    // /proc was not asked for.
    if (volume != "/proc") {
        EXPECT_FALSE(TranslateToSnapshot(handle, "/proc/self/status", translated));
    }
    EXPECT_EQ(CloseSnapshotSet(handle), kKsSnapshotOk);
    EXPECT_EQ(snapshots.Closed, std::vector<int64_t>{42});

    // A volume the provider cannot snapshot fails the open, and the handle stays empty.
    TKsSnapshotSetHandle refused;
    ASSERT_TRUE(MakeSnapshotRequest({"/nowhere"}, request));
    EXPECT_EQ(OpenSnapshotSet(request, refused), kKsSnapshotFailed);
    EXPECT_EQ(refused.Provider, nullptr);
}
