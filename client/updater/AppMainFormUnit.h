#pragma once
// The updater's main window: the offers of the update check on one page, the beta setting on
// the other.

#include <QWidget>
#include <string>

#include "ksRenewerUtils.h"
#include "renewcore.h"

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class QTabWidget;
class TKsLinkLabel;

class TAppMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TAppMainForm(QWidget* Parent = nullptr);

    QTabWidget* pcMain;
    QWidget* tsUpdates;
    // The six panels, top to bottom; only the visible ones take room.
    QFrame* pnSameLineBeta;
    QFrame* pnSameLineStable;
    QFrame* pnNewLineBeta;
    QFrame* pnNewLineStable;
    QFrame* pnCannotGetUpdates;
    QFrame* pnNoUpdateReady;
    TKsLinkLabel* lblDescribeSameLineBeta;
    TKsLinkLabel* lblDescribeSameLineStable;
    TKsLinkLabel* lblDescribeNewLineBeta;
    TKsLinkLabel* lblDescribeNextLineStable; // the new-line stable panel's
    TKsLinkLabel* lblDescribeCannotGetUpdates;
    TKsLinkLabel* lblDescribeNoUpdateReady;
    QWidget* tsConfig;
    QCheckBox* cbDownloadBetas;
    TKsLinkLabel* txtDownloadBetasDescribe;
    QPushButton* btnApplySettings;

    // The offers kept since the last check, one per kind (zero-filled at first).
    const TKsUpdateOffer& SameLineBeta() const { return FSameLineBeta; }
    const TKsUpdateOffer& SameLineStable() const { return FSameLineStable; }
    const TKsUpdateOffer& NewLineBeta() const { return FNewLineBeta; }
    const TKsUpdateOffer& NewLineStable() const { return FNewLineStable; }

protected:
    void showEvent(QShowEvent* Event) override;

private:
    QFrame* MakePanel(const char* Name, TRenewerPicture Picture, const std::string& Heading, bool Red,
                      TKsLinkLabel*& Text, const char* TextName, const std::string& Caption);

    void FormShow();
    void HideAllPanels();
    void CheckForUpdates();
    void ShowOffers(const TKsUpdateOffer& OfferSameLineBeta, const TKsUpdateOffer& OfferSameLineStable,
                    const TKsUpdateOffer& OfferNewLineBeta, const TKsUpdateOffer& OfferNewLineStable);
    // Link 0 shows the offer's description, link 1 starts the download of its installer.
    void FollowOfferLink(const TKsUpdateOffer& Offer, int LinkIndex);

    void lblDescribeSameLineBetaLinkClick(int LinkIndex);
    void lblDescribeSameLineStableLinkClick(int LinkIndex);
    void lblDescribeNewLineBetaLinkClick(int LinkIndex);
    void lblDescribeNextLineStableLinkClick(int LinkIndex);
    void lblDescribeCannotGetUpdatesLinkClick(int LinkIndex);
    void btnApplySettingsClick();

    TKsUpdateOffer FSameLineBeta{};
    TKsUpdateOffer FSameLineStable{};
    TKsUpdateOffer FNewLineBeta{};
    TKsUpdateOffer FNewLineStable{};
};
