// The callback layer under a stand-in for the engine: the engine and worker objects are made
// but never run; the tests fire their events as the engine would and look at what reached the
// host's functions.

#include "ksCallbacksSupport.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupSettings.h"
#include "ksRoots.h"
#include "ksSharedBackupItemsList.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// What the host's functions received; UserData of every call points here.
struct THostRecord {
    // Host functions can be called from the engine's threads as well as the test's own, hence the
    // lock. The vectors are separate lists: entry n of one matches entry n of another only where
    // every call fills both.
    std::mutex Lock; // guards everything below
    std::vector<std::string> Slots;
    std::vector<int64_t> BackupIDs;
    std::vector<int64_t> Values;
    std::vector<std::string> Texts;
    std::vector<TKsHostFileItem> Items;
    std::vector<TKsHostTransferInfo> Transfers;
    std::vector<TKsUserQuotasStruct> Quotas;
    std::vector<uint8_t> Greeting;

    // Host functions call this before they record their arguments, so Slots and BackupIDs grow
    // together and keep the order of the calls. A test reads from them which slot was reached and
    // with which BackupID.
    void Add(const char* Slot, int64_t BackupID)
    {
        std::lock_guard<std::mutex> guard(Lock);
        Slots.push_back(Slot);
        BackupIDs.push_back(BackupID);
    }
};

// The host's pointer comes back untyped, so the cast holds only while UserData is the address of a
// THostRecord, as the fixture's constructor sets it.
THostRecord& RecordOf(void* UserData)
{
    return *static_cast<THostRecord*>(UserData);
}

void Greeted(void* U, int64_t B, const char* Greeting)
{
    RecordOf(U).Add("OnTransactionStarted", B);
    // Copies the full buffer instead of stopping at the first zero byte, so that the test can
    // check the bytes after the text too. The pointer must therefore lead to at least
    // kKsHostGreetingSize readable bytes.
    RecordOf(U).Greeting.assign(Greeting, Greeting + kKsHostGreetingSize);
}

// One call adds two entries to Values, the kind and then the amount, so the tests compare Values
// as pairs.
void Counted(void* U, int64_t B, int32_t Kind, int32_t Amount)
{
    RecordOf(U).Add("OnCounter", B);
    RecordOf(U).Values.push_back(Kind);
    RecordOf(U).Values.push_back(Amount);
}

// A slot holds a plain function pointer, which can't carry a name of its own. With the name as a
// template argument each slot gets a separate function that knows what to record. A string literal
// is not allowed there, so the names are constexpr arrays.
template <const char* Name>
void Integer(void* U, int64_t B, int32_t Value)
{
    RecordOf(U).Add(Name, B);
    RecordOf(U).Values.push_back(Value);
}

template <const char* Name>
void Notified(void* U, int64_t B)
{
    RecordOf(U).Add(Name, B);
}

// Serves the start and done slots of both directions, which share one signature. Module and path
// are joined by a space, as in "deflate docs/report.odt"; the unnamed text parameter is not
// recorded.
template <const char* Name>
void ModuleBlock(void* U, int64_t B, const char* Module, int64_t Size, const char* Path, const char*,
                 TKsHostFileItem Item)
{
    RecordOf(U).Add(Name, B);
    RecordOf(U).Texts.push_back(std::string(Module) + " " + Path);
    RecordOf(U).Values.push_back(Size);
    RecordOf(U).Items.push_back(Item);
}

template <const char* Name>
void Quota(void* U, int64_t B, TKsUserQuotasStruct Quotas)
{
    RecordOf(U).Add(Name, B);
    RecordOf(U).Quotas.push_back(Quotas);
}

// Path and hash go into one text with a bar between them, so a single comparison covers both and
// shows if they were swapped.
void Transferred(void* U, int64_t B, const char* Path, const char* Hash, TKsHostFileItem Item,
                 TKsHostTransferInfo Transfer)
{
    RecordOf(U).Add("OnTransferProgress", B);
    RecordOf(U).Texts.push_back(std::string(Path) + "|" + Hash);
    RecordOf(U).Items.push_back(Item);
    RecordOf(U).Transfers.push_back(Transfer);
}

void RootDone(void* U, int64_t B, int64_t Seen, int64_t Listed, int64_t Unchanged, int64_t Sent, int64_t Mirrored,
              int64_t Failures, int64_t Elapsed)
{
    RecordOf(U).Add("OnRootDone", B);
    // Assigns instead of appending: Values holds exactly the seven numbers of the latest call, in
    // the order of the parameters.
    RecordOf(U).Values = {Seen, Listed, Unchanged, Sent, Mirrored, Failures, Elapsed};
}

