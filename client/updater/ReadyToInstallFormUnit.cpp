/*
 * Asks the user to start a download, runs it with progress shown in the same dialog, checks the
 * file and passes it on to be run. ShowReadyToInstall opens the dialog; its button leads through
 * btnBeginDownloadClick to DownloadAndStart, which does not return until the transfer is over.
 * Progress comes back through TBindStatusCallback, which finds the dialog by the file-wide
 * ReadyToInstallForm pointer. Events are processed during those reports, so FDownloading keeps a
 * second start out and FCancelRequested carries the wish to close back to the transfer.
 */
#include "ReadyToInstallFormUnit.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>

#include "ksDesktopFolders.h"
#include "ksDialogs.h"
#include "ksLinkLabel.h"
#include "ksQtText.h"
#include "ksRenewerUtils.h"
#include "profilestore.h"
#include "renewcore.h"

namespace {

// The dialog a download reports to; null when none runs.
QPointer<TReadyToInstallForm> ReadyToInstallForm;

// How the profile store starts the installer.
constexpr int32_t kRunModeInstaller = 20;

// Moves two indexes inwards past bytes up to the space, control characters included. For "
// \tab\r\n" first stops at 2 and last at 4, which gives "ab"; in a text of blanks only, first runs
// to the end and the result is "". The casts matter for Latin-1 text: where char is signed, an
// accented letter would be negative and pass for a blank.
std::string TrimBlanks(const std::string& Text)
{
    size_t first = 0;
    size_t last = Text.size();
    while (first < last && static_cast<unsigned char>(Text[first]) <= ' ') {
        ++first;
    }
    while (last > first && static_cast<unsigned char>(Text[last - 1]) <= ' ') {
        --last;
    }
    return Text.substr(first, last - first);
}

std::string InstallText()
{
    // The literals are cut after an escape when the next letter is also a hex digit: \xE9 directly
    // followed by the c of "charger" would be read as one longer escape. Keep the cuts when
    // editing the text.
    return std::string("Vous \xEAtes pr\xEAt \xE0 t\xE9l\xE9"
                       "charger une nouvelle version du logiciel. En cliquant sur "
                       "<b>Commencer le t\xE9l\xE9"
                       "chargement</b>, le module de mise \xE0 jour se connectera \xE0 "
                       "Internet et r\xE9"
                       "cup\xE9rera le programme d'installation sur le site <link>") +
           kMakerWebSiteName +
           "</link>.<br><br>Pendant le t\xE9l\xE9"
           "chargement et avant le lancement de l'installation, veuillez "
           "fermer tous les <b>modules de sauvegarde actifs</b>, si besoin \xE0 l'aide du menu \"Tout fermer\" du "
           "module de notification.";
}

TKsMessageAnswer ShowMessage(QWidget* Parent, TKsMessageKind Kind, TKsMessageButtons Buttons, const std::string& Text)
{
    return KsDialogs().MessageBox(Parent, Kind, Buttons, GetApplicationTitle(), Text);
}

} // namespace

TReadyToInstallForm::TReadyToInstallForm(QWidget* Owner, const std::string& Url)
    : QDialog(Owner), imgInstall(new QLabel(this)), InstallLabel(new TKsLinkLabel(this)), imgDownload(new QLabel(this)),
      btnBeginDownload(new QPushButton(TextToQString("&Commencer le t\xE9l\xE9"
                                                     "chargement"),
                                       this)),
      pbDownloadFile(new QProgressBar(this)), lblStatus(new TKsLinkLabel(this)), FUrl(Url)
{
    setObjectName(QStringLiteral("ReadyToInstallForm"));
    imgInstall->setObjectName(QStringLiteral("imgInstall"));
    InstallLabel->setObjectName(QStringLiteral("InstallLabel"));
    imgDownload->setObjectName(QStringLiteral("imgDownload"));
    btnBeginDownload->setObjectName(QStringLiteral("btnBeginDownload"));
    pbDownloadFile->setObjectName(QStringLiteral("pbDownloadFile"));
    lblStatus->setObjectName(QStringLiteral("lblStatus"));

    setFixedSize(608, 291);
    imgInstall->setPixmap(RenewerPicture(TRenewerPicture::Install, 64));
    imgInstall->setFixedSize(64, 64);
    imgDownload->setPixmap(RenewerPicture(TRenewerPicture::Download, 32));
    imgDownload->setFixedSize(32, 32);
    InstallLabel->setWordWrap(true);
    InstallLabel->SetCaption(InstallText());
    btnBeginDownload->setDefault(true);
    // Hidden until DownloadAndStart shows it; the percentage is written in lblStatus, not on the
    // bar.
    pbDownloadFile->setVisible(false);
    pbDownloadFile->setTextVisible(false);
    // Set directly, since SetStatus would process events while the dialog is still being built.
    lblStatus->SetCaption("<b>Status</b> : Attente du lancement du t\xE9l\xE9"
                          "chargement.");

    auto* top = new QHBoxLayout;
    top->addWidget(imgInstall, 0, Qt::AlignTop);
    top->addSpacing(12);
    top->addWidget(InstallLabel, 1);
    auto* action = new QHBoxLayout;
    action->addWidget(imgDownload);
    action->addSpacing(8);
    action->addWidget(btnBeginDownload);
    action->addStretch();
    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(16, 16, 16, 16);
    whole->addLayout(top, 1);
    whole->addLayout(action);
    whole->addWidget(pbDownloadFile);
    whole->addWidget(lblStatus);
    connect(btnBeginDownload, &QPushButton::clicked, this, [this] { btnBeginDownloadClick(); });
}

