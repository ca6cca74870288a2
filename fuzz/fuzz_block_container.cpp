// Fuzzes the block container reader with stored files as a damaged or hostile disk could
// hold them: the container is indexed and every block read. Whatever the input, the index
// never reaches past the file, every indexed block reads back whole with its indexed size,
// and reading past the last block fails without raising.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ksBlockFileStream.h"

namespace {

void Check(bool Condition)
{
    if (!Condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    auto file = std::make_unique<TKsMemoryStream>(std::vector<uint8_t>(Data, Data + Size));
    TKsBlockFileStream container(std::move(file), TKsBlockStreamMode::Read, EmptyStoredFileInfo(),
                                 EmptyAlgorithmField());
    Check(container.BlockCount() >= 0);
    int64_t total = 0;
    for (int32_t i = 0; i < container.BlockCount(); ++i) {
        TKsMemoryStream dest;
        std::string hash;
        bool finished = false;
        Check(container.ReadBlock(dest, hash, finished));
        Check(dest.Size() == container.BlockSize(i));
        Check(hash.size() < TKsBlockFileStream::kHashSize);
        Check(finished == (i + 1 == container.BlockCount()));
        total += dest.Size() + TKsBlockFileStream::kBlockHeaderSize;
    }
    Check(total <= static_cast<int64_t>(Size));
    if (container.BlockCount() > 0 || container.IsDamaged()) {
        TKsMemoryStream past;
        std::string hash;
        bool finished = false;
        Check(!container.ReadBlock(past, hash, finished));
    }
    return 0;
}