void FolderEntered(void* U, int64_t B, const char* Folder)
{
    RecordOf(U).Add("OnFolderEntered", B);
    RecordOf(U).Texts.push_back(Folder);
}

// Success stands before the BackupID here, unlike in the other host functions. If the two were
// passed in the usual order, BackupIDs would hold 1 or 0 instead of 4242.
void ProgramsDone(void* U, uint8_t Success, int64_t B)
{
    RecordOf(U).Add("OnProgramsBeforeDone", B);
    RecordOf(U).Values.push_back(Success);
}

void Stops(void* U, int64_t B, uint8_t* Continue)
{
    RecordOf(U).Add("OnQueryContinue", B);
    // The flag is recorded before it is cleared; the other way round, the test could not see what
    // value the host was given on entry.
    RecordOf(U).Values.push_back(*Continue);
    *Continue = 0;
}

void Raises(void* U, int64_t B)
{
    // The call is recorded before the throw, so a test can tell an exception that was stopped from
    // a function that was never called.
    RecordOf(U).Add("raised", B);
    throw std::runtime_error("the host failed");
}

void RaisesSomethingElse(void* U, int64_t B, int32_t, int32_t)
{
    RecordOf(U).Add("raised", B);
    // An int does not derive from std::exception, so a handler that caught only that type would
    // let it out.
    throw 42;
}

// Arrays of static storage, as a template argument of type const char* needs. The tests compare
// the recorded slots with these same names.
constexpr char kManualVersionAdded[] = "OnManualVersionAdded";
constexpr char kManualVersionMissing[] = "OnManualVersionMissing";
constexpr char kCompressStart[] = "OnCompressStart";
constexpr char kCompressDone[] = "OnCompressDone";
constexpr char kEncryptStart[] = "OnEncryptStart";
constexpr char kEncryptDone[] = "OnEncryptDone";
constexpr char kDecompressStart[] = "OnDecompressStart";
constexpr char kDecompressDone[] = "OnDecompressDone";
constexpr char kDecryptStart[] = "OnDecryptStart";
constexpr char kDecryptDone[] = "OnDecryptDone";
constexpr char kSoftQuota[] = "OnSoftQuota";
constexpr char kHardQuota[] = "OnHardQuota";
constexpr char kSnapshotOpened[] = "OnSnapshotOpened";
constexpr char kSnapshotOpenFailed[] = "OnSnapshotOpenFailed";
constexpr char kEcho[] = "OnEcho";
constexpr char kNotice[] = "notice";

// FParams plays the host's record and FHost collects what its functions receive. A test sets its
// slots in FParams first and only then calls Engine or WorkerSettings, since a slot set later does
// not reach the copy already taken.
class CallbackLayer : public ::testing::Test {
protected:
    CallbackLayer()
    {
        // Zeroing the record makes every slot null, so a test sets just the slots it expects to be
        // called. The fields below must be set after this, or they would be wiped.
        std::memset(&FParams, 0, sizeof FParams);
        FParams.UserData = &FHost;
        FParams.BackupID = 4242;
        FParams.SessionResult.SessionID = -1;
    }

    // The engine made from the record as it stands.
    std::unique_ptr<TKsCallbackBackupClient> Engine() { return std::make_unique<TKsCallbackBackupClient>(FParams); }

    // Worker settings: the record as the engine's copy.
    TKsBackupSettings& WorkerSettings()
    {
        // There is one FSettings for the whole test: each call copies FParams into it again and
        // returns the same object, so workers made in one test are given the same settings.
        FSettings.ExecuteParams = FParams;
        return FSettings;
    }

    // A version with a distinct value in each field, so that a mixed-up field shows. Size and
    // VersionID do not fit in 32 bits, and Attributes and Creation are non-zero so that their
    // arrival as 0 at the host can be told from never having been set.
    static TKsFileVersionItem Item()
    {
        TKsFileVersionItem item;
        item.RelativePath = "docs/report.odt";
        item.FileHash = "0123456789ABCDEF0123456789ABCDEF";
        item.Attributes = 0x20;
        item.Size = 123456789012;
        item.StoredSize = 99;
        item.Modification = LocalSecondsToDateTime(1700000000);
        item.Creation = LocalSecondsToDateTime(1600000000);
        item.LastAccess = LocalSecondsToDateTime(1700000500);
        item.FileID = 77;
        item.VersionID = (int64_t{1} << 40) + 3;
        item.Rights = 0644;
        item.UID = 1000;
        item.GID = 100;
        item.StorageID = 55;
        return item;
    }

