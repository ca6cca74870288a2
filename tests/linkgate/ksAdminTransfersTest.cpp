// Whole files to and from the server over the scripted peer: configuration upload and its
// verdict, downloads (configuration, logs, backup export), backup import. Each row checks the
// bytes the peer received (payloads included), the result, the target file and its mode; after
// every row the same session's next request gets its own reply.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ksLinkgateTestSupport.h"
#include "ksTempFolder.h"

namespace {

// Sent as the "@9" in every session-bound request text below, so changing it here means changing
// those strings too.
constexpr int64_t kSession = 9;

// Byte i is (i * 131 + i / 251) mod 256. Multiplying by an odd number alone would repeat every 256
// bytes; the slow second term breaks that repeat, so a block that is lost, doubled or moved
// changes the content. For example, byte 0 is 0, byte 1 is 131, byte 2 is 262 - 256 = 6, and byte
// 256 is 1, not 0 again. NUL, LF and CR occur too (at 0, 174 and 47), which catches code that
// treats a payload as text.
std::string Pattern(size_t Size)
{
    std::string bytes(Size, '\0');
    for (size_t i = 0; i < Size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

// Builds the frame that file contents travel in, in both directions: the decimal byte count, CR
// LF, then the bytes with nothing after them. "second file\n" becomes "12\r\nsecond file\n", and
// an empty content still sends "0\r\n".
std::string Sized(const std::string& Bytes)
{
    return std::to_string(Bytes.size()) + "\r\n" + Bytes;
}

// Any failure of stat counts as absent, not only a missing entry.
bool Exists(const std::string& Path)
{
    struct stat info {};
    return ::stat(Path.c_str(), &info) == 0;
}

// The mask keeps the permission and set-id bits and drops the file type. A file that cannot be
// examined gives 0, which can't pass for the expected 0600.
unsigned ModeOf(const std::string& Path)
{
    struct stat info {};
    return ::stat(Path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The files of a folder (the temporary files of a failed download must be gone).
size_t FileCount(const std::string& Folder)
{
    // Counts direct entries only, folders included, without descending. A folder that cannot be
    // opened throws.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Folder)) {
        ++count;
    }
    return count;
}

// Bits picks the files to upload: 1 the first, 2 the second, 3 both, 0 none. The remaining values
// are the same for every import row, so one query template fits them all; ReadOnly = 2 has to
// arrive there as "ReadOnly:1".
TKsImportBackupOptions ImportOptions(uint32_t Bits)
{
    TKsImportBackupOptions options{};
    options.AutoLink = 1;
    std::memset(options.Reserved, 0x7F, sizeof options.Reserved); // never read
    CopyToCharArray(options.NewAccessStrKeys, "vsa://p=win-native;fm=bydrivepath;fv=/srv;sp=new");
    options.ReadOnly = 2; // any non-zero byte is true
    options.Options = Bits;
    return options;
}

// One scripted exchange. The test queues Replies, runs Call against a fresh folder, then compares
// Sent, Result and the target with what happened. Call runs long after Rows() has returned, so its
// lambda must own whatever it captures.
struct TTransferRow {
    const char* Name;
    std::vector<TKsPeerReply> Replies;
    std::function<uint32_t(TKsConnectionSettings, const TKsTempFolder&)> Call;
    // The bytes of every request the row makes, in order; empty: nothing may be sent.
    std::vector<std::string> Sent;
    uint32_t Result;
    // The target's content after the call ("" and TargetExists false: no target).
    std::string Target;
    bool TargetExists;
};

// Content of the target before every call. A row that expects it afterwards states that the call
// left the target alone; the mode check also uses it to tell downloads from other rows, so no
// download may deliver this same text.
const std::string kOld = "old content\n";

std::vector<TTransferRow> Rows()
{
    const std::string config = "[SystemSettings]\nListenPort=1985\n";
    // 1 << 20 is 1048576 bytes.
    const std::string mib = Pattern(1 << 20);
    const std::string first = Pattern(70000);
    const std::string second = "second file\n";
    // The %s takes the option bits; the other values mirror ImportOptions() and the parent user 21
    // passed by the calls.
    const std::string importQuery =
        "<Query ImportBackup @9>\nParentUserID:21\nAutoLink:1\nOptions:%s\n"
        "NewAccessStrKeys:vsa://p=win-native;fm=bydrivepath;fv=/srv;sp=new\nReadOnly:1\n\r\n\r\n";
    // Makes a successful import row. The outer lambda may refer to locals of Rows() because it is
    // used only here, but the inner one copies Bits, first and second, which would dangle by the
    // time the test calls it. The reply text contains the row's name, so a result file from
    // another row would not match.
    auto import = [&](const char* Name, uint32_t Bits, const std::string& Payload) {
        return TTransferRow{
            Name,
            {TKsPeerReply::Raw("<Response>\nNewBackupID:88\n\r\n\r\n" + Sized("result of " + std::string(Name)))},
            [Bits, first, second](TKsConnectionSettings S, const TKsTempFolder& F) {
                // Both files exist and both paths are passed whatever Bits says, so the payload
                // shows that the bits alone decide what is uploaded.
                WriteTextFile(F.File("first.dat"), first);
                WriteTextFile(F.File("second.dat"), second);
                int64_t id = -1;
                const uint32_t r = ksbImportBackup(S, F.File("first.dat").c_str(), F.File("second.dat").c_str(),
                                                   F.File("target").c_str(), 21, ImportOptions(Bits), &id, kSession);
                // Folds the check of the returned id into the one result value: a success that did
                // not store 88 becomes 0xDEAD and fails the comparison, while an error code passes
                // through unchanged.
                return r == 0x80000000u && id != 88 ? 0xDEADu : r;
            },
            {Format(importQuery, std::to_string(Bits)) + Sized(Payload)},
            0x80000000u,
            "result of " + std::string(Name),
            true};
    };
    std::vector<TTransferRow> rows;
    // Even with no file chosen the request ends with a frame, "0\r\n".
    rows.push_back(import("ImportNoFile", 0, ""));
    rows.push_back(import("ImportFirstFile", 1, first));
    rows.push_back(import("ImportSecondFile", 2, second));
    // Two files share a single size line: 70000 + 12 gives "70012\r\n", then the first file's
    // bytes, then the second's.
    rows.push_back(import("ImportBothFiles", 3, first + second));
    // The chosen file is missing, and this has to be noticed before anything is sent: no request,
    // no connection, and the old target kept. The second path may be null because its bit is not
    // set.
    rows.push_back({"ImportUnreadableFile",
                    {},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        int64_t id = -1;
                        return ksbImportBackup(S, F.File("missing.dat").c_str(), nullptr, F.File("target").c_str(), 21,
                                               ImportOptions(1), &id, kSession);
                    },
                    {},
                    1001u,
                    kOld,
                    true});
    // A null pointer for the new id is turned down locally with 1002, before a request goes out.
    rows.push_back({"ImportNilNewBackupID",
                    {},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbImportBackup(S, nullptr, nullptr, F.File("target").c_str(), 21, ImportOptions(0),
                                               nullptr, kSession);
                    },
                    {},
                    1002u,
                    kOld,
                    true});
    // The server's own error code, 566, becomes the result, and its error reply must not end up in
    // the target.
    rows.push_back({"ImportRefused",
                    {TKsPeerReply::Error(566, "Requested object(s) not found.")},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        int64_t id = -1;
                        return ksbImportBackup(S, nullptr, nullptr, F.File("target").c_str(), 21, ImportOptions(0), &id,
                                               kSession);
                    },
                    {Format(importQuery, "0") + Sized("")},
                    566u,
                    kOld,
                    true});
    // The reply is a bare frame with no message before it, and the request is a single line
    // without the blank lines that end the others.
    rows.push_back({"GetServerConfig",
                    {TKsPeerReply::Raw(Sized(config))},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbGetServerConfig(S, F.File("target").c_str(), kSession);
                    },
                    {"<Query GetServerConfig @9>\n"},
                    0x80000000u,
                    config,
                    true});
    // An empty line before the size has to be skipped, and a size of 0 counts as success: the old
    // content gives way to an empty file.
    rows.push_back({"GetServerConfigEmpty",
                    {TKsPeerReply::Raw("\r\n0\r\n")},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbGetServerConfig(S, F.File("target").c_str(), kSession);
                    },
                    {"<Query GetServerConfig @9>\n"},
                    0x80000000u,
                    "",
                    true});
    rows.push_back({"GetServerConfigError",
                    {TKsPeerReply::Error(500, "Failed.")},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbGetServerConfig(S, F.File("target").c_str(), kSession);
                    },
                    {"<Query GetServerConfig @9>\n"},
                    500u,
                    kOld,
                    true});
    rows.push_back({"ReadServerLogMiB",
                    {TKsPeerReply::Raw(Sized(mib))},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbReadServerLog(S, F.File("target").c_str(), 2, kSession);
                    },
                    {"<Query ReadServerLog @9>\nLogID:2\n\r\n\r\n"},
                    0x80000000u,
                    mib,
                    true});
    // The size line promises 100 bytes but only 50 follow. The result is 1001 and the old target
    // survives, so a partial download must not replace it.
    rows.push_back({"ReadServerLogShort",
                    {TKsPeerReply{"100\r\n" + std::string(50, 'x'), true}},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbReadServerLog(S, F.File("target").c_str(), 2, kSession);
                    },
                    {"<Query ReadServerLog @9>\nLogID:2\n\r\n\r\n"},
                    1001u,
                    kOld,
                    true});
    // Twelve bytes do follow, but the size is spelled as a word and must be rejected as a number.
    rows.push_back({"ReadServerLogSizeNotANumber",
                    {TKsPeerReply::Raw("twelve\r\nabcdefghijkl")},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbReadServerLog(S, F.File("target").c_str(), 1, kSession);
                    },
                    {"<Query ReadServerLog @9>\nLogID:1\n\r\n\r\n"},
                    1001u,
                    kOld,
                    true});
    rows.push_back({"ReadServerLogRefused",
                    {TKsPeerReply::Error(579, "Invalid server log ID.")},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbReadServerLog(S, F.File("target").c_str(), 7, kSession);
                    },
                    {"<Query ReadServerLog @9>\nLogID:7\n\r\n\r\n"},
                    579u,
                    kOld,
                    true});
    // The destination's folder does not exist, so the call fails before contacting the server. The
    // target checked afterwards is the ordinary one, which is why it still exists with its old
    // content.
    rows.push_back({"ReadServerLogNoFolder",
                    {},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbReadServerLog(S, F.File("none/target").c_str(), 2, kSession);
                    },
                    {},
                    1001u,
                    kOld,
                    true});
    // Unlike a log, an export is announced by an OK notification, which has to be consumed before
    // the size line is read.
    rows.push_back({"ExportBackup",
                    {TKsPeerReply::Raw("<Notification 100 OK>\n\r\n\r\n" + Sized(mib))},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbExportBackup(S, 12, F.File("target").c_str(), 3, kSession);
                    },
                    {"<Query ExportBackup @9>\nBackupID:12\nOptions:3\n\r\n\r\n"},
                    0x80000000u,
                    mib,
                    true});
    rows.push_back({"ExportBackupRefused",
                    {TKsPeerReply::Error(566, "Requested object(s) not found.")},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbExportBackup(S, 12, F.File("target").c_str(), 3, kSession);
                    },
                    {"<Query ExportBackup @9>\nBackupID:12\nOptions:3\n\r\n\r\n"},
                    566u,
                    kOld,
                    true});
    // The peer answers an accepted upload with nothing at all, so the call sends an Echo behind
    // it: when the Echo's reply is the first thing to arrive, there was no complaint.
    rows.push_back({"SetServerConfigAccepted",
                    {TKsPeerReply::Raw(""), TKsPeerReply::Ok()},
                    [config](TKsConnectionSettings S, const TKsTempFolder& F) {
                        WriteTextFile(F.File("upload.ini"), config);
                        return ksbSetServerConfig(S, F.File("upload.ini").c_str(), kSession);
                    },
                    {"<Query SetServerConfig @9>\n" + Sized(config), "<Query Echo>\n"},
                    0x80000000u,
                    kOld,
                    true});
    // Here the error arrives before the Echo's reply. The Echo is sent all the same, and its reply
    // has to be read as well, or the session's next request would receive it.
    rows.push_back({"SetServerConfigRefused",
                    {TKsPeerReply::Error(700, "Cannot load server settings."), TKsPeerReply::Ok()},
                    [config](TKsConnectionSettings S, const TKsTempFolder& F) {
                        WriteTextFile(F.File("upload.ini"), config);
                        return ksbSetServerConfig(S, F.File("upload.ini").c_str(), kSession);
                    },
                    {"<Query SetServerConfig @9>\n" + Sized(config), "<Query Echo>\n"},
                    700u,
                    kOld,
                    true});
    // An unreadable upload gives 1004, where an unreadable import file gives 1001.
    rows.push_back({"SetServerConfigMissingFile",
                    {},
                    [](TKsConnectionSettings S, const TKsTempFolder& F) {
                        return ksbSetServerConfig(S, F.File("missing.ini").c_str(), kSession);
                    },
                    {},
                    1004u,
                    kOld,
                    true});
    return rows;
}

} // namespace

