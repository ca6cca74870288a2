/*
 * Builds the updater's window and drives one update check for each time the program shows it. The
 * constructor creates the panels, the settings page and the link connections, and starts nothing.
 * The show event then hides the panels, runs the check, reveals the panels that match its outcome
 * and loads the beta setting. Found offers are copied into members of the form, because link
 * clicks arrive later and read the description or download address from there. The settings page
 * is written back only when its button is pressed.
 */
#include "AppMainFormUnit.h"

#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstring>

#include "ReadyToInstallFormUnit.h"
#include "VersionInfoFormUnit.h"
#include "ksDialogs.h"
#include "ksLinkLabel.h"
#include "ksQtText.h"
#include "profilestore.h"

namespace {

// Six panels fit the page at this height.
constexpr int kPanelHeight = 64;

// The order of the two links matters: FollowOfferLink takes index 0 as the description and index 1
// as the download. The literals are split after some \xE9 escapes because a hex escape swallows
// each hex digit that follows it, so "\xE9" joined to "chargement" would absorb the c.
const std::string kSameLineText = "La mise \xE0 jour est disponible au t\xE9l\xE9"
                                  "chargement.<br>  <link>En savoir plus</link>. "
                                  "<link>Cliquez ici pour t\xE9l\xE9"
                                  "charger le logiciel maintenant.</link>\r\n\r\n";
const std::string kNewLineText =
    "Attention, il s'agit d'un nouveau produit et non d'une mise \xE0 jour.<br>  <link>En savoir plus</link>. "
    "<link>Cliquez ici pour t\xE9l\xE9"
    "charger le logiciel maintenant.</link>\r\n";

// The text of a record's field up to its first NUL, within the field.
template <size_t N>
std::string FieldText(const char (&Field)[N])
{
    // The bound keeps the read inside the array when the field is full and has no NUL: a char[4]
    // holding "abcd" gives four characters, one holding "ab" and a NUL gives two.
    return std::string(Field, strnlen(Field, N));
}

} // namespace

