/*
 * These tests drive the profile store through its C-style functions and compare whole results,
 * byte for byte, with hand-built expectations. Tests that need profiles first create a
 * TProfileFolder, which redirects XDG_CONFIG_HOME to a temporary folder, then write small ini
 * files into it and call the store. Records are pre-filled with a known byte so that untouched and
 * cleared memory can be told apart. The environment is shared by the whole process, so the helper
 * objects must outlive the calls that depend on them.
 */
#include "profilestore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ksPolling.h"
#include "ksTempFolder.h"
#include "linkgate.h"

namespace {

// Points the profile store at a temporary profile folder for the test's life.
class TProfileFolder {
public:
    // FFolder is declared before the other members, so its path already exists here. The variable
    // is set before the subfolders are made, and the destructor body puts it back before FFolder
    // itself is destroyed.
    TProfileFolder()
    {
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        FHadPrevious = previous != nullptr;
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned.
        FPrevious = previous != nullptr ? previous : "";
        ::setenv("XDG_CONFIG_HOME", FFolder.Path().c_str(), 1);
        std::filesystem::create_directories(Folder() + "/users");
        std::filesystem::create_directories(Folder() + "/servers");
    }
    ~TProfileFolder()
    {
        if (FHadPrevious) {
            ::setenv("XDG_CONFIG_HOME", FPrevious.c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    // The store works in this subfolder of XDG_CONFIG_HOME, not in the variable's folder itself,
    // as the expected paths in FoldersAreNamedAndMadePrivate show.
    std::string Folder() const { return FFolder.Path() + "/vault"; }
    // Writes Name of the profile folder with Mode.
    void Write(const std::string& Name, const std::string& Text, mode_t Mode = 0600) const
    {
        // The mode is set after writing, so the result doesn't depend on the umask or on the mode
        // of a file being overwritten.
        WriteTextFile(Folder() + "/" + Name, Text);
        ::chmod((Folder() + "/" + Name).c_str(), Mode);
    }
    TKsTempFolder FFolder;

private:
    std::string FPrevious;
    bool FHadPrevious = false;
};

// Sets a variable of the environment for the test's life.
class TEnvironment {
public:
    TEnvironment(const char* Name, const char* Value) : FName(Name) { ::setenv(Name, Value, 1); }
    // The variable is removed, not restored, so use this only for names that have no earlier value
    // worth keeping. FName is a plain pointer and must stay valid until then; the string literal
    // used below does.
    ~TEnvironment() { ::unsetenv(FName); }

private:
    const char* FName;
};

// Compares padding and the bytes after string terminators as well, so both sides must start from a
// full fill. An expected record built without Filled could differ in bytes no field shows.
template <typename T>
bool SameBytes(const T& A, const T& B)
{
    return std::memcmp(&A, &B, sizeof(T)) == 0;
}

template <typename T>
T Filled(unsigned char Byte)
{
    T record;
    std::memset(&record, Byte, sizeof record);
    return record;
}

// The buffer starts without any zero byte, so the end of the returned string comes from the
// terminator that ksbHashObject writes.
std::string Hash(const std::string& Password)
{
    char buffer[256];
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
    // The child leaves through _exit so that it doesn't run the exit handlers or flush the buffers
    // it inherited from the test process.
    if (child == 0) {
        const std::string text = Hash(Password);
        const ssize_t written = ::write(pipeEnds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string text;
    char chunk[128];
    // The parent has closed its own write end, so read returns 0 once the child ends. A failed
    // fork or a failed write gives empty or short text, which then fails the caller's comparison.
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
    // Null data counts as empty input even though the length says 5.
    ksbHashObject(nullptr, 5, buffer, 254);
    EXPECT_EQ(std::string(buffer), empty);

    // The limit excludes the terminator: 10 allows ten digits and the array has an eleventh byte
    // for the zero. A short buffer gets the start of the hash, not an error.
    char small[11] = {};
    EXPECT_EQ(ksbHashObject("secret", 6, small, 10), 0);
    EXPECT_EQ(std::string(small), secret.substr(0, 10));
    EXPECT_EQ(ksbHashObject("secret", 6, nullptr, 254), 0);
}

TEST(ProfileStoreTest, UserProfileFillsOnlyItsFields)
{
    TProfileFolder profiles;
    const std::string longFolder(1500, 'w');
    // The blanks around the quoted password are dropped while those inside the quotes stay. The
    // first UserName wins over the later one, and the Password under [Else] must not replace the
    // one from [User].
    profiles.Write("users/alice.ini", "[User]\r\nUserName=alice@office\r\nPassword= \"  two blanks\" \r\n"
                                      "ServerID=main-server\r\nPassPhrase=open sesame\r\n"
                                      "WorkFolder=" +
                                          longFolder +
                                          "\r\nAlertName=nightly\r\n"
                                          "UserName=ignored\r\nOther=1\r\n[Else]\r\nPassword=not this\r\n");
    TKsUserSettings expected = Filled<TKsUserSettings>(0);
    std::strcpy(expected.UserName, "alice@office");
    std::strcpy(expected.Password, "  two blanks");
    std::strcpy(expected.ServerID, "main-server");
    std::strcpy(expected.PassPhrase, "open sesame");
    // The 1500 characters are cut to the field size less one; the last byte stays zero from the
    // fill.
    std::memset(expected.WorkFolder, 'w', sizeof expected.WorkFolder - 1);
    std::strcpy(expected.AlertName, "nightly");

    TKsUserSettings settings = Filled<TKsUserSettings>(0xAA);
    ASSERT_TRUE(ksbLoadUserByID("alice", &settings));
    EXPECT_TRUE(SameBytes(settings, expected));

    // A missing, refused or unnamed profile leaves the record as it was.
    profiles.Write("users/.hidden.ini", "[User]\nUserName=hidden\n");
    // From users, "../../outside" leads to this file. It exists and has the same mode as
    // alice.ini, as does .hidden.ini, so those two refusals must come from the ID and not from the
    // file.
    WriteTextFile(profiles.FFolder.File("outside.ini"), "[User]\nUserName=outside\n");
    ::chmod(profiles.FFolder.File("outside.ini").c_str(), 0600);
    const std::string tooLong(64, 'a');
    for (const char* id : {"nobody", ".hidden", "../../outside", "", tooLong.c_str()}) {
        SCOPED_TRACE(id);
        settings = Filled<TKsUserSettings>(0xAA);
        EXPECT_FALSE(ksbLoadUserByID(id, &settings));
        EXPECT_TRUE(SameBytes(settings, Filled<TKsUserSettings>(0xAA)));
    }
    EXPECT_FALSE(ksbLoadUserByID(nullptr, &settings));
    EXPECT_FALSE(ksbLoadUserByID("alice", nullptr));
}

TEST(ProfileStoreTest, ServerProfileFillsHostPortKeyAndRedirectFlag)
{
    TProfileFolder profiles;
    const std::string longHost(200, 'h');
    profiles.Write("servers/main.ini", "[server]\nhost=" + longHost + "\nPort=1985\nChannelKey=k3y\nAllowRedirect=1\n");
    // Section and key names match in either case, as the two files show together. A Port that
    // isn't a number loads as 0 and doesn't fail the profile.
    profiles.Write("servers/plain.ini", "[Server]\nHost=127.0.0.1\nPort=none\n");

    TKsConnectionSettings expected = Filled<TKsConnectionSettings>(0);
    std::memset(expected.Host, 'h', sizeof expected.Host - 1);
    expected.Port = 1985;
    std::strcpy(expected.ChannelKey, "k3y");
    expected.Flags = KSB_FLAG_ALLOW_REDIRECT;
    TKsConnectionSettings settings = Filled<TKsConnectionSettings>(0xAA);
    ASSERT_TRUE(ksbLoadServerByID("main", &settings));
    EXPECT_TRUE(SameBytes(settings, expected));

    expected = Filled<TKsConnectionSettings>(0);
    std::strcpy(expected.Host, "127.0.0.1");
    // The record still holds the first profile here, so equality also proves that its key, flag
    // and long host are cleared.
    ASSERT_TRUE(ksbLoadServerByID("plain", &settings));
    EXPECT_TRUE(SameBytes(settings, expected));

    settings = Filled<TKsConnectionSettings>(0xAA);
    EXPECT_FALSE(ksbLoadServerByID("missing", &settings));
    EXPECT_TRUE(SameBytes(settings, Filled<TKsConnectionSettings>(0xAA)));
}

TEST(ProfileStoreTest, DesktopAndPackageFillOnlyTheirByte)
{
    TProfileFolder profiles;
    TKsDesktopSettings desktop = Filled<TKsDesktopSettings>(0xAA);
    TKsPackageVersion version = Filled<TKsPackageVersion>(0xAA);
    EXPECT_FALSE(ksbLoadDesktopSettings(&desktop));
    EXPECT_FALSE(ksbGetPackageVersion(&version));
    EXPECT_TRUE(SameBytes(desktop, Filled<TKsDesktopSettings>(0xAA)));
    EXPECT_TRUE(SameBytes(version, Filled<TKsPackageVersion>(0xAA)));

    // 70000 is above 65535, the highest port number, and the load is refused instead of wrapping
    // to 4464.
    profiles.Write("desktop.ini", "[Desktop]\nPort=70000\n", 0644);
    EXPECT_FALSE(ksbLoadDesktopSettings(&desktop));
    profiles.Write("desktop.ini", "[Desktop]\nPort=4242\n", 0644);
    ASSERT_TRUE(ksbLoadDesktopSettings(&desktop));
    TKsDesktopSettings expectedDesktop = Filled<TKsDesktopSettings>(0);
    expectedDesktop.Port = 4242;
    EXPECT_TRUE(SameBytes(desktop, expectedDesktop));

    struct {
        const char* Text;
        // A package file without a Beta key still loads, with 0 as the value; only a missing file
        // made the call fail above.
        uint8_t Beta;
    } const cases[] = {{"[Package]\nBeta=1\n", 1}, {"[Package]\nBeta=0\n", 0}, {"[Package]\n", 0}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.Text);
        profiles.Write("package.ini", item.Text, 0644);
        version = Filled<TKsPackageVersion>(0xAA);
        ASSERT_TRUE(ksbGetPackageVersion(&version));
        TKsPackageVersion expectedVersion = Filled<TKsPackageVersion>(0);
        expectedVersion.Beta = item.Beta;
        EXPECT_TRUE(SameBytes(version, expectedVersion));
    }
}

TEST(ProfileStoreTest, FoldersAreNamedAndMadePrivate)
{
    TProfileFolder profiles;
    // With the whole tree gone, the calls below must create the parent folder as well as their
    // own; the empty name in the loop checks that parent.
    std::filesystem::remove_all(profiles.Folder());
    char buffer[512];
    ASSERT_TRUE(ksbGetEtcDir(buffer, 260));
    EXPECT_EQ(std::string(buffer), profiles.Folder() + "/etc");
    ASSERT_TRUE(ksbGetCBADir(buffer, 511));
    EXPECT_EQ(std::string(buffer), profiles.Folder() + "/alerts");
    for (const char* name : {"", "/etc", "/alerts"}) {
        struct stat info {};
        ASSERT_EQ(::stat((profiles.Folder() + name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
    }

    ASSERT_TRUE(ksbGetBinDir(buffer, 260));
    EXPECT_EQ(std::string(buffer), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
    // A folder longer than the buffer is refused, not cut.
    const int32_t tooSmall = static_cast<int32_t>(profiles.Folder().size() + 3);
    // "/etc" adds 4 characters, so a limit of the folder's length plus 3 is one short, and one
    // more fits exactly because the terminator isn't counted.
    EXPECT_FALSE(ksbGetEtcDir(buffer, tooSmall));
    EXPECT_TRUE(ksbGetEtcDir(buffer, tooSmall + 1));
    EXPECT_FALSE(ksbGetBinDir(buffer, 1));
}

TEST(ProfileStoreTest, ExpandStrReplacesKnownVariablesOnly)
{
    TEnvironment known("KSPS_KNOWN", "C:/data");
    ::unsetenv("KSPS_UNKNOWN");
    // Unknown names keep their percent signs, a doubled percent stays doubled, and a name without
    // a closing percent is plain text. In the second case the two adjacent percent signs close one
    // variable and open the next.
    struct {
        const char* Text;
        const char* Expanded;
    } const cases[] = {
        {"%KSPS_KNOWN%/x/%KSPS_UNKNOWN%", "C:/data/x/%KSPS_UNKNOWN%"},
        {"%KSPS_KNOWN%%KSPS_KNOWN%", "C:/dataC:/data"},
        {"100%% of %KSPS_KNOWN", "100%% of %KSPS_KNOWN"},
        {"no variable", "no variable"},
        {"", ""},
    };
    char buffer[2048];
    for (const auto& item : cases) {
        SCOPED_TRACE(item.Text);
        ASSERT_TRUE(ksbExpandStr(item.Text, buffer, 2047));
        EXPECT_STREQ(buffer, item.Expanded);
    }
    // "C:/data" has 7 characters, so 6 is refused and leaves an empty string instead of a cut
    // path, while 7 succeeds.
    EXPECT_FALSE(ksbExpandStr("%KSPS_KNOWN%", buffer, 6));
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(ksbExpandStr("%KSPS_KNOWN%", buffer, 7));
    EXPECT_STREQ(buffer, "C:/data");
}

TEST(ProfileStoreTest, RunModuleStartsTheProgramWithoutShell)
{
    TKsTempFolder folder;
    const std::string script = folder.File("module.sh");
    const std::string marker = folder.File("marker");
    // The script records its argument count and first two arguments, each followed by a bar. It
    // writes to a temporary name and renames it, so the marker is complete as soon as it exists.
    WriteTextFile(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$1\" \"$2\" > \"$2.tmp\"\nmv \"$2.tmp\" \"$2\"\n");
    ::chmod(script.c_str(), 0700);

    // The quoted part must arrive as one argument with its semicolon as plain text, and the two
    // blanks after it must not produce an empty argument; hence the count of 2 below.
    const std::string arguments = "\"a b; touch " + folder.File("injected") + "\"  " + marker;
    ASSERT_TRUE(ksbRunModule(nullptr, script.c_str(), arguments.c_str(), 20));
    // The caller is left with no child to reap, running or ended.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // With WNOHANG, 0 would mean a child still running and a positive value one waiting to be
    // reaped; -1 with ECHILD means there is none.
    EXPECT_EQ(errno, ECHILD);
    // ksbRunModule can return before the script has finished, so the marker is polled for.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(ReadTextFile(marker), "2|a b; touch " + folder.File("injected") + "|" + marker + "|");
    EXPECT_FALSE(std::filesystem::exists(folder.File("injected")));

    // A program that can't be started is reported through the return value, not just by a missing
    // effect.
    EXPECT_FALSE(ksbRunModule(nullptr, folder.File("missing").c_str(), nullptr, 20));
    EXPECT_FALSE(ksbRunModule(nullptr, marker.c_str(), nullptr, 20)); // not executable
    EXPECT_FALSE(ksbRunModule(nullptr, "", nullptr, 20));
}
