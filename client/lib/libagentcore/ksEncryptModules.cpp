/*
 * Binds each cipher class to a module name through a pair of callbacks instantiated from
 * templates. A callback fetches the thread's keyed cipher from the workspace and transforms the
 * block in place; an exception is traced and becomes false, so none from the cipher work reaches
 * the caller.
 */
#include "ksEncryptModules.h"

#include "ksDcpBlowfish.h"
#include "ksDcpDes.h"
#include "ksDcpRc6.h"
#include "ksDcpRijndael.h"
#include "ksDcpSerpent.h"
#include "ksDcpTwofish.h"
#include "ksDebugTrace.h"

namespace {

template <typename Cipher>
bool EncryptBlock(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size, const std::string& PassPhrase)
{
    try {
        TDCP_blockcipher& cipher = Work.KeyedCipher(&KsMakeCipher<Cipher>, PassPhrase);
        // Source and destination are the same buffer, and Size stays as it was because nothing is
        // padded.
        cipher.EncryptData(Block.Data(), Block.Data(), Size);
        return true;
    } catch (...) {
        TraceFailure("EncryptBlock");
        return false;
    }
}

template <typename Cipher>
bool DecryptBlock(TKsModuleWorkspace& Work, TKsBlockBuffer& Block, size_t& Size, const std::string& PassPhrase)
{
    try {
        TDCP_blockcipher& cipher = Work.KeyedCipher(&KsMakeCipher<Cipher>, PassPhrase);
        cipher.DecryptData(Block.Data(), Block.Data(), Size);
        return true;
    } catch (...) {
        TraceFailure("DecryptBlock");
        return false;
    }
}

template <typename Cipher>
constexpr TKsEncryptModuleEntry Entry(const char* Name)
{
    return {Name, &EncryptBlock<Cipher>, &DecryptBlock<Cipher>};
}

const TKsEncryptModuleEntry kModules[] = {
    Entry<TDCP_blowfish>("blowfish"), Entry<TDCP_rijndael>("rijndael"), Entry<TDCP_serpent>("serpent"),
    Entry<TDCP_des>("des"),           Entry<TDCP_3des>("3des"),         Entry<TDCP_rc6>("rc6"),
    Entry<TDCP_twofish>("twofish"),
};

} // namespace

std::span<const TKsEncryptModuleEntry> KsEncryptModules()
{
    // The table has static storage, so the span stays valid after the call.
    return kModules;
}
