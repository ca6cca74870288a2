/*
 * Runs the download dialog against a test HTTP server and checks its status texts, its messages,
 * the downloaded file and whether the installer was started. Offer publishes the feed and runs the
 * check, through which the digest becomes known, since the dialog itself is given only an address.
 * Download then clicks the button and returns when everything is over. Whatever must happen in
 * between therefore runs from zero-interval timers on the window's thread or from the server's
 * callback, which holds pieces back until the window has caught up. Answers to message boxes have
 * to be set before Download.
 */
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ReadyToInstallFormUnit.h"
#include "ksHttpTestServer.h"
#include "ksLinkLabel.h"
#include "ksPolling.h"
#include "ksRenewerTestSupport.h"
#include "ksTempFolder.h"
#include "ksUtils.h"

namespace {

// How long the listener holds a piece back for the window to show it.
constexpr auto kGateLimit = std::chrono::seconds(20);

// The accented letters are single bytes, \xE9 and \xEA, as in the texts the dialogs record.
const std::string kConfirmation = "information: Le programme d'installation va \xEAtre lanc\xE9. Veillez \xE0 fermer "
                                  "tous les modules de sauvegarde avant de continuer.";
// The literals are split because a hex escape takes in all hexadecimal digits that follow: \xE9
// directly before the c of "charg" would be read as one longer number.
const std::string kNotVerified = "error: Le fichier t\xE9l\xE9"
                                 "charg\xE9 n'a pu \xEAtre v\xE9rifi\xE9. L'installation est annul\xE9"
                                 "e.";

std::string Failure(const std::string& Url)
{
    // Url has to be exactly the address given to the dialog, as the whole message is compared.
    return "error: Impossible de d\xE9marrer le t\xE9l\xE9"
           "chargement. L'adresse de mise \xE0 jour (" +
           Url +
           ") a \xE9t\xE9 copi\xE9"
           "e dans votre presse-papiers et peut \xEAtre coll\xE9"
           "e dans une application "
           "prenant en charge ce type de transfert.";
}

std::string Status(const std::string& Text)
{
    // The colon stands inside the bold part here. The caption before the first download is written
    // differently, so it is spelled out where it is checked.
    return "<b>Status: </b>" + Text;
}

std::string Percent(int Value)
{
    return Status("T\xE9l\xE9"
                  "chargement en cours, " +
                  std::to_string(Value) + "%...");
}

class ReadyToInstallFormTest : public TRenewerWindowTest {
protected:
    // An installer that leaves a mark when it runs.
    std::string Installer() const { return "#!/bin/sh\necho started > '" + Marker() + "'\n"; }
    // This path is part of the script, so the script's digest is computed with Sha256Text and
    // cannot be a constant.
    std::string Marker() const { return Files.File("marker"); }

    // Publishes one offer of the installer at Path with Digest ("" none) and checks for it,
    // as the main window does before any download.
    std::string Offer(const std::string& Path, const std::string& Digest)
    {
        std::string url = Server.Url(Path);
        PublishFeed(FeedText({{"SameLineStable", url, "", Digest}}));
        TKsUpdateOffer offers[4];
        // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(ksbCheckForUpdates(&offers[0], &offers[1], &offers[2], &offers[3]));
        return url;
    }

    // Shows the dialog for Url and clicks its button; returns when the download was handled.
    void Download(TReadyToInstallForm& Form)
    {
        Form.show();
        ASSERT_TRUE(WaitForGui([&] { return Form.windowHandle() != nullptr && Form.windowHandle()->isExposed(); }));
        // The click is delivered synchronously: the download, its message box and the answer are
        // all handled before this call returns.
        QTest::mouseClick(Form.btnBeginDownload, Qt::LeftButton);
    }

