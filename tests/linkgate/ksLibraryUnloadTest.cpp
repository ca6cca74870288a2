// The shared library as a program loads it: its pool disconnects its sockets and joins its
// timer thread when the library is unloaded.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "ksLinkgateTestSupport.h"

TEST(LibraryUnloadTest, UnloadDisconnectsThePool)
{
    TKsScriptedPeer peer(ServerLikeReply);
    void* library = ::dlopen(KS_LINKGATE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    using TTestConnection = uint32_t (*)(TKsConnectionSettings);
    auto testConnection = reinterpret_cast<TTestConnection>(::dlsym(library, "ksbTestConnection"));
    ASSERT_NE(testConnection, nullptr);
    // Only the exports are visible: the pool's own names are not.
    EXPECT_EQ(::dlsym(library, "ksbHashObject"), nullptr);
    EXPECT_EQ(testConnection(PeerSettings(peer.Port())), 0x80000000u);
    ASSERT_TRUE(WaitUntil([&] { return peer.OpenCount() == 1; }));
    EXPECT_EQ(::dlclose(library), 0);
    // The free socket the probe left in the pool was closed by the unload.
    EXPECT_TRUE(WaitUntil([&] { return peer.OpenCount() == 0; }));
}