    THostRecord FHost;
    TKsExecuteParams FParams;
    TKsBackupSettings FSettings;
    TKsRootOfBackup FRoot;
};

} // namespace

TEST_F(CallbackLayer, TheGreetingFillsTheCallsOwnBufferOf2048Bytes)
{
    FParams.OnTransactionStarted = Greeted;
    auto engine = Engine();
    struct TCase {
        std::string Greeting;
        size_t Copied;
    };
    // Copied is the length of the greeting, at most 2048. The cases are a short text, an empty
    // one, one that fills the buffer with no room for a closing zero, and one whose last 952
    // characters are cut off.
    const TCase cases[] = {{"Welcome 10", 10}, {"", 0}, {std::string(2048, 'g'), 2048}, {std::string(3000, 'h'), 2048}};
    for (const TCase& c : cases) {
        // The empty greeting comes right after "Welcome 10", so text left over from the call
        // before would show up as non-zero bytes.
        engine->OnTransactionStarted.Fire(*engine, c.Greeting);
        ASSERT_EQ(FHost.Greeting.size(), kKsHostGreetingSize);
        EXPECT_EQ(std::string(FHost.Greeting.begin(), FHost.Greeting.begin() + c.Copied),
                  c.Greeting.substr(0, c.Copied));
        for (size_t index = c.Copied; index < kKsHostGreetingSize; ++index) {
            ASSERT_EQ(FHost.Greeting[index], 0) << "byte " << index << " of a greeting of " << c.Greeting.size();
        }
    }
    EXPECT_EQ(FHost.BackupIDs, std::vector<int64_t>(4, 4242));
}

TEST_F(CallbackLayer, CounterKindsGoThroughTheHostsMapOnTheirLowSevenBits)
{
    FParams.OnCounter = Counted;
    TKsCallbackRemoteThread remote(WorkerSettings(), -1, &FRoot, 1);
    TKsCallbackLocalListThread lister(WorkerSettings(), -1, &FRoot, 1);
    struct TCase {
        uint8_t Engine;
        int32_t Host;
    };
    // Pairs of the engine's kind and the host's. 0x82 loses its top bit and becomes 2, which maps
    // to 5; 0xFF becomes 127, which has no entry and gives 0, as 7 and 9 do.
    const TCase cases[] = {{0, 0}, {1, 3}, {2, 5}, {3, 6},    {4, 4},   {5, 2},
                           {6, 1}, {7, 0}, {9, 0}, {0x82, 5}, {0xFF, 0}};
    for (const TCase& c : cases) {
        FHost.Values.clear();
        // Two kinds of worker fire the same engine kind with different amounts, so the map is
        // checked for both. The amount passes unchanged, a negative one too.
        remote.OnCounter.Fire(remote, &FRoot, 1, c.Engine, 17);
        lister.OnCounter.Fire(lister, &FRoot, 1, c.Engine, -2);
        EXPECT_EQ(FHost.Values, (std::vector<int64_t>{c.Host, 17, c.Host, -2})) << "engine kind " << int(c.Engine);
    }

    // A mirroring batch counts as deleted (3) when it succeeded, as failures (4) when not.
    FHost.Values.clear();
    auto engine = Engine();
    // Here result 1 arrives as kind 3 and result 4 as kind 4; the counts 12 and 3 follow
    // unchanged.
    engine->OnMirrorBatchResult.Fire(*engine, &FRoot, 1, 1, 12);
    engine->OnMirrorBatchResult.Fire(*engine, &FRoot, 1, 4, 3);
    EXPECT_EQ(FHost.Values, (std::vector<int64_t>{3, 12, 4, 3}));
}

