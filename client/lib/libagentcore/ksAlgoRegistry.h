#pragma once
// The kernel's two registries of modules by name: compression modules ("deflate",
// "fastdeflate", "maxdeflate") and encryption modules ("blowfish", "rijndael", "serpent",
// "des", "3des", "rc6", "twofish"). A backup names its modules; the engine looks them up
// before a run and for each block it sends or receives.
//
// The registries are filled with the kernel's own modules, in that order, the first time any
// function here is called, and are only read afterwards unless a caller registers another
// module. Lookups and registrations may come from any thread (see TKsAlgoList). Items are
// never removed, so a found item stays valid until the library is unloaded.
//
// Module callbacks work on the Size bytes at the start of a TKsBlockBuffer and on the calling
// thread's TKsModuleWorkspace. On true the buffer holds the result and Size its length; on
// false the engine fails the block. A callback never raises: a library error, a cipher error,
// an allocation failure or a decompression limit all give false.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ksBlockStack.h"
#include "ksModuleWorkspace.h"

// Compresses Block in Work's spare buffer and swaps the two.
using TKsCompressProc = bool (*)(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size);
// The reverse; more than Limit output bytes fail the call. On false Block and Size are as
// they were.
using TKsDecompressProc = bool (*)(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size, size_t Limit);
// The largest stored size a plain block of PlainSize bytes can take.
using TKsStoredBoundProc = size_t (*)(size_t PlainSize);
// Encrypts or decrypts Block in place, keyed from PassPhrase; Size does not change.
using TKsCipherProc = bool (*)(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size,
                               const std::string& PassPhrase);

// The kinds FindAlgo takes: the numbering of the protocol's algorithm classes.
enum class TKsAlgoKind : int32_t { Compression = 0, Encryption = 1 };
// The classes GetAlgoList takes: the numbering of the validator classes.
enum class TKsValidatorAlgoClass : int32_t { Encryption = 1, Compression = 2 };

// One module: its name (the registry key, compared without regard to case).
class TKsAlgoAdapter {
public:
    explicit TKsAlgoAdapter(std::string Name) : FName(std::move(Name)) {}
    virtual ~TKsAlgoAdapter() = default;
    TKsAlgoAdapter(const TKsAlgoAdapter&) = delete;
    TKsAlgoAdapter& operator=(const TKsAlgoAdapter&) = delete;

    const std::string& Name() const { return FName; }

private:
    std::string FName;
};

class TKsCompressAlgo : public TKsAlgoAdapter {
public:
    TKsCompressAlgo(std::string Name, TKsCompressProc Compress, TKsDecompressProc Decompress, TKsStoredBoundProc Bound)
        : TKsAlgoAdapter(std::move(Name)), FCompress(Compress), FDecompress(Decompress), FBound(Bound)
    {
    }

    // The callback's result; false without a callback.
    bool Compress(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size) const;
    bool Decompress(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size, size_t Limit) const;
    // The largest stored size of a plain block of PlainSize bytes; PlainSize itself for a
    // module that does not say.
    size_t MaxStoredSize(size_t PlainSize) const;

private:
    TKsCompressProc FCompress;
    TKsDecompressProc FDecompress;
    TKsStoredBoundProc FBound;
};

class TKsEncryptAlgo : public TKsAlgoAdapter {
public:
    TKsEncryptAlgo(std::string Name, TKsCipherProc Encrypt, TKsCipherProc Decrypt)
        : TKsAlgoAdapter(std::move(Name)), FEncrypt(Encrypt), FDecrypt(Decrypt)
    {
    }

    // The callback's result; false without a callback.
    bool Encrypt(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size, const std::string& PassPhrase) const;
    bool Decrypt(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size, const std::string& PassPhrase) const;

private:
    TKsCipherProc FEncrypt;
    TKsCipherProc FDecrypt;
};

// The modules of one registry in registration order. Every read takes the list's lock
// shared and a registration takes it exclusively; items are never removed, so a reference to
// one stays valid.
class TKsAlgoList {
public:
    size_t Count() const;
    // std::out_of_range past the end.
    const TKsAlgoAdapter& Item(size_t Index) const;
    // The names in order.
    std::vector<std::string> Names() const;
    // The first item whose name equals Name without regard to case, else null.
    const TKsAlgoAdapter* Find(std::string_view Name) const;

private:
    friend class TKsAlgoRegistry;
    mutable std::shared_mutex FLock; // guards FItems
    std::vector<std::unique_ptr<TKsAlgoAdapter>> FItems;
};

class TKsCompressAlgoList : public TKsAlgoList {};
class TKsEncryptAlgoList : public TKsAlgoList {};

// False when Name is null or a module of that name (without regard to case) is registered
// already, which then stays; otherwise adds the module. Each call first writes its
// "+ Called" line to the debug trace.
bool RegisterInternalCompressModule(const char* Name, TKsCompressProc Compress, TKsDecompressProc Decompress,
                                    TKsStoredBoundProc Bound = nullptr);
bool RegisterInternalEncryptModule(const char* Name, TKsCipherProc Encrypt, TKsCipherProc Decrypt);

// The encryption list for TKsValidatorAlgoClass::Encryption, the compression list for
// Compression, null for any other value.
const TKsAlgoList* GetAlgoList(TKsValidatorAlgoClass AlgoClass);
// The first module of the kind's list whose name equals Name without regard to case; null
// when none does or for another kind.
const TKsAlgoAdapter* FindAlgo(TKsAlgoKind Kind, std::string_view Name);
// The same search in a given list.
const TKsAlgoAdapter* FindAlgoByName(const TKsAlgoList& List, std::string_view Name);
// FindAlgo of each kind, typed.
const TKsCompressAlgo* FindCompressAlgo(std::string_view Name);
const TKsEncryptAlgo* FindEncryptAlgo(std::string_view Name);
