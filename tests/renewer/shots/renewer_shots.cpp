// renewer_shots [<folder>]: opens each window of the updater with sample content and saves
// what it shows as <folder>/<FormClass>[-<page>].png (by default <build>/screenshots). The
// offers come from a feed of four offers served by a listener on 127.0.0.1, in desktop
// folders of its own; the download dialog is pictured halfway through a download. Runs under
// Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "AppMainFormUnit.h"
#include "ReadyToInstallFormUnit.h"
#include "VersionInfoFormUnit.h"
#include "ksDialogs.h"
#include "ksHttpTestServer.h"
#include "ksLinkLabel.h"
#include "ksQtTestSupport.h"
#include "ksRenewerUtils.h"
#include "ksScreenshots.h"
#include "ksTempFolder.h"
#include "renewcore.h"

namespace {

constexpr auto kShotLimit = std::chrono::seconds(20);

std::string Sha256Text(const std::string& Bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(Bytes.data(), Bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

const char* const kDescription =
    "Version 4.2 :\\n- restauration plus rapide des gros fichiers\\n- nouvelles alertes par courriel\\n"
    "- corrections diverses";

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TKsPrivateDesktopFolders desktop;
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QString::fromLatin1(kApplicationTitle));
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(KS_SCREENSHOTS_DIR);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
        return 1;
    }
    TKsShots shots(folder);
    // Nothing is started and nothing leaves the program: every box is cancelled.
    TKsRecordingDialogs dialogs;
    TKsDialogsScope dialogsScope(dialogs);
    SetEndApplication([] {});

    // The feed, the settings (betas wanted) and an installer, from the listener.
    const std::string installer(200000, '#');
    TKsHttpTestServer server;
    const std::string vault = desktop.ConfigHome() + "/vault";
    QDir().mkpath(QString::fromStdString(vault));
    std::string feed = "[Feed]\r\n";
    const char* const kinds[] = {"SameLineBeta", "SameLineStable", "NewLineBeta", "NewLineStable"};
    for (const char* kind : kinds) {
        feed += std::string("[") + kind + "]\r\nUrl=" + server.Url(std::string("/") + kind + ".run") +
                "\r\nDescription=" + kDescription + "\r\nSHA256=" + Sha256Text(installer) + "\r\n";
    }
    server.Serve("/feed.ini", feed);
    WriteTextFile(vault + "/renewcore.ini", "[Updates]\r\nFeed=" + server.Url("/feed.ini") + "\r\n");
    TKsUpdateSettings settings{};
    settings.DownloadBetas = 1;
    ksbSaveUpdateSettings(&settings);

    TAppMainForm mainForm;
    mainForm.show();
    shots.Take(mainForm, QStringLiteral("TAppMainForm-tsUpdates"));
    mainForm.pcMain->setCurrentWidget(mainForm.tsConfig);
    shots.Take(mainForm, QStringLiteral("TAppMainForm-tsConfig"));
    mainForm.pcMain->setCurrentWidget(mainForm.tsUpdates);

    {
        std::string description = kDescription;
        for (size_t at = description.find("\\n"); at != std::string::npos; at = description.find("\\n", at)) {
            description.replace(at, 2, "\r\n");
        }
        TVersionInfoForm form(description);
        shots.Take(form, QStringLiteral("TVersionInfoForm"));
    }

    // The download dialog halfway: the listener sends half the installer and waits until the
    // picture is taken.
    {
        TReadyToInstallForm form(&mainForm, server.Url("/SameLineStable.run"));
        std::mutex lock;
        std::condition_variable taken;
        bool done = false;
        server.Serve("/SameLineStable.run", TKsHttpReply{installer, true, 2, [&](size_t) {
                                                             std::unique_lock<std::mutex> hold(lock);
                                                             taken.wait_for(hold, kShotLimit, [&] { return done; });
                                                         }});
        QTimer camera;
        QObject::connect(&camera, &QTimer::timeout, [&] {
            if (form.lblStatus->Caption().find("50%") == std::string::npos) {
                return;
            }
            camera.stop();
            shots.Take(form, QStringLiteral("TReadyToInstallForm"));
            const std::lock_guard<std::mutex> guard(lock);
            done = true;
            taken.notify_all();
        });
        camera.start(0);
        dialogs.AnswerMessage(TKsMessageAnswer::Cancel);
        form.show();
        form.btnBeginDownload->click();
        if (!done) {
            std::fprintf(stderr, "the download dialog was not pictured during the download\n");
            return 1;
        }
    }
    return shots.Failures() == 0 ? 0 : 1;
}