// The events that only tell the host they happened: each reaches its own slot (every other
// slot nil), with UserData and BackupID, whatever else the event carries.
TEST_F(CallbackLayer, EachNoticeReachesItsOwnSlot)
{
    using TEngine = TKsCallbackBackupClient;
    // Both members are plain function pointers, which only lambdas without captures convert to.
    // That is why the engine and the root are handed in as parameters.
    struct TCase {
        const char* Event;
        void (*SetSlot)(TKsExecuteParams&);
        void (*Fire)(TEngine&, TKsRootOfBackup*);
    };
// Event names the engine's member and Slot the host record's, since the two can differ. __VA_OPT__
// puts in the comma only when a row has further arguments: without them the call is Fire(E), with
// "Root, 1" it is Fire(E, Root, 1). Root in a row means the lambda's parameter.
#define KS_NOTICE_CASE(Event, Slot, ...)                                                                               \
    TCase{#Event, [](TKsExecuteParams& P) { P.Slot = Notified<kNotice>; },                                             \
          []([[maybe_unused]] TEngine& E, [[maybe_unused]] TKsRootOfBackup* Root) {                                    \
              E.Event.Fire(E __VA_OPT__(, ) __VA_ARGS__);                                                              \
          }}
    // A row whose two names differ is a mapping of its own: OnNoRootToBackup and OnNoRootToRestore
    // both feed OnNoRoot.
    const TCase cases[] = {
        KS_NOTICE_CASE(OnBackupFailed, OnBackupFailed),
        KS_NOTICE_CASE(OnBackupSucceeded, OnBackupSucceeded),
        KS_NOTICE_CASE(OnServerInfoStart, OnServerInfoStart),
        KS_NOTICE_CASE(OnRootsLoadStart, OnRootsLoadStart),
        KS_NOTICE_CASE(OnCheckBackupAlgosStart, OnCheckBackupAlgosStart),
        KS_NOTICE_CASE(OnCheckBackupAlgosFailed, OnCheckBackupAlgosFailed),
        KS_NOTICE_CASE(OnCheckBackupAlgosDone, OnCheckBackupAlgosDone),
        KS_NOTICE_CASE(OnCheckProtocolStart, OnCheckProtocolStart),
        KS_NOTICE_CASE(OnCheckRestoreAlgosStart, OnCheckRestoreAlgosStart),
        KS_NOTICE_CASE(OnCheckRestoreAlgosFailed, OnCheckRestoreAlgosFailed),
        KS_NOTICE_CASE(OnCheckRestoreAlgosDone, OnCheckRestoreAlgosDone),
        KS_NOTICE_CASE(OnClearFailed, OnClearFailed),
        KS_NOTICE_CASE(OnClearSucceeded, OnClearSucceeded),
        KS_NOTICE_CASE(OnCommitStart, OnCommitStart),
        KS_NOTICE_CASE(OnCommitDone, OnCommitDone),
        KS_NOTICE_CASE(OnBackupInfoFailed, OnBackupInfoFailed),
        KS_NOTICE_CASE(OnRootsLoadFailed, OnRootsLoadFailed),
        KS_NOTICE_CASE(OnRootsLoaded, OnRootsLoaded),
        KS_NOTICE_CASE(OnProtocolRejected, OnProtocolRejected),
        KS_NOTICE_CASE(OnNoRootToBackup, OnNoRoot),
        KS_NOTICE_CASE(OnNoRootToRestore, OnNoRoot),
        KS_NOTICE_CASE(OnRestoreFailed, OnRestoreFailed),
        KS_NOTICE_CASE(OnRestoreSucceeded, OnRestoreSucceeded),
        KS_NOTICE_CASE(OnRollbackStart, OnRollbackStart),
        KS_NOTICE_CASE(OnRollbackFailed, OnRollbackFailed),
        KS_NOTICE_CASE(OnRollbackDone, OnRollbackDone),
        KS_NOTICE_CASE(OnBackupRunStart, OnBackupRunStart),
        KS_NOTICE_CASE(OnClearRunStart, OnClearRunStart),
        KS_NOTICE_CASE(OnRestoreRunStart, OnRestoreRunStart),
        KS_NOTICE_CASE(OnSessionStart, OnSessionStart),
        KS_NOTICE_CASE(OnSessionOpened, OnSessionOpened),
        KS_NOTICE_CASE(OnTransactionStart, OnTransactionStart),
        KS_NOTICE_CASE(OnWatchDogStarted, OnWatchDogStarted),
        KS_NOTICE_CASE(OnWatchDogStopped, OnWatchDogStopped),
        KS_NOTICE_CASE(OnTerminateStart, OnTerminateStart),
        KS_NOTICE_CASE(OnTerminateFailed, OnTerminateFailed),
        KS_NOTICE_CASE(OnTerminateDone, OnTerminateDone),
        KS_NOTICE_CASE(OnTestConnectionStart, OnTestConnectionStart),
        KS_NOTICE_CASE(OnCheckProtocolDone, OnCheckProtocolDone),
        KS_NOTICE_CASE(OnSnapshotOpenStart, OnSnapshotOpenStart),
        KS_NOTICE_CASE(OnSnapshotCloseStart, OnSnapshotCloseStart),
        KS_NOTICE_CASE(OnArchiveResetStart, OnArchiveResetStart, Root, 1),
        KS_NOTICE_CASE(OnArchiveResetEnd, OnArchiveResetEnd, Root, 1),
        KS_NOTICE_CASE(OnMirrorStart, OnMirrorStart, Root, 1),
        KS_NOTICE_CASE(OnMirrorEnd, OnMirrorEnd, Root, 1),
        KS_NOTICE_CASE(OnProgramsBeforeStart, OnProgramsBeforeStart, 1),
        KS_NOTICE_CASE(OnProgramsAfterStart, OnProgramsAfterStart, 2),
        KS_NOTICE_CASE(OnManualRestorePrepared, OnManualRestorePrepared, 4),
    };
#undef KS_NOTICE_CASE
    const TKsExecuteParams bare = FParams;
    for (const TCase& c : cases) {
        // Drops the slot of the case before. If it stayed set, an event that went to the wrong
        // slot could still be recorded and pass.
        FParams = bare;
        c.SetSlot(FParams);
        // The engine is made anew for each case and after SetSlot, because it works from the
        // record as it was when the engine was made.
        auto engine = Engine();
        c.Fire(*engine, &FRoot);
        // Comparing with a list of one entry fails on a missing call and on a doubled one alike.
        EXPECT_EQ(FHost.Slots, (std::vector<std::string>{kNotice})) << c.Event;
        EXPECT_EQ(FHost.BackupIDs, (std::vector<int64_t>{4242})) << c.Event;
        FHost.Slots.clear();
        FHost.BackupIDs.clear();
    }
}