// Members are initialised in the order the class declares them, so tsConfig has to stay declared
// ahead of the check box, the description and the button, which take it as their parent.
TAppMainForm::TAppMainForm(QWidget* Parent)
    : QWidget(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), pcMain(new QTabWidget(this)),
      tsUpdates(new QWidget), tsConfig(new QWidget),
      cbDownloadBetas(new QCheckBox(TextToQString("T\xE9l\xE9"
                                                  "charger les versions b\xE9ta"),
                                    tsConfig)),
      txtDownloadBetasDescribe(new TKsLinkLabel(tsConfig)),
      btnApplySettings(new QPushButton(QStringLiteral("&Appliquer"), tsConfig))
{
    setObjectName(QStringLiteral("AppMainForm"));
    pcMain->setObjectName(QStringLiteral("pcMain"));
    tsUpdates->setObjectName(QStringLiteral("tsUpdates"));
    tsConfig->setObjectName(QStringLiteral("tsConfig"));
    cbDownloadBetas->setObjectName(QStringLiteral("cbDownloadBetas"));
    txtDownloadBetasDescribe->setObjectName(QStringLiteral("txtDownloadBetasDescribe"));
    btnApplySettings->setObjectName(QStringLiteral("btnApplySettings"));
    setFixedSize(554, 419);

    // MakePanel also stores the new text label through its reference argument. The labels have no
    // value before these calls, so the connections further down must come after them.
    pnSameLineBeta =
        MakePanel("pnSameLineBeta", TRenewerPicture::BetaOffer, "Une mise \xE0 jour en b\xE9ta test est disponible.",
                  true, lblDescribeSameLineBeta, "lblDescribeSameLineBeta", kSameLineText);
    pnSameLineStable = MakePanel("pnSameLineStable", TRenewerPicture::StableOffer, "Une mise \xE0 jour est disponible.",
                                 false, lblDescribeSameLineStable, "lblDescribeSameLineStable", kSameLineText);
    pnNewLineBeta =
        MakePanel("pnNewLineBeta", TRenewerPicture::BetaOffer, "Une nouvelle version en b\xE9ta test est disponible.",
                  true, lblDescribeNewLineBeta, "lblDescribeNewLineBeta", kNewLineText);
    pnNewLineStable = MakePanel("pnNewLineStable", TRenewerPicture::StableOffer, "Une nouvelle version est disponible.",
                                false, lblDescribeNextLineStable, "lblDescribeNextLineStable", kNewLineText);
    pnCannotGetUpdates =
        MakePanel("pnCannotGetUpdates", TRenewerPicture::CannotCheck, "Impossible d'obtenir les mises \xE0 jour.",
                  false, lblDescribeCannotGetUpdates, "lblDescribeCannotGetUpdates",
                  "V\xE9rifiez que vous \xEAtes connect\xE9 \xE0 Internet. Si le probl\xE8me persiste, "
                  "<link>contactez nous</link>.");
    pnNoUpdateReady = MakePanel("pnNoUpdateReady", TRenewerPicture::NoOffer, "Aucune mise \xE0 jour n'est disponible.",
                                false, lblDescribeNoUpdateReady, "lblDescribeNoUpdateReady",
                                "Il n'y a aucune mise \xE0 jour pr\xEAte au t\xE9l\xE9"
                                "chargement. ");
    auto* panels = new QVBoxLayout(tsUpdates);
    panels->setSpacing(0);
    // The order of this list is the order on screen. A hidden panel takes no space in the layout,
    // so the shown ones close up.
    for (QFrame* panel :
         {pnSameLineBeta, pnSameLineStable, pnNewLineBeta, pnNewLineStable, pnCannotGetUpdates, pnNoUpdateReady}) {
        panels->addWidget(panel);
    }
    // The stretch takes the height left over and keeps the shown panels at the top of the page.
    panels->addStretch(1);

    QFont bold = cbDownloadBetas->font();
    bold.setBold(true);
    cbDownloadBetas->setFont(bold);
    txtDownloadBetasDescribe->setWordWrap(true);
    txtDownloadBetasDescribe->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    txtDownloadBetasDescribe->SetCaption(
        "Les versions b\xE9ta sont des versions de test qui sont distribu\xE9"
        "es gratuitement afin que vous puissiez "
        "nous transmettre votre avis ainsi que les \xE9ventuelles erreurs que vous avez pu rencontrer pendant "
        "l'utilisation du produit.<br><br>En acceptant le t\xE9l\xE9"
        "chargement des versions b\xE9ta, vous profitez "
        "avant tout le monde des nouvelles fonctionnalit\xE9s, au risque de rencontrer des dysfonctionnements. Si vous "
        "ne vous consid\xE9rez pas comme un <i>utilisateur averti</i>, nous vous conseillons de laisser cette option "
        "d\xE9sactiv\xE9"
        "e.");
    auto* config = new QVBoxLayout(tsConfig);
    config->addWidget(cbDownloadBetas);
    config->addWidget(txtDownloadBetasDescribe, 1);
    auto* apply = new QHBoxLayout;
    apply->addStretch();
    apply->addWidget(btnApplySettings);
    config->addLayout(apply);

    // Adding a page to the tab widget gives it a parent; both pages were created without one, and
    // from here they are destroyed with the window.
    pcMain->addTab(tsUpdates, TextToQString("Recherche et t\xE9l\xE9"
                                            "chargement de mises \xE0 jour"));
    pcMain->addTab(tsConfig, QStringLiteral("Configuration"));
    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->addWidget(pcMain);

    // Only labels whose caption contains a link are connected, so the panel for no updates has no
    // handler.
    connect(lblDescribeSameLineBeta, &TKsLinkLabel::LinkClicked, this,
            [this](int LinkIndex) { lblDescribeSameLineBetaLinkClick(LinkIndex); });
    connect(lblDescribeSameLineStable, &TKsLinkLabel::LinkClicked, this,
            [this](int LinkIndex) { lblDescribeSameLineStableLinkClick(LinkIndex); });
    connect(lblDescribeNewLineBeta, &TKsLinkLabel::LinkClicked, this,
            [this](int LinkIndex) { lblDescribeNewLineBetaLinkClick(LinkIndex); });
    connect(lblDescribeNextLineStable, &TKsLinkLabel::LinkClicked, this,
            [this](int LinkIndex) { lblDescribeNextLineStableLinkClick(LinkIndex); });
    connect(lblDescribeCannotGetUpdates, &TKsLinkLabel::LinkClicked, this,
            [this](int LinkIndex) { lblDescribeCannotGetUpdatesLinkClick(LinkIndex); });
    connect(btnApplySettings, &QPushButton::clicked, this, [this] { btnApplySettingsClick(); });

    // The available area leaves out space such as the taskbar. With an area of 1920 by 1040 at the
    // origin, its centre (959, 519) less the form's own (276, 209) puts the window at (683, 310).
    // Without a screen the position is left alone.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

// Returns a panel owned by tsUpdates and hands its text label back through Text. The labels are
// children of the panel, so they are destroyed with it.
QFrame* TAppMainForm::MakePanel(const char* Name, TRenewerPicture Picture, const std::string& Heading, bool Red,
                                TKsLinkLabel*& Text, const char* TextName, const std::string& Caption)
{
    auto* panel = new QFrame(tsUpdates);
    panel->setObjectName(QLatin1String(Name));
    panel->setFixedHeight(kPanelHeight);
    auto* image = new QLabel(panel);
    image->setPixmap(RenewerPicture(Picture, 32));
    image->setFixedSize(32, 32);
    auto* heading = new QLabel(TextToQString(Heading), panel);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    if (Red) {
        heading->setStyleSheet(QStringLiteral("color: red;"));
    }
    Text = new TKsLinkLabel(panel);
    Text->setObjectName(QLatin1String(TextName));
    Text->setWordWrap(true);
    Text->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    Text->SetCaption(Caption);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(heading);
    // The stretch factor gives the text the height that the heading leaves within the fixed panel.
    texts->addWidget(Text, 1);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(8, 4, 8, 4);
    row->addWidget(image, 0, Qt::AlignTop);
    row->addSpacing(8);
    row->addLayout(texts, 1);
    return panel;
}

void TAppMainForm::showEvent(QShowEvent* Event)
{
    QWidget::showEvent(Event);
    // Spontaneous events come from the window system, for instance when a minimised window is
    // restored. Skipping them avoids a new check and keeps a tick that has not been applied yet.
    if (!Event->spontaneous()) {
        FormShow();
    }
}

void TAppMainForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
    // Must come before the check, which only reveals panels: those from an earlier showing, or not
    // yet hidden since construction, would otherwise stay beside the new result.
    HideAllPanels();
    CheckForUpdates();
    TKsUpdateSettings settings{};
    // If the settings can't be loaded, the check box keeps its current state and the package
    // version isn't looked at.
    if (ksbLoadUpdateSettings(&settings)) {
        cbDownloadBetas->setChecked(settings.DownloadBetas != 0);
        TKsPackageVersion version{};
        // An installed beta overrides the stored choice: with DownloadBetas at 0 and Beta at 1,
        // the box ends up ticked and can't be changed by the user.
        if (ksbGetPackageVersion(&version) && version.Beta != 0) {
            cbDownloadBetas->setChecked(true);
            cbDownloadBetas->setEnabled(false);
        }
    }
    pcMain->setCurrentWidget(tsUpdates);
}

