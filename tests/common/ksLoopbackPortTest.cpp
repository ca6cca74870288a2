// The test support's loopback ports: distinct within a process, outside the kernel's ephemeral
// range, free to bind, and kept from every other test process while this one runs.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ksConnection.h"
#include "ksLoopbackPort.h"

TEST(LoopbackPort, PortsAreDistinctBelowTheEphemeralRangeBindableAndLockedForThisProcess)
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    uint32_t low = 32768;
    uint32_t high = 0;
    range >> low >> high;
    std::set<uint16_t> ports;
    for (int i = 0; i < 20; ++i) {
        const uint16_t port = FreeLoopbackPort();
        EXPECT_TRUE(ports.insert(port).second) << "port " << port << " given twice";
        EXPECT_LT(port, low);
        EXPECT_GE(port, 1024);
        // A server can listen there now.
        EXPECT_NO_THROW(TKsListener("127.0.0.1", port)) << port;
        // Another process (another open file description) cannot take its lock.
        const std::string lock = "/tmp/ks-test-ports/" + std::to_string(port);
        const int handle = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(handle, 0) << lock;
        EXPECT_NE(::flock(handle, LOCK_EX | LOCK_NB), 0) << lock;
        ::close(handle);
    }
}
