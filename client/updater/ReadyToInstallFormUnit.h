#pragma once
// The download of an offered installer: the dialog with its progress bar and status, the
// progress object that the download reports to, and the start of the verified installer.
//
// The download runs on the window's thread; its progress reports arrive on that thread during
// the transfer and process the pending events, so the window keeps painting. While it runs
// the button is disabled, so no second download starts inside the first; Escape or the close
// box cancel it (within about a second, even while nothing arrives), which leaves no file
// and closes the dialog without a message.
//
// The installer is downloaded as "upd_tmp" into the private folder
// ${XDG_CACHE_HOME:-$HOME/.cache}/vault/updates (mode 0700), where no other account can
// replace it between the download and the start; it stays there until the next download.

#include <QDialog>
#include <cstdint>
#include <string>

#include "ksUrlDownload.h"

class QLabel;
class QProgressBar;
class QPushButton;
class TKsLinkLabel;

class TReadyToInstallForm : public QDialog {
    Q_OBJECT
public:
    TReadyToInstallForm(QWidget* Owner, const std::string& Url);

    // lblStatus := "<b>Status: </b>" + Text, then the pending events are processed so that
    // the window repaints during the download.
    void SetStatus(const std::string& Text);

    QLabel* imgInstall;
    TKsLinkLabel* InstallLabel;
    QLabel* imgDownload;
    QPushButton* btnBeginDownload;
    QProgressBar* pbDownloadFile;
    TKsLinkLabel* lblStatus;

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void FormShow();
    void btnBeginDownloadClick();
    // The download and what follows it; false when it failed (the dialog stays open).
    bool DownloadAndStart();

    std::string FUrl;
    bool FDownloading = false;
    bool FCancelRequested = false; // asked while downloading; the download ends at its next report

    friend class TBindStatusCallback;
};

// Told by the download how far it is; reports to the dialog being downloaded into. One per
// download, on the window's thread.
class TBindStatusCallback final : public TKsDownloadProgress {
public:
    // The bar follows Progress of ProgressMax; the status is rewritten with the percentage
    // (halves to even) only when the text changes, so a repeated position or a large
    // download does not spend its time repainting. A total of 0 (unknown) shows the bar in
    // busy mode and "Téléchargement en cours...". Pending events are processed at every
    // report.
    void OnProgress(uint64_t Progress, uint64_t ProgressMax) override;
    // True once the dialog was asked to close during the download.
    bool Cancelled() override;

private:
    uint64_t FPosition = 0;
    std::string FStatus;
};

// The installer's file name (its folder is made private when needed), or "" when the user
// has no cache folder or it cannot be made private.
std::string DownloadedFileName();

// The download dialog for Url, modal, centred on Owner (or the screen); for an address that
// is empty after trimming blanks the invalid-address message instead, and no dialog.
void ShowReadyToInstall(const std::string& Url, QWidget* Owner);