void TReadyToInstallForm::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // A spontaneous show comes from the window system, as when a minimised window is restored;
    // only a show made by the program needs FormShow.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TReadyToInstallForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
}

void TReadyToInstallForm::reject()
{
    // The download runs inside this dialog's own event processing: Escape and the close box
    // ask it to end, and the dialog closes once it has.
    if (FDownloading) {
        FCancelRequested = true;
        return;
    }
    QDialog::reject();
}

void TReadyToInstallForm::closeEvent(QCloseEvent* Event)
{
    // Ignoring the event keeps the window open while DownloadAndStart is still on the stack and
    // using its widgets; btnBeginDownloadClick closes the dialog later.
    if (FDownloading) {
        FCancelRequested = true;
        Event->ignore();
        return;
    }
    QDialog::closeEvent(Event);
}

// Handlers of this dialog can run inside the call, because it processes events: FCancelRequested
// may have changed by the time it returns.
void TReadyToInstallForm::SetStatus(const std::string& Text)
{
    lblStatus->SetCaption("<b>Status: </b>" + Text);
    QCoreApplication::processEvents();
}

void TReadyToInstallForm::btnBeginDownloadClick()
{
    if (FDownloading) {
        return;
    }
    // Both flags are set before the transfer can process events: reject and closeEvent must
    // already see a running download, and an earlier cancel must not end this one.
    FDownloading = true;
    FCancelRequested = false;
    btnBeginDownload->setEnabled(false);
    const bool started = DownloadAndStart();
    FDownloading = false;
    // Cleared once the transfer is over, so that a progress object finds no dialog to report to
    // outside a download.
    ReadyToInstallForm = nullptr;
    if (started) {
        EndApplication();
        return;
    }
    btnBeginDownload->setEnabled(true);
    // A close asked for during the transfer was only noted; it is carried out here, after a failed
    // or cancelled download, when nothing uses the dialog any more.
    if (FCancelRequested) {
        FCancelRequested = false;
        QDialog::reject();
    }
}

bool TReadyToInstallForm::DownloadAndStart()
{
    // Must be set before the transfer starts: without it OnProgress returns at once, processing no
    // events, and Cancelled stays false.
    ReadyToInstallForm = this;
    const std::string fileName = DownloadedFileName();
    TBindStatusCallback callback;
    pbDownloadFile->setRange(0, 100);
    pbDownloadFile->setValue(0);
    pbDownloadFile->show();
    std::string error;
    // The whole download is bounded after the size the offer announced.
    TKsDownloadLimits limits;
    limits.AnnouncedBytes = ksbOfferedSize(FUrl.c_str());
    // An empty name means that no private folder could be had; the transfer is then skipped and
    // the failure handled like any other.
    if (fileName.empty() || !DownloadUrlToFile(FUrl, fileName, &callback, error, limits)) {
        pbDownloadFile->hide();
        if (FCancelRequested) {
            // The user ended it: nothing to explain.
            return false;
        }
        // Copied before the message appears, because the message tells the user that the address
        // is already there.
        KsDialogs().SetClipboardText(FUrl);
        ShowMessage(this, TKsMessageKind::Error, TKsMessageButtons::Ok,
                    fmt::sprintf("Impossible de d\xE9marrer le t\xE9l\xE9"
                                 "chargement. L'adresse de mise \xE0 jour (%s) "
                                 "a \xE9t\xE9 copi\xE9"
                                 "e dans votre presse-papiers et peut \xEAtre coll\xE9"
                                 "e dans "
                                 "une application prenant en charge ce type de transfert.",
                                 FUrl));
        return false;
    }
    // Downloaded code runs only when it is what the offer announced.
    if (!ksbVerifyDownload(FUrl.c_str(), fileName.c_str())) {
        ::unlink(fileName.c_str());
        pbDownloadFile->hide();
        ShowMessage(this, TKsMessageKind::Error, TKsMessageButtons::Ok,
                    "Le fichier t\xE9l\xE9"
                    "charg\xE9 n'a pu \xEAtre v\xE9rifi\xE9. L'installation est annul\xE9"
                    "e.");
        return false;
    }
    SetStatus("Fermeture des programmes et des services...");
    if (ShowMessage(this, TKsMessageKind::Information, TKsMessageButtons::OkCancel,
                    "Le programme d'installation va \xEAtre lanc\xE9. Veillez \xE0 fermer tous les modules de "
                    "sauvegarde avant de continuer.") == TKsMessageAnswer::Ok) {
        // Started directly, not through a shell: it must be executable, by its owner only.
        ::chmod(fileName.c_str(), 0700);
        ksbRunModule(this, fileName.c_str(), nullptr, kRunModeInstaller);
    }
    // Reached after OK and after Cancel alike: the download has been dealt with, and
    // btnBeginDownloadClick ends the program in both cases.
    return true;
}