TEST_F(CallbackLayer, AVersionIdReachesTheHostAsItsLow32Bits)
{
    FParams.OnManualVersionAdded = Integer<kManualVersionAdded>;
    FParams.OnManualVersionMissing = Integer<kManualVersionMissing>;
    auto engine = Engine();
    // The first ID has the low half 5. The second has all 32 low bits set, which a signed 32-bit
    // value reads as -1; the 7 in the upper half is lost.
    engine->OnManualVersionAdded.Fire(*engine, 4, (int64_t{1} << 32) + 5);
    engine->OnManualVersionMissing.Fire(*engine, 4, (int64_t{7} << 32) + 0xFFFFFFFF);
    EXPECT_EQ(FHost.Slots, (std::vector<std::string>{kManualVersionAdded, kManualVersionMissing}));
    EXPECT_EQ(FHost.Values, (std::vector<int64_t>{5, -1}));
}

TEST_F(CallbackLayer, ATransferReachesTheHostWithItsSpeedAsAnExtendedValue)
{
    FParams.OnTransferProgress = Transferred;
    TKsCallbackBackupThread sender(WorkerSettings(), -1, &FRoot, 1);
    TKsCallbackRestoreThread restorer(WorkerSettings(), -1, &FRoot, 3);
    TKsTransferProgress progress;
    progress.StartTime = 1700000000;
    // The end lies 1000 seconds before the start, and both must still arrive just as they were
    // given.
    progress.EndTime = 1699999000;
    // The fraction .890625 is 57/64, so the number is exact in binary and can be compared with a
    // long double literal without rounding.
    progress.Speed = 1234567.890625;
    progress.Total = int64_t{5} << 33;
    progress.Done = 4096;
    const TKsFileVersionItem item = Item();
    sender.OnTransferProgress.Fire(sender, &FRoot, item, progress, 1);
    // 0.1 has no exact binary form. The host must get the double's value widened, so the check
    // below casts the double 0.1; the literal 0.1L would be a different number.
    progress.Speed = 0.1;
    restorer.OnTransferProgress.Fire(restorer, &FRoot, item, progress, 3);

    ASSERT_EQ(FHost.Transfers.size(), 2u);
    const TKsHostTransferInfo& first = FHost.Transfers[0];
    EXPECT_EQ(+first.StartTime, 1700000000);
    EXPECT_EQ(+first.EndTime, 1699999000);
    EXPECT_EQ(ExtendedToLongDouble(first.Speed), 1234567.890625L);
    EXPECT_EQ(+first.Total, int64_t{5} << 33);
    EXPECT_EQ(+first.Done, 4096);
    // The 80-bit layout: a 64-bit mantissa with its explicit integer bit, then sign and
    // exponent (bias 16383).
    uint64_t mantissa = 0;
    // Copied byte by byte, as the field may sit misaligned in the packed record. Taking the first
    // eight bytes as the mantissa relies on little-endian order.
    std::memcpy(&mantissa, first.Speed, 8);
    uint16_t exponent = 0;
    std::memcpy(&exponent, first.Speed + 8, 2);
    // The sign is the top bit of these 16, so equality with 16403 also shows that the number is
    // positive.
    EXPECT_EQ(exponent, 16383 + 20) << "1234567.89 lies between 2^20 and 2^21";
    EXPECT_NE(mantissa & (uint64_t{1} << 63), 0u);
    EXPECT_EQ(ExtendedToLongDouble(FHost.Transfers[1].Speed), static_cast<long double>(0.1));

    EXPECT_EQ(FHost.Texts[0], "docs/report.odt|0123456789ABCDEF0123456789ABCDEF");
    const TKsHostFileItem& host = FHost.Items[0];
    // The item carries attributes 0x20 and a creation time, yet the host gets 0 for both. The
    // other two times come back as the seconds they were made from.
    EXPECT_EQ(host.Attributes, 0u);
    EXPECT_EQ(+host.Size, 123456789012);
    EXPECT_EQ(+host.Modification, 1700000000);
    EXPECT_EQ(+host.Creation, 0);
    EXPECT_EQ(+host.LastAccess, 1700000500);
    EXPECT_EQ(+host.FileID, 77);
    EXPECT_EQ(+host.VersionID, (int64_t{1} << 40) + 3);
    EXPECT_EQ(host.Rights, 0644u);
    EXPECT_EQ(host.UID, 1000u);
    EXPECT_EQ(host.GID, 100u);
}

