// The registries of modules: their contents and order, lookups without regard to case, and
// registrations that are refused.
#include "ksAlgoRegistry.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

// The three stubs report success and touch neither block nor size, so a stub that wrongly replaced
// a real module would show as unchanged data.
bool NoCompress(TKsModuleWorkspace&, TKsBlockBuffer&, size_t&)
{
    return true;
}

bool NoDecompress(TKsModuleWorkspace&, TKsBlockBuffer&, size_t&, size_t)
{
    return true;
}

bool NoCipher(TKsModuleWorkspace&, TKsBlockBuffer&, size_t&, const std::string&)
{
    return true;
}

} // namespace

TEST(AlgoRegistryTest, KernelModulesInOrderUnderBothNumberings)
{
    const TKsAlgoList* encryption = GetAlgoList(TKsValidatorAlgoClass::Encryption);
    const TKsAlgoList* compression = GetAlgoList(TKsValidatorAlgoClass::Compression);
    ASSERT_NE(encryption, nullptr);
    ASSERT_NE(compression, nullptr);
    const std::vector<std::string> ciphers = {"blowfish", "rijndael", "serpent", "des", "3des", "rc6", "twofish"};
    const std::vector<std::string> compressors = {"deflate", "fastdeflate", "maxdeflate"};
    // Other tests may add modules after these; the kernel's come first.
    std::vector<std::string> names = encryption->Names();
    // Guards the begin() + 7 below, which would run past the end of a shorter list.
    ASSERT_GE(names.size(), ciphers.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7), ciphers);
    names = compression->Names();
    ASSERT_GE(names.size(), compressors.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), compressors);
    // The values just below and just above the two classes have no list: the answer is null, not a
    // neighbour's list.
    EXPECT_EQ(GetAlgoList(static_cast<TKsValidatorAlgoClass>(0)), nullptr);
    EXPECT_EQ(GetAlgoList(static_cast<TKsValidatorAlgoClass>(3)), nullptr);

    struct Case {
        TKsAlgoKind Kind;
        const char* Name;
        const char* Found; // nullptr: not found
    };
    // Three kinds of miss are mixed in with the hits: a name that exists only under the other kind
    // ("blowfish" as compression), a name in neither registry ("aes"), and a kind outside the two,
    // for which even "deflate" is not found.
    const Case cases[] = {
        {TKsAlgoKind::Compression, "DEFLATE", "deflate"},  {TKsAlgoKind::Encryption, "Blowfish", "blowfish"},
        {TKsAlgoKind::Encryption, "3DES", "3des"},         {TKsAlgoKind::Compression, "MaxDeflate", "maxdeflate"},
        {TKsAlgoKind::Compression, "blowfish", nullptr},   {TKsAlgoKind::Encryption, "deflate", nullptr},
        {TKsAlgoKind::Encryption, "aes", nullptr},         {TKsAlgoKind::Encryption, "", nullptr},
        {static_cast<TKsAlgoKind>(2), "deflate", nullptr},
    };
    for (const Case& c : cases) {
        const TKsAlgoAdapter* found = FindAlgo(c.Kind, c.Name);
        if (c.Found == nullptr) {
            EXPECT_EQ(found, nullptr) << c.Name;
        } else {
            ASSERT_NE(found, nullptr) << c.Name;
            EXPECT_EQ(found->Name(), c.Found);
        }
    }
    // Pointers are compared, not names: each way of looking up must lead to the same adapter
    // object.
    EXPECT_EQ(FindAlgoByName(*encryption, "RC6"), FindAlgo(TKsAlgoKind::Encryption, "rc6"));
    EXPECT_EQ(FindAlgoByName(*compression, "rc6"), nullptr);
    EXPECT_EQ(FindCompressAlgo("FastDeflate"), FindAlgo(TKsAlgoKind::Compression, "fastdeflate"));
    EXPECT_EQ(FindEncryptAlgo("Serpent"), FindAlgo(TKsAlgoKind::Encryption, "serpent"));
}

TEST(AlgoRegistryTest, RegistrationsOfTakenNamesAreRefusedAndTheFirstStays)
{
    const TKsEncryptAlgo* des = FindEncryptAlgo("des");
    ASSERT_NE(des, nullptr);
    // Taken before the refused calls, so that a duplicate appended behind the first entry shows in
    // the count even though lookups would still find the first.
    const size_t count = GetAlgoList(TKsValidatorAlgoClass::Encryption)->Count();
    // Refused for three reasons: the exact name, the name in another case, and no name at all. The
    // compression registry below treats "Deflate" like "DES" here.
    EXPECT_FALSE(RegisterInternalEncryptModule("des", &NoCipher, &NoCipher));
    EXPECT_FALSE(RegisterInternalEncryptModule("DES", &NoCipher, &NoCipher));
    EXPECT_FALSE(RegisterInternalEncryptModule(nullptr, &NoCipher, &NoCipher));
    EXPECT_FALSE(RegisterInternalCompressModule("Deflate", &NoCompress, &NoDecompress));
    EXPECT_EQ(GetAlgoList(TKsValidatorAlgoClass::Encryption)->Count(), count);
    // The same address as before: the refused calls neither replaced nor moved the adapter, so a
    // pointer obtained earlier still holds.
    EXPECT_EQ(FindEncryptAlgo("des"), des);

    // The first "des" still encrypts: a no-op module would leave the bytes as they are.
    TKsModuleWorkspace work;
    TKsBlockBuffer block;
    std::memcpy(block.Reserve(8), "12345678", 8);
    size_t size = 8;
    // The size goes in by reference and may come back changed, so the check below compares the
    // first eight bytes whatever it is now.
    ASSERT_TRUE(des->Encrypt(work, block, size, "phrase"));
    EXPECT_NE(std::string(reinterpret_cast<const char*>(block.Data()), 8), "12345678");

    // A new name is taken, in either registry, and found afterwards; one without callbacks
    // fails its calls.
    EXPECT_TRUE(RegisterInternalCompressModule("registrytest", nullptr, nullptr));
    const TKsCompressAlgo* added = FindCompressAlgo("RegistryTest");
    ASSERT_NE(added, nullptr);
    EXPECT_FALSE(added->Compress(work, block, size));
    EXPECT_FALSE(added->Decompress(work, block, size, 100));
    // With no callbacks the bound is the plain size itself: 100 in, 100 out, with nothing added.
    EXPECT_EQ(added->MaxStoredSize(100), 100U);
    // The name was just taken for compression and is still free here, since each registry checks
    // its own names.
    EXPECT_TRUE(RegisterInternalEncryptModule("registrytest", nullptr, nullptr));
    ASSERT_NE(FindEncryptAlgo("registrytest"), nullptr);
    EXPECT_FALSE(FindEncryptAlgo("registrytest")->Encrypt(work, block, size, "phrase"));
}