void TBindStatusCallback::OnProgress(uint64_t Progress, uint64_t ProgressMax)
{
    TReadyToInstallForm* form = ReadyToInstallForm.data();
    if (form == nullptr) {
        return;
    }
    QProgressBar* bar = form->pbDownloadFile;
    std::string status;
    if (ProgressMax == 0) {
        // Range 0 to 0 is Qt's busy display. It is set only on a change, as reports come often.
        if (bar->maximum() != 0) {
            bar->setRange(0, 0);
        }
        status = "T\xE9l\xE9"
                 "chargement en cours...";
    } else {
        // The bar counts in int: a total beyond its range is shown in coarser units.
        int shift = 0;
        // Finds the smallest shift that fits the total into an int. A total of 5,000,000,000 needs
        // shift 2, giving a maximum of 1,250,000,000; the position is shifted by the same amount,
        // so the proportion holds.
        while ((ProgressMax >> shift) > static_cast<uint64_t>(INT_MAX)) {
            ++shift;
        }
        const int maximum = static_cast<int>(ProgressMax >> shift);
        if (bar->maximum() != maximum) {
            bar->setRange(0, maximum);
        }
        // An unchanged position leaves status empty, so only events are processed below. With a
        // total of 200, position 1 gives 0.5 and shows 0%, while position 3 gives 1.5 and shows
        // 2%.
        if (Progress != FPosition) {
            bar->setValue(static_cast<int>(std::min(Progress, ProgressMax) >> shift));
            // nearbyint rounds halves to the even neighbour (the default rounding mode).
            const double percentage =
                std::nearbyint(static_cast<double>(Progress) * 100.0 / static_cast<double>(ProgressMax));
            status = fmt::sprintf("T\xE9l\xE9"
                                  "chargement en cours, %d%%...",
                                  static_cast<int>(percentage));
        }
    }
    FPosition = Progress;
    if (!status.empty() && status != FStatus) {
        FStatus = status;
        form->SetStatus(status);
    } else {
        // Needed even with nothing new to show: this is how the window repaints and how a click on
        // the close box gets noticed.
        QCoreApplication::processEvents();
    }
}

// Without a dialog the answer is false, so a transfer that reports to no window is not cancelled
// from here.
bool TBindStatusCallback::Cancelled()
{
    const TReadyToInstallForm* form = ReadyToInstallForm.data();
    return form != nullptr && form->FCancelRequested;
}

// With the cache folder "/home/u/.cache" the result is "/home/u/.cache/vault/updates/upd_tmp". The
// name is fixed, so successive downloads share one path.
std::string DownloadedFileName()
{
    const std::string cache = UserCacheFolder();
    if (cache.empty()) {
        return "";
    }
    const std::string folder = cache + "/vault/updates";
    return MakePrivateFolder(folder) ? folder + "/upd_tmp" : "";
}

void ShowReadyToInstall(const std::string& Url, QWidget* Owner)
{
    if (TrimBlanks(Url).empty()) {
        ShowMessage(Owner, TKsMessageKind::Error, TKsMessageButtons::Ok,
                    std::string("L'URL est invalide. Contactez Halvern sur ") + kMakerSupportForum);
        return;
    }
    TReadyToInstallForm form(Owner, Url);
    const QRect around = Owner != nullptr ? Owner->frameGeometry()
                         : QGuiApplication::primaryScreen() != nullptr
                             ? QGuiApplication::primaryScreen()->availableGeometry()
                             : QRect();
    // Without an owner or a screen the rectangle is invalid and the placing is left to the window
    // system. Otherwise the centres are matched: an owner frame of 1920 by 1080 at the origin has
    // its centre at (959, 539), the 608 by 291 dialog at (303, 145), so it moves to (656, 394).
    if (around.isValid()) {
        form.move(around.center() - form.rect().center());
    }
    form.exec();
}
