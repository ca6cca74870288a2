/*
 * Keeps two name-keyed lists of adapters, one for compression and one for encryption, and looks
 * algorithms up in them. A single registry object owns both lists and loads the built-in modules
 * on first use, so lookups and later registrations find those modules already there. Registration
 * wraps plain function pointers in an adapter and appends it under the list's exclusive lock;
 * lookups take the same lock shared. Nothing here removes or replaces an adapter, so the pointers
 * handed out outlive the lock.
 */
#include "ksAlgoRegistry.h"

#include <mutex>

#include "ksCompressModules.h"
#include "ksDebugTrace.h"
#include "ksEncryptModules.h"
#include "ksText.h"

namespace {

// The debug trace's "+ Called" line of a registration.
void TraceRegistryCall(const char* Routine)
{
    TraceCall(Routine);
}

} // namespace

// Both registries, filled with the kernel's own modules the first time they are reached.
class TKsAlgoRegistry {
public:
    static TKsAlgoRegistry& Instance()
    {
        // Initialization of a local static runs once even when several threads arrive together;
        // the others wait until the constructor has filled both lists.
        static TKsAlgoRegistry registry;
        return registry;
    }

    bool AddCompress(const char* Name, TKsCompressProc Compress, TKsDecompressProc Decompress, TKsStoredBoundProc Bound)
    {
        // Traced before the checks in Add, so a rejected registration leaves a trace line too.
        TraceRegistryCall("RegisterInternalCompressModule");
        return Add(FCompress, Name,
                   [&] { return std::make_unique<TKsCompressAlgo>(Name, Compress, Decompress, Bound); });
    }

    bool AddEncrypt(const char* Name, TKsCipherProc Encrypt, TKsCipherProc Decrypt)
    {
        TraceRegistryCall("RegisterInternalEncryptModule");
        return Add(FEncrypt, Name, [&] { return std::make_unique<TKsEncryptAlgo>(Name, Encrypt, Decrypt); });
    }

    const TKsAlgoList& Compress() const { return FCompress; }
    const TKsAlgoList& Encrypt() const { return FEncrypt; }

private:
    TKsAlgoRegistry()
    {
        // The constructor calls the members directly: going through RegisterInternalCompressModule
        // would re-enter Instance() while its static is still being initialized.
        for (const TKsCompressModuleEntry& m : KsCompressModules()) {
            AddCompress(m.Name, m.Compress, m.Decompress, m.Bound);
        }
        for (const TKsEncryptModuleEntry& m : KsEncryptModules()) {
            AddEncrypt(m.Name, m.Encrypt, m.Decrypt);
        }
    }

    // Make runs only once the name has passed both checks, so a rejected registration builds no
    // adapter. The first holder of a name keeps it: registering "x" twice returns true, then
    // false.
    template <typename Maker>
    static bool Add(TKsAlgoList& List, const char* Name, Maker&& Make)
    {
        if (Name == nullptr) {
            return false;
        }
        // One exclusive lock spans the search and the append; otherwise two threads could both
        // find a name free and add it twice.
        std::unique_lock guard(List.FLock);
        for (const auto& item : List.FItems) {
            if (SameText(item->Name(), Name)) {
                return false;
            }
        }
        List.FItems.push_back(Make());
        return true;
    }

    TKsCompressAlgoList FCompress;
    TKsEncryptAlgoList FEncrypt;
};

bool TKsCompressAlgo::Compress(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size) const
{
    // Without a procedure the result is false, and Block and Size stay untouched.
    return FCompress != nullptr && FCompress(Work, Block, Size);
}

bool TKsCompressAlgo::Decompress(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size, size_t Limit) const
{
    return FDecompress != nullptr && FDecompress(Work, Block, Size, Limit);
}

size_t TKsCompressAlgo::MaxStoredSize(size_t PlainSize) const
{
    // With no bound procedure the plain size itself is the answer, so 4096 gives 4096.
    return FBound != nullptr ? FBound(PlainSize) : PlainSize;
}

bool TKsEncryptAlgo::Encrypt(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size,
                             const std::string& PassPhrase) const
{
    return FEncrypt != nullptr && FEncrypt(Work, Block, Size, PassPhrase);
}

bool TKsEncryptAlgo::Decrypt(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size,
                             const std::string& PassPhrase) const
{
    return FDecrypt != nullptr && FDecrypt(Work, Block, Size, PassPhrase);
}

size_t TKsAlgoList::Count() const
{
    std::shared_lock guard(FLock);
    return FItems.size();
}

const TKsAlgoAdapter& TKsAlgoList::Item(size_t Index) const
{
    std::shared_lock guard(FLock);
    // An index at or past Count() throws std::out_of_range. The reference stays usable after the
    // unlock because the list holds pointers, so growth moves those and not the adapters.
    return *FItems.at(Index);
}

const TKsAlgoAdapter* TKsAlgoList::Find(std::string_view Name) const
{
    std::shared_lock guard(FLock);
    for (const auto& item : FItems) {
        if (SameText(item->Name(), Name)) {
            return item.get();
        }
    }
    return nullptr;
}

std::vector<std::string> TKsAlgoList::Names() const
{
    std::shared_lock guard(FLock);
    std::vector<std::string> names;
    for (const auto& item : FItems) {
        // Names are copied, so the result is independent of later registrations.
        names.push_back(item->Name());
    }
    return names;
}

bool RegisterInternalCompressModule(const char* Name, TKsCompressProc Compress, TKsDecompressProc Decompress,
                                    TKsStoredBoundProc Bound)
{
    return TKsAlgoRegistry::Instance().AddCompress(Name, Compress, Decompress, Bound);
}

bool RegisterInternalEncryptModule(const char* Name, TKsCipherProc Encrypt, TKsCipherProc Decrypt)
{
    return TKsAlgoRegistry::Instance().AddEncrypt(Name, Encrypt, Decrypt);
}

const TKsAlgoList* GetAlgoList(TKsValidatorAlgoClass AlgoClass)
{
    TKsAlgoRegistry& registry = TKsAlgoRegistry::Instance();
    switch (AlgoClass) {
    case TKsValidatorAlgoClass::Encryption:
        return &registry.Encrypt();
    case TKsValidatorAlgoClass::Compression:
        return &registry.Compress();
    }
    // Reached only by a value cast from outside the enumerators handled above.
    return nullptr;
}

const TKsAlgoAdapter* FindAlgo(TKsAlgoKind Kind, std::string_view Name)
{
    TKsAlgoRegistry& registry = TKsAlgoRegistry::Instance();
    switch (Kind) {
    case TKsAlgoKind::Compression:
        return registry.Compress().Find(Name);
    case TKsAlgoKind::Encryption:
        return registry.Encrypt().Find(Name);
    }
    return nullptr;
}

const TKsAlgoAdapter* FindAlgoByName(const TKsAlgoList& List, std::string_view Name)
{
    return List.Find(Name);
}

const TKsCompressAlgo* FindCompressAlgo(std::string_view Name)
{
    // The downcast holds because AddCompress, the only way into this list here, creates nothing
    // but TKsCompressAlgo; a null from a failed lookup stays null.
    return static_cast<const TKsCompressAlgo*>(FindAlgo(TKsAlgoKind::Compression, Name));
}

const TKsEncryptAlgo* FindEncryptAlgo(std::string_view Name)
{
    return static_cast<const TKsEncryptAlgo*>(FindAlgo(TKsAlgoKind::Encryption, Name));
}