TEST(AdminTransfersTest, EveryRow)
{
    // Guards replies, which the loop refills and the peer's handler consumes.
    std::mutex lock;
    std::vector<TKsPeerReply> replies;
    TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
        std::lock_guard guard(lock);
        // The closing WatchDogSeq is answered outside the script, so rows need not list it and it
        // uses up no reply. A request beyond the script gets error 599.
        if (Request.Status.Text == "WatchDogSeq" || replies.empty()) {
            return Request.Status.Text == "WatchDogSeq" ? TKsPeerReply::Ok() : TKsPeerReply::Error(599, "Unscripted.");
        }
        TKsPeerReply reply = replies.front();
        replies.erase(replies.begin());
        return reply;
    });
    // Requests of these two commands carry a frame after the query, and the comparison with Sent
    // covers it.
    peer.SetPayloadCommands({"SetServerConfig", "ImportBackup"});
    peer.SetBareCommands({"Echo", "WatchDogSeq", "GetServerConfig", "SetServerConfig"});
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    for (const TTransferRow& row : Rows()) {
        SCOPED_TRACE(row.Name);
        TKsTempFolder folder;
        // The mode starts as 0644, so finding 0600 later shows that the call set it.
        WriteTextFile(folder.File("target"), kOld);
        ::chmod(folder.File("target").c_str(), 0644);
        {
            std::lock_guard guard(lock);
            // Assigning, not appending, drops replies that an earlier row left unused.
            replies = row.Replies;
        }
        // The peer's record grows over all rows, WatchDogSeq requests included, so each row is
        // judged by the difference.
        const size_t before = peer.Requests().size();
        const size_t filesBefore = FileCount(folder.Path());
        const size_t acceptedBefore = peer.AcceptedCount();
        const uint32_t result = row.Call(settings, folder);
        EXPECT_EQ(result, row.Result);
        EXPECT_EQ(Exists(folder.File("target")), row.TargetExists);
        // A plain comparison under EXPECT_TRUE keeps a mismatch from printing a mebibyte of binary
        // data.
        EXPECT_TRUE(ReadTextFile(folder.File("target")) == row.Target) << "target differs";
        if (result == 0x80000000u && row.Target != kOld) {
            // A downloaded file is the caller's alone: it may hold passwords.
            EXPECT_EQ(ModeOf(folder.File("target")), 0600u);
        }
        // No temporary file is left behind (the row's own input files aside).
        size_t inputs = 0;
        // Counts the inputs that Call wrote itself. ImportBothFiles starts with 1 file and adds 2,
        // so 3 are expected; a fourth would be a leftover.
        for (const char* name : {"first.dat", "second.dat", "upload.ini"}) {
            inputs += Exists(folder.File(name)) ? 1 : 0;
        }
        EXPECT_EQ(FileCount(folder.Path()), filesBefore + inputs);
        const auto requests = peer.Requests();
        // Must be fatal, since the loop below indexes by this count. It ends the whole test, so
        // later rows do not run.
        ASSERT_EQ(requests.size(), before + row.Sent.size());
        for (size_t i = 0; i < row.Sent.size(); ++i) {
            EXPECT_TRUE(requests[before + i].Raw == row.Sent[i])
                << "request " << i << " differs: " << requests[before + i].Raw.substr(0, 200);
        }
        // A local failure must not even open a connection.
        if (row.Sent.empty()) {
            EXPECT_EQ(peer.AcceptedCount(), acceptedBefore);
        }
        // The session's next request gets its own reply.
        EXPECT_EQ(ksbWatchDog(settings, kSession), 0x80000000u);
        EXPECT_EQ(peer.Requests().back().Raw, "<Query WatchDogSeq @9>\n");
    }
}
