#include "ksSharedBackupItemsList.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "ksKernelTestSupport.h"

namespace {

TKsBackupSource Source(const std::string& RelativePath, const std::string& Root = "/data/")
{
    TKsFileVersionItem item;
    item.RelativePath = RelativePath;
    return TKsBackupSource(item, "", false, Root);
}

// The relative paths of what TakeFirst(0) gives until the queue is empty.
std::vector<std::string> Drain(TKsSharedBackupSources& Queue)
{
    std::vector<std::string> paths;
    std::optional<TKsBackupSource> taken;
    while (Queue.TakeFirst(0, taken) == TKsTakeResult::trTaken) {
        paths.push_back(taken->Item.RelativePath);
    }
    return paths;
}

// Checks that an emptied queue still counts Expected additions: each lets one waiting
// TakeFirst through at once (with nothing to take), and the next waiting taker is let
// through by the next Add only. A count too low shows as a taker still waiting after a
// minute; the queue is closed then to release it.
void ExpectAdditionsLeft(TKsSharedBackupSources& Queue, int Expected, const std::string& Name)
{
    ASSERT_EQ(Queue.Count(), 0u) << Name;
    for (int i = 0; i < Expected; ++i) {
        auto take = std::async(std::launch::async, [&Queue] {
            std::optional<TKsBackupSource> taken;
            return Queue.TakeFirst(600000, taken);
        });
        if (take.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            Queue.Close();
            ADD_FAILURE() << Name << ": only " << i << " additions counted";
            return;
        }
        EXPECT_EQ(take.get(), TKsTakeResult::trNothingYet) << Name;
    }
    auto take = std::async(std::launch::async, [&Queue] {
        std::optional<TKsBackupSource> taken;
        return Queue.TakeFirst(600000, taken);
    });
    Queue.Add(Source("probe"));
    EXPECT_EQ(take.get(), TKsTakeResult::trTaken) << Name << ": more additions counted than made";
}

} // namespace

TEST(SharedBackupSources, QueueTable)
{
    struct Case {
        const char* Name;
        std::vector<std::string> Added;
        std::vector<std::string> Taken; // in the order TakeFirst gives them
    };
    const Case cases[] = {
        {"descending order", {"b.txt", "a.txt", "c.txt"}, {"c.txt", "b.txt", "a.txt"}},
        {"case folded", {"dir/a.txt", "DIR/B.TXT", "Dir/c.txt"}, {"Dir/c.txt", "DIR/B.TXT", "dir/a.txt"}},
        {"same name, other case", {"Readme.TXT", "readme.txt"}, {"Readme.TXT"}},
        {"latin-1 letters fold too", {"caf\xE9.doc", "CAF\xC9.DOC"}, {"caf\xE9.doc"}},
        // Bytes above 127 sort after ASCII letters, as they do in the catalog's collation.
        {"bytes, not a locale", {"z.txt", "\xE9t\xE9.txt", "A.txt"}, {"\xE9t\xE9.txt", "z.txt", "A.txt"}},
        {"a folder before its files", {"a/b", "a", "a/b/c"}, {"a/b/c", "a/b", "a"}},
    };
    for (const Case& c : cases) {
        TKsSharedBackupSources queue;
        for (const std::string& path : c.Added) {
            queue.Add(Source(path));
        }
        EXPECT_EQ(queue.Count(), c.Taken.size()) << c.Name;
        EXPECT_EQ(Drain(queue), c.Taken) << c.Name;
        // Every Add counted once, a dropped duplicate too.
        ExpectAdditionsLeft(queue, static_cast<int>(c.Added.size()), c.Name);
    }
}

TEST(SharedBackupSources, TakeByPathFoldsCaseAndConsumesNoAddition)
{
    TKsSharedBackupSources queue;
    queue.Add(Source("Docs/Caf\xE9.txt"));
    queue.Add(Source("Docs/b.txt"));
    EXPECT_FALSE(queue.TakeByPath("docs/other.txt"));
    std::optional<TKsBackupSource> found = queue.TakeByPath("DOCS/CAF\xC9.TXT");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Item.RelativePath, "Docs/Caf\xE9.txt");
    EXPECT_FALSE(queue.TakeByPath("DOCS/CAF\xC9.TXT")); // taken out
    EXPECT_EQ(queue.Count(), 1u);
    std::optional<TKsBackupSource> taken;
    ASSERT_EQ(queue.TakeFirst(30000, taken), TKsTakeResult::trTaken);
    EXPECT_EQ(taken->Item.RelativePath, "Docs/b.txt");
    ExpectAdditionsLeft(queue, 1, "after TakeByPath");
}