TEST_F(CallbackLayer, CompressionAndEncryptionReachTheirOwnSlotsInBothDirections)
{
    FParams.OnCompressStart = ModuleBlock<kCompressStart>;
    FParams.OnCompressDone = ModuleBlock<kCompressDone>;
    FParams.OnEncryptStart = ModuleBlock<kEncryptStart>;
    FParams.OnEncryptDone = ModuleBlock<kEncryptDone>;
    FParams.OnDecompressStart = ModuleBlock<kDecompressStart>;
    FParams.OnDecompressDone = ModuleBlock<kDecompressDone>;
    FParams.OnDecryptStart = ModuleBlock<kDecryptStart>;
    FParams.OnDecryptDone = ModuleBlock<kDecryptDone>;
    TKsCallbackBackupThread sender(WorkerSettings(), -1, &FRoot, 1);
    TKsCallbackRestoreThread restorer(WorkerSettings(), -1, &FRoot, 3);
    const TKsFileVersionItem item = Item();
    // The first number is the kind of step, 0 for compression and 1 for encryption; the direction
    // comes from the class that fires. The sender compresses and then encrypts, the restorer
    // undoes the steps in reverse.
    sender.OnTransformStart.Fire(sender, 0, "deflate", 100, item, &FRoot, 1);
    sender.OnTransformDone.Fire(sender, 0, "deflate", 60, item, &FRoot, true, 1);
    sender.OnTransformStart.Fire(sender, 1, "rijndael", 60, item, &FRoot, 1);
    // A failed step still reaches the done slot. The host function has no parameter for the
    // outcome, so only the size 64 is seen there.
    sender.OnTransformDone.Fire(sender, 1, "rijndael", 64, item, &FRoot, false, 1);
    restorer.OnTransformStart.Fire(restorer, 1, "rijndael", 64, item, &FRoot, 3);
    restorer.OnTransformDone.Fire(restorer, 1, "rijndael", 60, item, &FRoot, true, 3);
    restorer.OnTransformStart.Fire(restorer, 0, "deflate", 60, item, &FRoot, 3);
    restorer.OnTransformDone.Fire(restorer, 0, "deflate", 100, item, &FRoot, true, 3);
    EXPECT_EQ(FHost.Slots, (std::vector<std::string>{kCompressStart, kCompressDone, kEncryptStart, kEncryptDone,
                                                     kDecryptStart, kDecryptDone, kDecompressStart, kDecompressDone}));
    EXPECT_EQ(FHost.Values, (std::vector<int64_t>{100, 60, 60, 64, 64, 60, 60, 100}));
    EXPECT_EQ(FHost.Texts[0], "deflate docs/report.odt");
    EXPECT_EQ(FHost.Texts[2], "rijndael docs/report.odt");
}