void TAppMainForm::HideAllPanels()
{
    for (QFrame* panel :
         {pnSameLineBeta, pnSameLineStable, pnNewLineBeta, pnNewLineStable, pnCannotGetUpdates, pnNoUpdateReady}) {
        panel->setVisible(false);
    }
}

void TAppMainForm::CheckForUpdates()
{
    // Zero-filled so that a record the check leaves untouched reads as not offered.
    TKsUpdateOffer sameLineBeta{};
    TKsUpdateOffer sameLineStable{};
    TKsUpdateOffer newLineBeta{};
    TKsUpdateOffer newLineStable{};
    // On failure the kept offers stay as they were and the panel for no updates remains hidden,
    // since nothing is known about availability.
    if (!ksbCheckForUpdates(&sameLineBeta, &sameLineStable, &newLineBeta, &newLineStable)) {
        pnCannotGetUpdates->setVisible(true);
        return;
    }
    ShowOffers(sameLineBeta, sameLineStable, newLineBeta, newLineStable);
}

// The four parameters share one type, so swapping two arguments would compile and put an offer
// under the wrong panel.
void TAppMainForm::ShowOffers(const TKsUpdateOffer& OfferSameLineBeta, const TKsUpdateOffer& OfferSameLineStable,
                              const TKsUpdateOffer& OfferNewLineBeta, const TKsUpdateOffer& OfferNewLineStable)
{
    // Each row ties an offer to the member that keeps it and the panel that announces it. The row
    // order has no effect on screen, where the layout fixes the positions.
    const struct {
        const TKsUpdateOffer& Offer;
        TKsUpdateOffer& Kept;
        QFrame* Panel;
    } kinds[] = {
        {OfferSameLineStable, FSameLineStable, pnSameLineStable},
        {OfferSameLineBeta, FSameLineBeta, pnSameLineBeta},
        {OfferNewLineStable, FNewLineStable, pnNewLineStable},
        {OfferNewLineBeta, FNewLineBeta, pnNewLineBeta},
    };
    bool offered = false;
    for (const auto& kind : kinds) {
        if (kind.Offer.Offered != 0) {
            // Copied because the records passed in are locals of CheckForUpdates and are gone by
            // the time a link is clicked. A kind that isn't offered leaves its member unchanged,
            // and its panel stays hidden.
            kind.Kept = kind.Offer;
            kind.Panel->setVisible(true);
            offered = true;
        }
    }
    // Shown only when none of the four kinds is offered; a single stable offer is enough to
    // suppress it.
    if (!offered) {
        pnNoUpdateReady->setVisible(true);
    }
}