// The queue reuses the memory of taken sources for the next ones and gives it back once it is
// empty: over several rounds of filling and taking (by path and first) across that memory,
// what is queued is always exactly what was added and not yet taken, in order.
TEST(SharedBackupSources, RefillingReusesNothingStillQueued)
{
    TKsSharedBackupSources queue;
    std::set<std::string, std::greater<>> expected;
    auto add = [&](const std::string& Path) {
        queue.Add(Source(Path));
        expected.insert(Path);
    };
    for (int round = 0; round < 3; ++round) {
        const std::string prefix = "round" + std::to_string(round) + "/";
        for (int i = 0; i < 1000; ++i) {
            add(prefix + "f" + std::to_string(1000 + i));
        }
        for (int i = 0; i < 1000; i += 2) { // every other one leaves a hole
            const std::string path = prefix + "f" + std::to_string(1000 + i);
            std::optional<TKsBackupSource> taken = queue.TakeByPath(path);
            ASSERT_TRUE(taken) << path;
            EXPECT_EQ(taken->Item.RelativePath, path);
            expected.erase(path);
        }
        for (int i = 0; i < 700; ++i) { // into the holes, then past them
            add(prefix + "g" + std::to_string(1000 + i));
        }
        ASSERT_EQ(queue.Count(), expected.size()) << "round " << round;
        if (round == 1) { // emptied once in the middle
            EXPECT_EQ(Drain(queue), std::vector<std::string>(expected.begin(), expected.end()));
            expected.clear();
        }
    }
    EXPECT_EQ(Drain(queue), std::vector<std::string>(expected.begin(), expected.end()));
    EXPECT_EQ(queue.Count(), 0u);
}

TEST(SharedBackupSources, TakeFirstAnswersNothingYetOrClosed)
{
    TKsSharedBackupSources queue;
    std::optional<TKsBackupSource> taken = Source("stale");
    // Wait 0 never blocks: an empty queue answers at once, a queued source is taken.
    EXPECT_EQ(queue.TakeFirst(0, taken), TKsTakeResult::trNothingYet);
    EXPECT_FALSE(taken);
    queue.Add(Source("a"));
    ASSERT_EQ(queue.TakeFirst(0, taken), TKsTakeResult::trTaken);
    EXPECT_EQ(taken->Item.RelativePath, "a");
    // The addition is still counted: a waiting taker consumes it and finds nothing.
    EXPECT_EQ(queue.TakeFirst(30000, taken), TKsTakeResult::trNothingYet);

    // Closing keeps what is queued; only closed and empty ends a consumer.
    queue.Add(Source("b"));
    queue.Close();
    EXPECT_TRUE(queue.Closed());
    ASSERT_EQ(queue.TakeFirst(30000, taken), TKsTakeResult::trTaken);
    EXPECT_EQ(taken->Item.RelativePath, "b");
    EXPECT_EQ(queue.TakeFirst(30000, taken), TKsTakeResult::trClosed);
    EXPECT_EQ(queue.TakeFirst(0, taken), TKsTakeResult::trClosed);
    EXPECT_FALSE(taken);
}