TEST_F(CallbackLayer, SoftAndHardQuotaNoticesReachTheirOwnSlotsWithTheUsersQuotas)
{
    FParams.OnSoftQuota = Quota<kSoftQuota>;
    FParams.OnHardQuota = Quota<kHardQuota>;
    TKsBackupSettings& settings = WorkerSettings();
    // The event itself carries no quotas: the handler takes them from the worker's settings, so
    // they are filled in before the sender is made.
    std::memset(&settings.UserQuotas, 0, sizeof settings.UserQuotas);
    settings.UserQuotas.SizeSoftLimit = 1000;
    settings.UserQuotas.SizeHardLimit = 2000;
    settings.UserQuotas.CountSize = 1500;
    TKsCallbackBackupThread sender(settings, -1, &FRoot, 1);
    const TKsFileVersionItem item = Item();
    // The code after the transaction kind picks the slot: 3 goes to OnSoftQuota and 4 to
    // OnHardQuota.
    sender.OnQuota.Fire(sender, &FRoot, 1, 3, item);
    sender.OnQuota.Fire(sender, &FRoot, 1, 4, item);
    EXPECT_EQ(FHost.Slots, (std::vector<std::string>{kSoftQuota, kHardQuota}));
    ASSERT_EQ(FHost.Quotas.size(), 2u);
    for (const TKsUserQuotasStruct& quotas : FHost.Quotas) {
        EXPECT_EQ(+quotas.SizeSoftLimit, 1000);
        EXPECT_EQ(+quotas.SizeHardLimit, 2000);
        EXPECT_EQ(+quotas.CountSize, 1500);
    }
}

TEST_F(CallbackLayer, RootDoneCarriesTheSixCountersAndTheElapsedSeconds)
{
    FParams.OnRootDone = RootDone;
    auto engine = Engine();
    // The amounts all differ, so each expected value points to one kind: 10, 9, 3, 7, 2, 4 are
    // kinds 0, 6, 5, 2, 1, 4. The amount 1 of kind 3 is not among what the host gets.
    const int32_t amounts[kRootCounterKinds] = {10, 2, 7, 1, 4, 3, 9};
    for (uint8_t kind = 0; kind < kRootCounterKinds; ++kind) {
        FRoot.AddToCounter(kind, amounts[kind]);
    }
    FRoot.StartTime = LocalSecondsToDateTime(1700000000);
    FRoot.EndTime = LocalSecondsToDateTime(1700000000 + 3725);
    engine->OnRootDone.Fire(*engine, &FRoot, 1);
    // Seen, server versions, unchanged, sent, mirrored, failures; then the elapsed time.
    ASSERT_EQ(FHost.Values.size(), 7u);
    EXPECT_EQ(std::vector<int64_t>(FHost.Values.begin(), FHost.Values.begin() + 6),
              (std::vector<int64_t>{10, 9, 3, 7, 2, 4}));
    // A duration, not a date: one hour, two minutes and five seconds.
    EXPECT_EQ(FHost.Values[6], 3725);
    // Equal times give exactly 0, with nothing added by the conversion to seconds.
    EXPECT_EQ(HostElapsedTime(FRoot.StartTime, FRoot.StartTime), 0);
}

