// The gateway's decoding of list and packet replies, from memory: the property block of a
// reply parsed into a message and its elements decoded into records, as the list and packet
// readers do once the bytes have arrived. User lists of 1000 and 100000 elements; the stored
// versions a backup has lost, in packets of 100, 1000 and 100000 of them. The cost per
// element of a large reply should stay close to that of a small one (items/s in the output).
// A large reply's memory is handed back to the system between iterations; where page faults
// are costly (virtual machines) that hides the decoding, so run with freed memory kept:
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=8000000000:glibc.malloc.mmap_threshold=4000000000
//   bench_linkgate_decode --benchmark_min_time=3

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ksBrowseRecords.h"
#include "ksText.h"
#include "ksUserRecords.h"

namespace {

// The block text a server writes for Message, with its lines in the order a connection's
// reader hands them to the parser (last line first), so that the parsed message holds its
// parts as one read from a connection does; then the message end.
std::string BlockText(const TKsMessage& Message)
{
    std::string text;
    for (auto it = Message.Parts.rbegin(); it != Message.Parts.rend(); ++it) {
        const TKsMessagePart& part = *it;
        text += part.Name;
        text += ':';
        text += part.Value;
        text += '\n';
    }
    text += "\r\n\r\n";
    return text;
}

TKsUserStruct User(int64_t ID)
{
    TKsUserStruct user{};
    user.UserID = ID;
    CopyToCharArray(user.UserName, Format("user%d", ID));
    CopyToCharArray(user.UserFullName, Format("User number %d of the staff", ID));
    CopyToCharArray(user.LastIP, "192.168.10.24");
    user.ServerPort = 1986;
    user.Rights = 0x3F;
    user.GroupID = 2;
    CopyToCharArray(user.GroupDomain, "corp");
    user.VQSoft = 1000;
    user.VQHard = 2000;
    user.SQSoft = int64_t{1} << 30;
    user.SQHard = int64_t{2} << 30;
    return user;
}

TKsUnavailableStoredVersionStruct Version(int64_t ID)
{
    TKsUnavailableStoredVersionStruct version{};
    version.VID = ID;
    version.FID = ID / 3;
    version.RID = 7;
    CopyToCharArray(version.RootPath, "/home/ann/documents");
    CopyToCharArray(version.RelativeFilePath, Format("projects/2026/report %d.odt", ID));
    return version;
}

void BM_DecodeUserList(benchmark::State& State)
{
    const int64_t count = State.range(0);
    std::vector<TKsUserStruct> users;
    for (int64_t id = 1; id <= count; ++id) {
        users.push_back(User(id));
    }
    TKsMessage reply;
    EncodeRecordList(TKsAdminStack::UserFields(), users, reply);
    const std::string text = BlockText(reply);
    for (auto _ : State) {
        TKsMessage message;
        message.GrowBy = 50;
        TKsStackBase::ParsePropertyBlock(text, message);
        TKsUserStructs decoded;
        DecodeRecordList(TKsAdminStack::UserFields(), message, decoded);
        benchmark::DoNotOptimize(decoded.data());
    }
    State.SetItemsProcessed(State.iterations() * count);
    State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeUserList)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The parsing of the block alone, to tell its share from the decoding's.
void BM_ParseUserList(benchmark::State& State)
{
    const int64_t count = State.range(0);
    std::vector<TKsUserStruct> users;
    for (int64_t id = 1; id <= count; ++id) {
        users.push_back(User(id));
    }
    TKsMessage reply;
    EncodeRecordList(TKsAdminStack::UserFields(), users, reply);
    const std::string text = BlockText(reply);
    for (auto _ : State) {
        TKsMessage message;
        message.GrowBy = 50;
        TKsStackBase::ParsePropertyBlock(text, message);
        const TKsPropertyLookup lookup(message);
        benchmark::DoNotOptimize(&lookup);
    }
    State.SetItemsProcessed(State.iterations() * count);
}
BENCHMARK(BM_ParseUserList)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecodeMissingVersionPackets(benchmark::State& State)
{
    const int64_t count = State.range(0);
    constexpr int64_t kPacket = 100;
    std::vector<std::string> packets;
    for (int64_t first = 0; first < count; first += kPacket) {
        TKsMessage packet;
        const int64_t take = std::min(kPacket, count - first);
        TKsStackBase::AddIntegerProperty(packet, "PacketCount", static_cast<int32_t>(take));
        TKsStackBase::AddBoolProperty(packet, "IsLastPacket", first + take >= count);
        for (int64_t i = 0; i < take; ++i) {
            EncodeRecord(TKsAdminStack::UnavailableStoredVersionFields(), Version(first + i + 1), packet,
                         static_cast<int32_t>(i));
        }
        packets.push_back(BlockText(packet));
    }
    int64_t bytes = 0;
    for (const std::string& packet : packets) {
        bytes += static_cast<int64_t>(packet.size());
    }
    for (auto _ : State) {
        TKsUnavailableStoredVersionStructs decoded;
        for (const std::string& text : packets) {
            TKsMessage message;
            message.GrowBy = 100;
            TKsStackBase::ParsePropertyBlock(text, message);
            const TKsPropertyLookup lookup(message);
            bool found = false;
            benchmark::DoNotOptimize(KsReadWireValue(lookup, "IsLastPacket", wtBoolean, true, {}, found));
            DecodeRecordList(TKsAdminStack::UnavailableStoredVersionFields(), lookup, decoded, "PacketCount", wtInt64);
        }
        benchmark::DoNotOptimize(decoded.data());
    }
    State.SetItemsProcessed(State.iterations() * count);
    State.SetBytesProcessed(State.iterations() * bytes);
}
BENCHMARK(BM_DecodeMissingVersionPackets)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
