// The server's small files that must outlive a power cut, the runs in flight (etc/runs) and
// the mail spool (etc/mailqueue), are replaced whole through the one durable routine: the
// new file synced before its rename, the folder after it, and a failed sync keeps nothing
// that could pass for a whole file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksMailSender.h"
#include "ksRunsInFlight.h"
#include "ksStorageSync.h"
#include "ksTempFolder.h"

namespace fs = std::filesystem;

namespace {

struct TSyncCall {
    TKsSyncKind Kind;
    std::string Path;
    bool operator==(const TSyncCall&) const = default;
};

// Records the syncs and fails those of one kind; the real sync comes back at the end.
class TSyncSeam {
public:
    explicit TSyncSeam(std::optional<TKsSyncKind> Failing)
    {
        SetStorageSyncProc([this, Failing](TKsSyncKind Kind, const std::string& Path, std::string& Error) {
            Calls.push_back({Kind, Path});
            if (Failing && *Failing == Kind) {
                Error = "injected sync failure";
                return false;
            }
            return true;
        });
    }
    ~TSyncSeam() { SetStorageSyncProc(nullptr); }
    TSyncSeam(const TSyncSeam&) = delete;
    TSyncSeam& operator=(const TSyncSeam&) = delete;

    std::vector<TSyncCall> Calls;
};

// One writer: writes its file in Folder; the file's name ("" when it said it could not), what
// it said then, and the file's size while the writer still kept it.
struct TWriter {
    const char* Name;
    std::string (*Write)(const std::string& Folder, std::string& Said, uintmax_t& Size);
};

std::string WriteRun(const std::string& Folder, std::string& Said, uintmax_t& Size)
{
    TKsRunInFlight run;
    run.BackupId = 7;
    run.UserId = 3;
    run.SessionId = 42;
    run.LoginName = "ann@corp";
    run.BackupName = "Documents";
    const std::string file = TKsRunsInFlight(Folder).Note(run, Said);
    Size = file.empty() ? 0 : fs::file_size(file);
    return file;
}

// The sender's end tries the mail server, which is not there: the mail fails and its file goes.
std::string WriteMail(const std::string& Folder, std::string& Said, uintmax_t& Size)
{
    TKsMailConfigSettings settings;
    settings.MailSMTP = "127.0.0.1";
    settings.MailSMTPPort = 9; // never reached: nothing is flushed
    TKsMailSender sender(settings, false);
    sender.SetLogProc([&](const std::string& Text, int) {
        if (Text.find("cannot be kept") != std::string::npos) {
            Said += Text;
        }
    });
    sender.SetSpoolFolder(Folder);
    sender.QueueMail(std::make_unique<TKsBaseMail>("from@example.com", "to@example.com", "", "", "report", "body"));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(Folder)) {
        files.push_back(entry.path().string());
    }
    Size = files.size() == 1 ? fs::file_size(files[0]) : 0;
    return files.size() == 1 ? files[0] : "";
}

} // namespace

TEST(SmallFilesSync, TheRunsInFlightAndTheMailSpoolAreSyncedBeforeAndAfterTheirRename)
{
    const TWriter writers[] = {{"runs in flight", &WriteRun}, {"mail spool", &WriteMail}};
    for (const TWriter& writer : writers) {
        SCOPED_TRACE(writer.Name);
        TKsTempFolder home;
        const std::string folder = home.File("etc");
        fs::create_directories(folder);

        std::string said;
        std::string file;
        uintmax_t size = 0;
        std::vector<TSyncCall> calls;
        {
            TSyncSeam seam(std::nullopt);
            file = writer.Write(folder, said, size);
            calls = seam.Calls;
        }
        ASSERT_FALSE(file.empty()) << said;
        EXPECT_TRUE(said.empty()) << said;
        EXPECT_GT(size, 0u);
        // No new file is left beside it (the mail's own file goes once the mail failed).
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().string(), file);
        }
        ASSERT_EQ(calls.size(), 2u);
        // The new file beside it first, then the folder.
        EXPECT_EQ(calls[0].Kind, TKsSyncKind::File);
        EXPECT_TRUE(calls[0].Path.starts_with(file + ".")) << calls[0].Path;
        EXPECT_EQ(calls[1], (TSyncCall{TKsSyncKind::Folder, folder}));
        fs::remove(file);

        // A file whose bytes may not have reached the disk is never renamed into place, and
        // the writer says so.
        said.clear();
        {
            TSyncSeam seam(TKsSyncKind::File);
            file = writer.Write(folder, said, size);
        }
        EXPECT_EQ(file, "");
        EXPECT_NE(said.find("injected sync failure"), std::string::npos) << said;
        EXPECT_TRUE(fs::is_empty(folder));
    }
}
