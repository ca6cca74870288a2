// Fuzzes the record decoders with property blocks as a peer could send them: every record of
// the session, transaction, backup, validator and user families, under the bare keys, under an
// element index and as lists, must decode or fail with the message layer's exceptions, and a
// list may never hold more elements than the block has properties.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksGatewayStack.h"
#include "ksUserRecords.h"
#include "ksValidatorRecords.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    TKsMessage message;
    TKsStackBase::ParsePropertyBlock(std::string(reinterpret_cast<const char*>(Data), Size), message);

    Decode(TKsGatewayStack::OpenSessionSettingsFields(), message);
    Decode(TKsGatewayStack::OpenSessionResultFields(), message);
    Decode(TKsGatewayStack::NetworkInfosFields(), message);
    Decode(TKsGatewayStack::ServerPublicInfosFields(), message);
    Decode(TKsBlockStack::BlockHeaderFields(), message);
    Decode(TKsBackupStack::FileVersionItemFields(), message);
    Decode(TKsBackupStack::RootVersionItemFields(), message);
    Decode(TKsGatewayStack::BackupFields(), message);
    Decode(TKsGatewayStack::ContentCountersFields(), message);
    Decode(TKsGatewayStack::RootOfBackupFields(), message);
    Decode(TKsGatewayStack::BackupVersionFields(), message);
    Decode(TKsGatewayStack::ValidatorFields(), message);
    Decode(TKsGatewayStack::ValidatorFilterFields(), message);
    Decode(TKsGatewayStack::BackupProgramFields(), message);
    Decode(TKsGatewayStack::UserFields(), message);
    Decode(TKsGatewayStack::UserQuotasFields(), message);
    Decode(TKsGatewayStack::TimeRangeFields(), message);
    Decode(TKsAdminStack::GroupFields(), message);
    Decode(TKsAdminStack::UserBackupAssociationFields(), message);
    return 0;
}