TEST_F(CallbackLayer, OneEventFeedsOneOfTwoSlotsAndBooleansKeepTheirPlace)
{
    FParams.OnSnapshotOpened = Notified<kSnapshotOpened>;
    FParams.OnSnapshotOpenFailed = Notified<kSnapshotOpenFailed>;
    FParams.OnProgramsBeforeDone = ProgramsDone;
    FParams.OnFolderEntered = FolderEntered;
    auto engine = Engine();
    // Both slots are set, so the Boolean alone decides which is called: true goes to
    // OnSnapshotOpened, false to OnSnapshotOpenFailed.
    engine->OnSnapshotOpened.Fire(*engine, true);
    engine->OnSnapshotOpened.Fire(*engine, false);
    engine->OnProgramsBeforeDone.Fire(*engine, true, 1);
    engine->OnProgramsBeforeDone.Fire(*engine, false, 1);
    TKsCallbackLocalListThread lister(WorkerSettings(), -1, &FRoot, 1);
    lister.OnFolderEntered.Fire(lister, &FRoot, "photos/2024/", 1);
    // A folder without a closing slash gets one, "music" becoming "music/", while "photos/2024/"
    // keeps its single slash.
    lister.OnFolderEntered.Fire(lister, &FRoot, "music", 1);
    EXPECT_EQ(FHost.Slots, (std::vector<std::string>{kSnapshotOpened, kSnapshotOpenFailed, "OnProgramsBeforeDone",
                                                     "OnProgramsBeforeDone", "OnFolderEntered", "OnFolderEntered"}));
    EXPECT_EQ(FHost.Values, (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(FHost.BackupIDs, std::vector<int64_t>(6, 4242)) << "the Boolean does not take BackupID's place";
    EXPECT_EQ(FHost.Texts, (std::vector<std::string>{"photos/2024/", "music/"}));
}

TEST_F(CallbackLayer, TheHostStopsTheRunThroughTheEnginesOwnFlag)
{
    FParams.OnQueryContinue = Stops;
    auto engine = Engine();
    bool goOn = true;
    // The host gets a pointer to a byte while the engine passes a bool by reference, so the 0 the
    // host writes has to be carried back into goOn.
    engine->OnQueryContinue.Fire(*engine, nullptr, 1, goOn);
    EXPECT_FALSE(goOn);
    EXPECT_EQ(FHost.Values, (std::vector<int64_t>{1})) << "true on entry";

    FParams.OnQueryContinue = nullptr;
    // A second engine is needed, since the first still holds its copy with the slot set. goOn is
    // set to true again because the first call left it false.
    auto silent = Engine();
    goOn = true;
    silent->OnQueryContinue.Fire(*silent, nullptr, 1, goOn);
    EXPECT_TRUE(goOn) << "nobody answers: the run goes on";
}

TEST_F(CallbackLayer, HandlersReadTheEnginesCopyNotTheHostsRecord)
{
    FParams.OnEcho = Notified<kEcho>;
    auto engine = Engine();
    // The host changes its record once the run has its copy: the run does not see it.
    FParams.OnEcho = nullptr;
    // With 1 in the host's record and 4242 in the copy, the recorded BackupID shows which of the
    // two a handler read.
    FParams.BackupID = 1;
    FParams.OnTransactionStarted = Greeted;
    engine->OnTransactionStarted.Fire(*engine, "hello");
    // OnTransactionStarted was still null when the engine took its copy, so the slot filled in
    // afterwards is not called.
    EXPECT_TRUE(FHost.Slots.empty());

    // The watchdog is given the engine's settings and not FParams. It therefore still finds
    // OnEcho, which the host's record has lost by now.
    TKsCallbackWatchDogThread watchdog(engine->Settings(), 20000, -1);
    watchdog.OnEcho.Fire(watchdog);
    EXPECT_EQ(FHost.Slots, (std::vector<std::string>{kEcho}));
    EXPECT_EQ(FHost.BackupIDs, (std::vector<int64_t>{4242}));
}

TEST_F(CallbackLayer, NoExceptionOfTheHostLeavesAHandler)
{
    FParams.OnCommitStart = Raises;
    FParams.OnCounter = RaisesSomethingElse;
    auto engine = Engine();
    EXPECT_NO_THROW(engine->OnCommitStart.Fire(*engine));
    TKsCallbackBackupThread sender(WorkerSettings(), -1, &FRoot, 1);
    EXPECT_NO_THROW(sender.OnCounter.Fire(sender, &FRoot, 1, 2, 1));
    // EXPECT_NO_THROW would also pass if nothing had been called; the two entries prove that both
    // host functions ran and threw.
    EXPECT_EQ(FHost.Slots, (std::vector<std::string>{"raised", "raised"}));
}

TEST_F(CallbackLayer, EverySlotNilCallsNothing)
{
    // UserData points nowhere valid: any call would fail the test by crashing.
    FParams.UserData = reinterpret_cast<void*>(uintptr_t{1});
    // The slots are all still null from the fixture's constructor, so each event below has to
    // check its slot before it calls, and UserData is never followed.
    auto engine = Engine();
    const TKsFileVersionItem item = Item();
    TKsTransferProgress progress;
    engine->OnTransactionStarted.Fire(*engine, "hello");
    engine->OnRootDone.Fire(*engine, &FRoot, 1);
    engine->OnMirrorFileToDelete.Fire(*engine, item, &FRoot, 1);
    bool goOn = true;
    engine->OnQueryContinue.Fire(*engine, nullptr, 1, goOn);
    // With no host function to answer, the flag keeps the value it came with.
    EXPECT_TRUE(goOn);
    TKsCallbackBackupThread sender(WorkerSettings(), -1, &FRoot, 1);
    // The workers' events go through the same check as the engine's, for the sender, the restorer
    // and the lister, including events that carry a file, paths or a source.
    sender.OnTransferBegin.Fire(sender, &FRoot, item, progress, 1);
    sender.OnQuota.Fire(sender, &FRoot, 1, 3, item);
    TKsCallbackRestoreThread restorer(WorkerSettings(), -1, &FRoot, 3);
    restorer.OnReplaceFile.Fire(restorer, &FRoot, "/tmp/a", "/tmp/b", 3);
    TKsBackupSource source(item, "", false, "/srv/");
    TKsCallbackLocalListThread lister(WorkerSettings(), -1, &FRoot, 1);
    lister.OnSourceAdded.Fire(lister, &FRoot, source, 1);
}
