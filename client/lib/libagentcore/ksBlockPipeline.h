#pragma once
// The road of one block between its plain bytes and its stored bytes, as the backup and the
// restore drivers run it: plain, compressed, encrypted, then the MD5 of the stored bytes; and
// back: MD5 of the received bytes, decrypted, inflated. One routine each way, so the engine,
// the drivers and the benchmark all measure and run the same code.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ksAlgoRegistry.h"

// The modules a block goes through, as the engine picked them; null for none.
struct TKsBlockModules {
    const TKsCompressAlgo* Compress = nullptr;
    const TKsEncryptAlgo* Encrypt = nullptr;
    // The run's pass phrase, owned by the caller; required with Encrypt.
    const std::string* PassPhrase = nullptr;
};

// The kinds of module, as the transform events carry them.
inline constexpr uint8_t kKsCompressKind = 0;
inline constexpr uint8_t kKsEncryptKind = 1;

// What a caller follows of one block on its way to the stored form (the sender tells its host
// from here). The calls come on KsStoreBlock's thread, in this order: for each module picked,
// TransformStart and TransformDone; then Ready; then, when a hash is asked for, HashStart and
// HashDone. An exception a watcher raises goes through KsStoreBlock to its caller.
class TKsStoreBlockWatcher {
public:
    // Module Name of Kind (0 compression, 1 encryption) is about to turn Size bytes.
    virtual void TransformStart(uint8_t Kind, const std::string& Name, size_t Size) = 0;
    // It made Size bytes, or failed (Ok false; so does an encryption without a pass phrase).
    // False ends the block here: KsStoreBlock answers false (a failed module always ends it).
    virtual bool TransformDone(uint8_t Kind, const std::string& Name, size_t Size, bool Ok) = 0;
    // The Size stored bytes are complete.
    virtual void Ready(size_t Size) = 0;
    virtual void HashStart(size_t Size) = 0;
    virtual void HashDone(size_t Size) = 0;

protected:
    ~TKsStoreBlockWatcher() = default;
};

// The watcher calls of one block written down as they come, to be told later to the watcher
// they stand for: a block stored on one thread is so followed on another (the sender's) in
// the order KsStoreBlock gives, as if it were stored there. Used by one thread at a time.
class TKsStoreBlockSteps final : public TKsStoreBlockWatcher {
public:
    // Forgets the steps written down; Ended and the room kept for the steps stay.
    void Clear() { FSteps.clear(); }
    // While set, each TransformDone ends the block (KsStoreBlock then stops after that module).
    // Any thread, also while the block is stored.
    void SetEnded(bool Value) { FEnded.store(Value); }

    void TransformStart(uint8_t Kind, const std::string& Name, size_t Size) override;
    bool TransformDone(uint8_t Kind, const std::string& Name, size_t Size, bool Ok) override;
    void Ready(size_t Size) override;
    void HashStart(size_t Size) override;
    void HashDone(size_t Size) override;

    // Tells Watcher every step written down, in order. False when Watcher ended the block at a
    // TransformDone: the steps after it are not told.
    bool TellTo(TKsStoreBlockWatcher& Watcher) const;

private:
    enum class TCall : uint8_t { TransformStart, TransformDone, Ready, HashStart, HashDone };
    struct TStep {
        TCall Call;
        uint8_t Kind;
        const std::string* Name; // the module's own name, which lives as long as the module
        size_t Size;
        bool Ok;
    };
    std::vector<TStep> FSteps;
    std::atomic<bool> FEnded{false};
};

// Turns the Size plain bytes of Block into their stored form, in Block with Size its length:
// compressed, then encrypted, in Work (a caller that sends many blocks keeps one Work and one
// Block, so a block costs no allocation and no module set-up). Hash, when not null, gets the
// MD5 text of the stored bytes (Work's hasher). Watcher, when not null, follows the steps.
// False when a module fails, Encrypt comes without a pass phrase, the hash cannot be computed
// or the watcher ends the block; Block then holds nothing worth sending. Raises nothing of
// its own.
bool KsStoreBlock(TKsModuleWorkspace& Work, const TKsBlockModules& Modules, TKsBlockBuffer& Block, size_t& Size,
                  std::string* Hash, TKsStoreBlockWatcher* Watcher = nullptr);

// Turns the Size received bytes of Block back into plain bytes: Hash, when not null, first gets
// the MD5 text of the received bytes; then they are decrypted and inflated. More than Limit
// plain bytes (what the file still lacks, never more than the largest plain block) fail the
// block, compressed or not, with Work's OutputPastLimit set; inflating stops at the limit. False
// too when a module fails (a damaged stream) or Encrypt comes without a pass phrase. Never
// raises.
bool KsRestoreBlock(TKsModuleWorkspace& Work, const TKsBlockModules& Modules, TKsBlockBuffer& Block, size_t& Size,
                    size_t Limit, std::string* Hash);

// The most stored bytes a block may hold whose plain bytes may not pass PlainLimit: what the
// compression may add at worst, and room for a cipher's padding.
size_t KsStoredBlockLimit(const TKsBlockModules& Modules, size_t PlainLimit);

// The plain size of a block a server keeps unless its administrator allows larger ones (its
// MaxBlocksSize), and so the size a client cuts files into unless told otherwise.
inline constexpr size_t kKsDefaultPlainBlockLimit = size_t{10} << 20;

// The largest plain block a restore takes, whatever the version's size or a block's header say:
// the default above, or the BlockSize this client cuts files into when larger (backups of a
// server that allows larger blocks). A block past it cannot come from such a backup, and a
// hostile or damaged answer must not make one block take more memory than that.
size_t KsPlainBlockLimit(int32_t BlockSize);