    TKsTempFolder Files;
    TKsHttpTestServer Server;
};

TEST_F(ReadyToInstallFormTest, OkStartsTheVerifiedInstallerAndEndsTheProgram)
{
    Server.Serve("/setup.run", Installer());
    const std::string url = Offer("/setup.run", Sha256Text(Installer()));
    // Ok is the answer that lets the installer start; the tests that must not run it answer
    // Cancel.
    Dialogs.Recorded.AnswerMessage(TKsMessageAnswer::Ok);
    std::string statusAtConfirmation;
    TReadyToInstallForm form(nullptr, url);
    // OnMessage runs before the box is answered, so this keeps the status the user sees behind the
    // open confirmation.
    Dialogs.OnMessage = [&](const std::string&) { statusAtConfirmation = form.lblStatus->Caption(); };
    EXPECT_EQ(form.lblStatus->Caption(), "<b>Status</b> : Attente du lancement du t\xE9l\xE9"
                                         "chargement.");
    // The form is not shown yet, so isVisible() would be false for any child. isVisibleTo() tells
    // whether the bar would appear together with the form.
    EXPECT_FALSE(form.pbDownloadFile->isVisibleTo(&form));
    Download(form);

    EXPECT_EQ(Messages(), std::vector<std::string>{kConfirmation});
    EXPECT_EQ(statusAtConfirmation, Status("Fermeture des programmes et des services..."));
    // The installer runs as its own process and may write its mark only after Download has
    // returned.
    EXPECT_TRUE(WaitUntil([&] { return ::access(Marker().c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
    EXPECT_TRUE(Ended);
    EXPECT_EQ(form.windowTitle().toStdString(), QueryPackageName());
    EXPECT_EQ(form.size(), QSize(608, 291));
    struct stat info {};
    ASSERT_EQ(::stat(DownloadedFileName().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits: 0100700 becomes 0700, so only
    // the owner may read, write and start the installer.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Cutting the name at its last slash gives the folder of the download, which has to be closed
    // to other users as well.
    ASSERT_EQ(::stat(DownloadedFileName().substr(0, DownloadedFileName().rfind('/')).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ReadyToInstallFormTest, CancelEndsTheProgramAndLeavesTheNewFile)
{
    Server.Serve("/setup.run", Installer());
    const std::string url = Offer("/setup.run", Sha256Text(Installer()));
    // An earlier download is replaced.
    WriteTextFile(DownloadedFileName(), "an earlier installer");
    Dialogs.Recorded.AnswerMessage(TKsMessageAnswer::Cancel);
    TReadyToInstallForm form(nullptr, url);
    Download(form);

    EXPECT_EQ(Messages(), std::vector<std::string>{kConfirmation});
    EXPECT_TRUE(Ended);
    EXPECT_EQ(ReadTextFile(DownloadedFileName()), Installer());
    // Never made executable, so never started.
    struct stat info {};
    ASSERT_EQ(::stat(DownloadedFileName().c_str(), &info), 0);
    // The file stays readable and writable for its owner only; the step to 0700 belongs to the Ok
    // path.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_NE(::access(Marker().c_str(), F_OK), 0);
}

TEST_F(ReadyToInstallFormTest, EscapeDuringADownloadThatReceivesNothingEndsItAndClosesTheDialog)
{
    // The listener sends the first piece and holds the rest until the download has ended:
    // only the dialog can end it.
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    // The body goes out in 100 pieces of 1000 bytes, with the callback run after a piece. The
    // dialog gets enough to show progress and then nothing more.
    Server.Serve("/setup.run", TKsHttpReply{std::string(100000, 'x'), true, 100, [&](size_t) {
                                                std::unique_lock<std::mutex> guard(lock);
                                                // wait_for gives the lock back while it waits, so
                                                // the test can set ended. kGateLimit bounds the wait
                                                // if Escape has no effect.
                                                changed.wait_for(guard, kGateLimit, [&] { return ended; });
                                            }});
    // No digest is needed, because this download is not meant to reach the verification.
    const std::string url = Offer("/setup.run", "");
    WriteTextFile(DownloadedFileName(), "an earlier installer");
    TReadyToInstallForm form(nullptr, url);
    // Escape once the download shows its progress, as the user would press it.
    QTimer escape;
    QObject::connect(&escape, &QTimer::timeout, [&] {
        if (form.pbDownloadFile->isVisible()) {
            // Stopped before the key is sent, so Escape is pressed once even if events are
            // processed meanwhile. The stopped timer also proves afterwards that the key was sent.
            escape.stop();
            QTest::keyClick(&form, Qt::Key_Escape);
        }
    });
    escape.start(0);
    Download(form);
    {
        // ended changes under the lock, so the waiting thread cannot see the old value and then
        // miss the notification.
        std::lock_guard<std::mutex> guard(lock);
        ended = true;
    }
    changed.notify_all();

    EXPECT_FALSE(escape.isActive()) << "the download ended before its progress showed";
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(Ended);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Rejected);
    // Neither the partial download nor the earlier installer is left.
    EXPECT_NE(::access(DownloadedFileName().c_str(), F_OK), 0);
}

TEST_F(ReadyToInstallFormTest, AnInstallerThatCannotBeVerifiedIsDeletedAndNeverStarted)
{
    struct TCase {
        const char* Name;
        std::string Digest;
    };
    // A missing digest is treated like a wrong one: the file is not started just because there is
    // nothing to compare it with.
    const TCase cases[] = {
        {"another file's digest", Sha256Text("something else")},
        {"no digest", ""},
    };
    Server.Serve("/setup.run", Installer());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string url = Offer("/setup.run", c.Digest);
        // The recorded messages add up over the cases, so each case checks that exactly one was
        // added.
        const size_t before = Messages().size();
        TReadyToInstallForm form(nullptr, url);
        Download(form);
        ASSERT_EQ(Messages().size(), before + 1);
        EXPECT_EQ(Messages().back(), kNotVerified);
        EXPECT_NE(::access(DownloadedFileName().c_str(), F_OK), 0);
        EXPECT_FALSE(Ended);
        // The dialog is back in its starting state, with the bar hidden and the button enabled, so
        // the user can try again.
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(form.pbDownloadFile->isVisible());
        EXPECT_TRUE(form.btnBeginDownload->isEnabled());
    }
    EXPECT_NE(::access(Marker().c_str(), F_OK), 0);
}

TEST_F(ReadyToInstallFormTest, AFailedDownloadPutsTheAddressOnTheClipboardAndTheDialogStaysOpen)
{
    // Three ways to fail: a path the server was not told to serve, a host under the reserved name
    // .example, and a scheme other than HTTP.
    const std::string cases[] = {
        Server.Url("/missing.run"),
        "http://downloads.example/setup.run",
        "ftp://127.0.0.1/setup.run",
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        const size_t before = Messages().size();
        TReadyToInstallForm form(nullptr, url);
        Download(form);
        ASSERT_EQ(Messages().size(), before + 1);
        EXPECT_EQ(Messages().back(), Failure(url));
        // The clipboard gets the bare address, without the message around it.
        EXPECT_EQ(Dialogs.Recorded.ClipboardText(), url);
        EXPECT_FALSE(Ended);
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(form.pbDownloadFile->isVisible());
        EXPECT_TRUE(form.btnBeginDownload->isEnabled());
    }
    // Nothing from the server on the way.
    EXPECT_EQ(Server.Requests("/setup.run"), 0);
}

// Records each status the dialog shows while a download runs; the listener sends a piece and
// waits until the status of that piece was seen before it sends the next.
class TStatusWatch {
public:
    // Keeps a reference, so the form has to outlive the watch; the tests declare the form first.
    // Look runs on the window's thread, while WaitFor is called on the listener's.
    explicit TStatusWatch(TReadyToInstallForm& Form) : FForm(Form)
    {
        // Zero interval: the watch looks at every event processing of the download.
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Look(); });
        FTimer.start(0);
    }

    // Holds the listener's thread until Status was seen (or the limit passed).
    void WaitFor(const std::string& Status)
    {
        std::unique_lock<std::mutex> lock(FLock);
        // Searches the whole history and not just the latest status, so a status that has already
        // passed still releases the listener. A timeout is not reported here; the missing status
        // shows up in the test's own checks.
        FChanged.wait_for(lock, kGateLimit,
                          [&] { return std::find(FSeen.begin(), FSeen.end(), Status) != FSeen.end(); });
    }

    std::vector<std::string> Seen()
    {
        const std::lock_guard<std::mutex> guard(FLock);
        return FSeen;
    }
    std::vector<int> Maximums()
    {
        const std::lock_guard<std::mutex> guard(FLock);
        return FMaximums;
    }

private:
    void Look()
    {
        // The widgets are read before locking: they belong to this thread, and the lock is only
        // for the lists shared with the listener.
        const std::string status = FForm.lblStatus->Caption();
        const int maximum = FForm.pbDownloadFile->maximum();
        const std::lock_guard<std::mutex> guard(FLock);
        // Only a change is recorded, so many looks at one status give one entry. A status that
        // comes back later is entered again.
        if (FSeen.empty() || FSeen.back() != status) {
            FSeen.push_back(status);
            FMaximums.push_back(maximum);
            FChanged.notify_all();
        }
    }

    TReadyToInstallForm& FForm;
    QTimer FTimer;
    std::mutex FLock; // guards FSeen and FMaximums
    std::condition_variable FChanged;
    std::vector<std::string> FSeen;
    // Runs parallel to FSeen: entry i is the bar's maximum when status i was first seen.
    std::vector<int> FMaximums;
};

TEST_F(ReadyToInstallFormTest, TheStatusFollowsTheDownloadOncePerPercentWithHalvesToEven)
{
    // Eight pieces of one byte: 12.5 % shows 12, 37.5 % 38, 62.5 % 62 and 87.5 % 88.
    const std::string installer = "#!/bin/\n";
    ASSERT_EQ(installer.size(), 8u);
    const std::string url = Offer("/setup.run", Sha256Text(installer));
    TReadyToInstallForm form(nullptr, url);
    TStatusWatch watch(form);
    // Served only now because the callback needs the watch; Offer needed just the address. The
    // callback gets the bytes sent so far and waits for their percentage, so no step can be
    // skipped.
    Server.Serve("/setup.run", TKsHttpReply{installer, true, 8, [&](size_t Sent) {
                                                // nearbyint rounds halves to even in the default
                                                // rounding mode: 3 of 8 bytes are 37.5 and give 38,
                                                // 5 of 8 are 62.5 and give 62.
                                                watch.WaitFor(Percent(static_cast<int>(
                                                    std::nearbyint(static_cast<double>(Sent) * 100.0 / 8.0))));
                                            }});
    Dialogs.Recorded.AnswerMessage(TKsMessageAnswer::Cancel);
    Download(form);

    std::vector<std::string> percents;
    for (const std::string& status : watch.Seen()) {
        // Leaves out the captions before and after the transfer, which have no percent sign.
        if (status.find('%') != std::string::npos) {
            percents.push_back(status);
        }
    }
    const std::vector<std::string> expected = {Percent(12), Percent(25), Percent(38), Percent(50),
                                               Percent(62), Percent(75), Percent(88)};
    // At least seven, since a look may also catch a status for the complete file. The check also
    // keeps begin() + 7 below within the list.
    ASSERT_GE(percents.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(percents.begin(), percents.begin() + 7), expected);
    // The bar counts bytes, not percent.
    EXPECT_EQ(form.pbDownloadFile->maximum(), 8);
    EXPECT_EQ(Messages(), std::vector<std::string>{kConfirmation});
}

TEST_F(ReadyToInstallFormTest, ARepeatedPositionDoesNotRewriteTheStatus)
{
    // The listener holds the second half back while the download reports the first half
    // again and again (the download processes the window's events at every report, so each
    // look of the watch below is one report).
    const std::string installer = "#!/bin/sh\n";
    const std::string url = Offer("/setup.run", Sha256Text(installer));
    TReadyToInstallForm form(nullptr, url);
    // Differs from the statuses the dialog writes itself, so any rewrite by the download replaces
    // it visibly.
    const std::string mark = "<b>Status: </b>marked";
    std::mutex lock;
    std::condition_variable changed;
    int looksAfterMark = 0; // guarded by lock
    bool rewritten = false; // guarded by lock
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::lock_guard<std::mutex> guard(lock);
        // The look that finds 50 % (5 of 10 bytes) plants the mark and sets the count to 1. The
        // next two looks compare the caption and raise it to 2 and 3, after which the count stays
        // at 3 and the listener may send the rest.
        if (looksAfterMark == 0 && form.lblStatus->Caption() == Percent(50)) {
            form.lblStatus->SetCaption(mark);
            looksAfterMark = 1;
        } else if (looksAfterMark > 0 && looksAfterMark < 3) {
            rewritten = rewritten || form.lblStatus->Caption() != mark;
            ++looksAfterMark;
        }
        changed.notify_all();
    });
    watch.start(0);
    Server.Serve("/setup.run", TKsHttpReply{installer, true, 2, [&](size_t) {
                                                std::unique_lock<std::mutex> hold(lock);
                                                changed.wait_for(hold, kGateLimit, [&] { return looksAfterMark >= 3; });
                                            }});
    Dialogs.Recorded.AnswerMessage(TKsMessageAnswer::Cancel);
    Download(form);

    const std::lock_guard<std::mutex> guard(lock);
    // A smaller count means the listener gave up waiting, and then rewritten would prove nothing.
    EXPECT_EQ(looksAfterMark, 3);
    EXPECT_FALSE(rewritten);
    EXPECT_EQ(Messages(), std::vector<std::string>{kConfirmation});
}

TEST_F(ReadyToInstallFormTest, ADownloadOfUnknownSizeShowsABusyBar)
{
    const std::string url = Offer("/setup.run", Sha256Text(Installer()));
    TReadyToInstallForm form(nullptr, url);
    TStatusWatch watch(form);
    const std::string busy = Status("T\xE9l\xE9"
                                    "chargement en cours...");
    // The false makes the server send the body without announcing its size, so the dialog cannot
    // work out a percentage.
    Server.Serve("/setup.run", TKsHttpReply{Installer(), false, 2, [&](size_t) { watch.WaitFor(busy); }});
    Dialogs.Recorded.AnswerMessage(TKsMessageAnswer::Cancel);
    Download(form);

    const std::vector<std::string> seen = watch.Seen();
    const auto found = std::find(seen.begin(), seen.end(), busy);
    ASSERT_NE(found, seen.end());
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator. The position in
    // the copied statuses is also the position in Maximums().
    EXPECT_EQ(watch.Maximums()[static_cast<size_t>(found - seen.begin())], 0);
    for (const std::string& status : seen) {
        EXPECT_EQ(status.find('%'), std::string::npos) << status;
    }
    EXPECT_EQ(ReadTextFile(DownloadedFileName()), Installer());
}

} // namespace