void TAppMainForm::FollowOfferLink(const TKsUpdateOffer& Offer, int LinkIndex)
{
    // Any other index is ignored.
    if (LinkIndex == 0) {
        ShowVersionInfo(FieldText(Offer.Description));
    } else if (LinkIndex == 1) {
        ShowReadyToInstall(FieldText(Offer.DownloadUrl), this);
    }
}

// Reads the kept offer at the moment of the click, so a later check that replaces it is followed
// without reconnecting anything.
void TAppMainForm::lblDescribeSameLineBetaLinkClick(int LinkIndex)
{
    FollowOfferLink(FSameLineBeta, LinkIndex);
}

void TAppMainForm::lblDescribeSameLineStableLinkClick(int LinkIndex)
{
    FollowOfferLink(FSameLineStable, LinkIndex);
}

void TAppMainForm::lblDescribeNewLineBetaLinkClick(int LinkIndex)
{
    FollowOfferLink(FNewLineBeta, LinkIndex);
}

void TAppMainForm::lblDescribeNextLineStableLinkClick(int LinkIndex)
{
    FollowOfferLink(FNewLineStable, LinkIndex);
}

// The index is ignored because this panel's caption has a single link.
void TAppMainForm::lblDescribeCannotGetUpdatesLinkClick(int /*LinkIndex*/)
{
    KsDialogs().OpenWebAddress(kMakerWebSite);
}

void TAppMainForm::btnApplySettingsClick()
{
    TKsUpdateSettings settings{};
    // The stored record is loaded first so that saving changes DownloadBetas alone and writes the
    // rest back as read. If loading fails, nothing is saved, which avoids overwriting the stored
    // settings with zeros.
    bool saved = ksbLoadUpdateSettings(&settings);
    if (saved) {
        settings.DownloadBetas = cbDownloadBetas->isChecked() ? 1 : 0;
        saved = ksbSaveUpdateSettings(&settings);
    }
    // Reached by a failed load as well as a failed save; success gives no message.
    if (!saved) {
        KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                               "Impossible de sauvegarder la configuration.");
    }
}
