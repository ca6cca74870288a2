// Fuzzes the decoders of the catalog browsing, storage check, event, history and
// administration records and of their commands' requests with property blocks as a peer
// could send them: under the bare keys, under an element index and as lists, each must
// decode or fail with the message layer's exceptions, texts never exceed their arrays, and a
// list never holds more elements than the block has properties.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ksAdminRecords.h"
#include "ksBrowseRecords.h"
#include "ksEventRecords.h"

namespace {

template <typename R>
void Decode(const TKsRecordFields<R>& Fields, const TKsMessage& Message)
{
    for (const int32_t index : {-1, 0, 1}) {
        try {
            R record{};
            DecodeRecord(Fields, Message, index, record);
        } catch (const EKsException&) {
            // A missing or malformed key: refused as it should be.
        }
    }
    try {
        std::vector<R> items;
        DecodeRecordList(Fields, Message, items);
        if (items.size() > Message.Parts.size()) {
            std::abort();
        }
    } catch (const EKsException&) {
    }
}

// The texts of the flat records that the peer fills must stay terminated within their arrays.
template <size_t N>
void CheckTerminated(const char (&Text)[N])
{
    if (std::memchr(Text, 0, N) == nullptr) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    TKsMessage message;
    TKsStackBase::ParsePropertyBlock(std::string(reinterpret_cast<const char*>(Data), Size), message);

    Decode(TKsGatewayStack::BackupFileFields(), message);
    Decode(TKsGatewayStack::BackupVersionItemFields(), message);
    Decode(TKsGatewayStack::SearchResultFields(), message);
    Decode(TKsGatewayStack::RootFileListRequestFields(), message);
    Decode(TKsGatewayStack::SearchRequestFields(), message);
    Decode(TKsAdminStack::UnavailableStoredVersionFields(), message);
    Decode(TKsGatewayStack::PendingEventFields(), message);
    Decode(TKsGatewayStack::ActionsHistoryFields(), message);
    Decode(TKsGatewayStack::PendingEventsRequestFields(), message);
    Decode(TKsGatewayStack::ClientEventRequestFields(), message);
    Decode(TKsGatewayStack::EventsHistoryRequestFields(), message);
    Decode(TKsGatewayStack::FlushEventLogRequestFields(), message);
    Decode(TKsAdminStack::UnregisterPendingEventRequestFields(), message);
    Decode(TKsAdminStack::StorageAccountFields(), message);
    Decode(TKsAdminStack::AccountStatsFields(), message);
    Decode(TKsAdminStack::ServerStatsFields(), message);
    Decode(TKsAdminStack::ServerObjectTestFields(), message);
    Decode(TKsAdminStack::ObserverRequestFields(), message);
    Decode(TKsAdminStack::ExportBackupRequestFields(), message);
    Decode(TKsAdminStack::ImportBackupRequestFields(), message);
    Decode(TKsGatewayStack::DatabaseBackupRequestFields(), message);
    Decode(TKsGatewayStack::DatabaseRestoreRequestFields(), message);

    try {
        TKsStorageAccountStruct account{};
        TKsAdminStack::DecodeStorageAccountStruct(message, -1, account);
        CheckTerminated(account.Name);
        CheckTerminated(account.Path);
        CheckTerminated(account.DisplayLocation);
    } catch (const EKsException&) {
    }
    try {
        TKsUnavailableStoredVersionStruct missing{};
        TKsAdminStack::DecodeUnavailableStoredVersionStruct(message, 0, missing);
        CheckTerminated(missing.RootPath);
        CheckTerminated(missing.RelativeFilePath);
    } catch (const EKsException&) {
    }
    return 0;
}
