/*
 * Checks that the password hash is 64 uppercase hexadecimal digits, that it depends on nothing but
 * its input, and how it treats null and short buffers. Each expected value is computed by the same
 * function, once in this process and once in a forked child, so a hash seeded per process would
 * show as a difference.
 */
#include "profilestore.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string Hash(const std::string& Password)
{
    char buffer[256];
    // The filler is no hexadecimal digit, so a missing terminator or a short result would show up
    // in the returned text.
    std::memset(buffer, 'x', sizeof buffer);
    ksbHashObject(Password.data(), static_cast<int32_t>(Password.size()), buffer, 254);
    return buffer;
}

// The hash as another process computes it.
std::string HashInChild(const std::string& Password)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return "";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string text = Hash(Password);
        const ssize_t written = ::write(pipeEnds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    // The parent has closed its write end, so read returns 0 once the child exits; otherwise the
    // loop would block.
    std::string text;
    char chunk[128];
    for (int i = 0; i < 100; ++i) {
        const ssize_t got = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

} // namespace

TEST(ProfileStoreTest, HashIsDeterministicAndDefined)
{
    const std::string secret = Hash("secret");
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(HashInChild("secret"), secret);
    EXPECT_NE(Hash("Secret"), secret);

    const std::string empty = Hash("");
    EXPECT_EQ(empty.size(), 64u);
    EXPECT_EQ(HashInChild(""), empty);
    char buffer[256] = {};
    // A null password counts as empty even with a length of 5.
    ksbHashObject(nullptr, 5, buffer, 254);
    EXPECT_EQ(std::string(buffer), empty);

    // A limit of 10 yields the first 10 digits; the eleventh byte holds the terminator.
    char small[11] = {};
    EXPECT_EQ(ksbHashObject("secret", 6, small, 10), 0);
    EXPECT_EQ(std::string(small), secret.substr(0, 10));
    EXPECT_EQ(ksbHashObject("secret", 6, nullptr, 254), 0);
}