TEST(SharedBackupSources, CloseWakesAWaitingTaker)
{
    TKsSharedBackupSources queue;
    std::atomic<bool> waiting{false};
    TKsTakeResult result = TKsTakeResult::trTaken;
    std::thread taker([&] {
        std::optional<TKsBackupSource> taken;
        waiting = true;
        // Far longer than any run of this test: it only ends this soon when Close wakes it.
        result = queue.TakeFirst(600000, taken);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    queue.Close();
    taker.join();
    EXPECT_EQ(result, TKsTakeResult::trClosed);
}

// Producers add and close while consumers take with short waits, so waits run out right
// around the close: every source added is taken exactly once.
TEST(SharedBackupSources, ClosingNeverLosesASource)
{
    constexpr int kRounds = 500;
    constexpr int kPerRound = 20; // 10,000 sources in all
    for (int round = 0; round < kRounds; ++round) {
        TKsSharedBackupSources queue;
        std::atomic<int> taken{0};
        std::mutex seenLock;
        std::set<std::string> seen;
        bool duplicate = false;
        auto consumer = [&](int WaitMs) {
            std::optional<TKsBackupSource> source;
            for (;;) {
                const TKsTakeResult result = queue.TakeFirst(WaitMs, source);
                if (result == TKsTakeResult::trClosed) {
                    return;
                }
                if (result == TKsTakeResult::trTaken) {
                    std::lock_guard<std::mutex> lock(seenLock);
                    duplicate |= !seen.insert(source->Item.RelativePath).second;
                    ++taken;
                }
            }
        };
        std::thread waiting(consumer, 1);
        std::thread polling(consumer, 0);
        std::thread producer([&] {
            for (int i = 0; i < kPerRound; ++i) {
                queue.Add(Source("r" + std::to_string(round) + "/f" + std::to_string(i)));
                if (i % 7 == 0) {
                    std::this_thread::yield();
                }
            }
            queue.Close();
        });
        producer.join();
        waiting.join();
        polling.join();
        ASSERT_FALSE(duplicate) << "round " << round;
        ASSERT_EQ(taken.load(), kPerRound) << "round " << round;
        ASSERT_EQ(queue.Count(), 0u);
    }
}

TEST_F(KernelTest, SourcePathsAndHash)
{
    const std::string root = FFolder.File("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    std::ofstream(root + "/a.txt") << "abc";

    TKsFileVersionItem item;
    item.RelativePath = "a.txt";
    TKsBackupSource folderRoot(item, "", false, root); // the trailing "/" is added
    EXPECT_EQ(folderRoot.GetFullPath(), root + "/a.txt");
    TKsBackupSource fileRoot(item, "", true, root + "/a.txt");
    EXPECT_EQ(fileRoot.GetFullPath(), root + "/a.txt");
    TKsBackupSource snapshot(item, "/snap/a.txt", false, root + "/");
    EXPECT_EQ(snapshot.GetFullPath(), "/snap/a.txt");

    std::vector<std::string> calls;
    auto onStart = [&](const std::string& Path) { calls.push_back("start " + Path); };
    auto onEnd = [&](const std::string& Path) { calls.push_back("end " + Path); };
    folderRoot.ComputeHash(onStart, onEnd);
    EXPECT_TRUE(folderRoot.HashKnown);
    EXPECT_EQ(folderRoot.Item.FileHash, "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(calls, (std::vector<std::string>{"start " + root + "/a.txt", "end " + root + "/a.txt"}));
    folderRoot.ComputeHash(onStart, onEnd); // known: not hashed again
    EXPECT_EQ(calls.size(), 2u);

    // A file that cannot be read: the end callback still comes, the hash stays unknown.
    calls.clear();
    item.RelativePath = "gone.txt";
    TKsBackupSource gone(item, "", false, root + "/");
    gone.ComputeHash(onStart, onEnd);
    EXPECT_FALSE(gone.HashKnown);
    EXPECT_EQ(gone.Item.FileHash, "");
    EXPECT_EQ(calls.size(), 2u);
    gone.ComputeHash(nullptr, nullptr);
    EXPECT_FALSE(gone.HashKnown);
}

TEST(SharedBackupSources, FolderStackAndComparisons)
{
    TKsFolderStack stack;
    std::string folder = "kept";
    EXPECT_FALSE(stack.Pop(folder));
    EXPECT_EQ(folder, "kept");
    stack.Push("/a/");
    stack.Push("/a/b/");
    EXPECT_EQ(stack.Count(), 2u);
    ASSERT_TRUE(stack.Pop(folder));
    EXPECT_EQ(folder, "/a/b/");
    ASSERT_TRUE(stack.Pop(folder));
    EXPECT_EQ(folder, "/a/");
    EXPECT_TRUE(stack.Empty());

    const TDateTime base = LocalSecondsToDateTime(1700000000);
    EXPECT_TRUE(SameSecond(base, base + 0.4 / 86400));
    EXPECT_FALSE(SameSecond(base, base + 1.0 / 86400));
    EXPECT_FALSE(SameSecond(base, base + 0.6 / 86400)); // rounds to the next second

    EXPECT_TRUE(SamePath("Docs/Caf\xE9.txt", "DOCS/CAF\xC9.TXT"));
    EXPECT_FALSE(SamePath("Docs/a.txt", "Docs/a.txt "));
    EXPECT_FALSE(SamePath("a/b", "a\\b"));
}
