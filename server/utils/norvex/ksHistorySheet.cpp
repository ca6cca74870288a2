/*
 * Shows the server's operation history as a tree that can be narrowed by period, by errors and by
 * name. A change of a filter goes to RefreshHistoryView, which empties the model, has LoadHistory
 * read the history if that was not done yet, and lets FillHistory build the rows that pass. The
 * history lives in FServer and the tree's nodes point into it, so the model must be empty whenever
 * it is replaced. A double click ends in ShowOperation, which opens the report and may hand the
 * backup on through OnShowBackup.
 */
#include "ksHistorySheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <memory>

#include "EventDetailsFormUnit.h"
#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksQtText.h"
#include "ksScopeExit.h"
#include "ksServerHistoryLoader.h"
#include "ksServerModel.h"
#include "ksSessionGuard.h"
#include "ksText.h"

namespace {

constexpr char kLoadingText[] = "Chargement de l'historique des op\xE9rations...";

QColor HistoryColor(TKsNodeColor Color)
{
    switch (Color) {
    case TKsNodeColor::Blue:
        return QColor(Qt::blue);
    case TKsNodeColor::Red:
        return QColor(Qt::red);
    case TKsNodeColor::Green:
        return QColor(Qt::darkGreen);
    default:
        return QColor();
    }
}

// The picture of an operation: a box in the colour of its outcome (green whole, orange with
// files in error, red failed, blue abandoned, as the row's text) holding the sign of its kind
// (an arrow up for a backup, down for a restore, a bar for a reinitialisation, a cross for a
// deletion, a dot for any other kind). Drawn here rather than shipped as sixteen files.
QIcon HistoryOperationIcon(int Kind, THistoryOutcome Outcome)
{
    constexpr int kSize = 32;
    QColor fill;
    switch (Outcome) {
    case THistoryOutcome::Succeeded:
        fill = QColor(0x2E, 0x9E, 0x44);
        break;
    case THistoryOutcome::FailedFiles:
        fill = QColor(0xE0, 0x8A, 0x00);
        break;
    case THistoryOutcome::Failed:
        fill = QColor(0xD3, 0x2F, 0x2F);
        break;
    case THistoryOutcome::Aborted:
        fill = QColor(0x3D, 0x7F, 0xE0);
        break;
    }
    QPixmap picture(kSize, kSize);
    // A new pixmap holds undefined pixels, so the corners outside the rounded box have to be
    // cleared.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(2, 2, kSize - 4, kSize - 4), 5, 5);
    QPen sign(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(sign);
    painter.setBrush(Qt::NoBrush);
    const qreal mid = kSize / 2.0;
    switch (Kind) {
    case 0: // backup: up, to the server
        // y grows downwards: the shaft runs from 25 up to the tip at 8, and the ends of the head,
        // 9 and 23, lie 7 to each side of mid, 16.
        painter.drawLine(QPointF(mid, 25), QPointF(mid, 8));
        painter.drawPolyline(QPolygonF({QPointF(9, 15), QPointF(mid, 8), QPointF(23, 15)}));
        break;
    case 1: // restore: down, back to the disk
        painter.drawLine(QPointF(mid, 7), QPointF(mid, 24));
        painter.drawPolyline(QPolygonF({QPointF(9, 17), QPointF(mid, 24), QPointF(23, 17)}));
        break;
    case 2: // reinitialisation: emptied
        painter.drawLine(QPointF(9, mid), QPointF(23, mid));
        break;
    case 3: // deletion
        painter.drawLine(QPointF(10, 10), QPointF(22, 22));
        painter.drawLine(QPointF(22, 10), QPointF(10, 22));
        break;
    default:
        // The pen of width 4 still draws the outline and adds 2 to the radius of 3: the dot is 10
        // across.
        painter.setBrush(Qt::white);
        painter.drawEllipse(QPointF(mid, mid), 3, 3);
        break;
    }
    painter.end();
    return QIcon(picture);
}

} // namespace

THistorySheet::THistorySheet(TKsServerModel& Server, QWidget* Parent) : QWidget(Parent), FServer(Server)
{
    setObjectName(QStringLiteral("tsLogSheet"));

    auto* restrictLabel = new QLabel(QStringLiteral("Restreindre :"), this);
    QFont bold = restrictLabel->font();
    bold.setBold(true);
    restrictLabel->setFont(bold);
    cmbFilter = new QComboBox(this);
    cmbFilter->setObjectName(QStringLiteral("cmbFilter"));
    // The order matters: RefreshHistoryView passes only the index to HistoryPeriodStart, so a
    // period added or moved here must be matched there.
    for (const char* item : {"Derni\xE8res 24 heures", "Aujourd'hui", "Ces 3 derniers jours", "Ces 7 derniers jours",
                             "Ce mois", "Tout le temps"}) {
        cmbFilter->addItem(TextToQString(item));
    }
    // Adding the first item selected it. From -1, a later choice of any item, the first included,
    // is a change and so triggers the refresh connected below.
    cmbFilter->setCurrentIndex(-1);
    btnReloadHistory = new QPushButton(QStringLiteral("&Recharger..."), this);
    btnReloadHistory->setObjectName(QStringLiteral("btnReloadHistory"));
    rbOnlyFailure =
        new QCheckBox(TextToQString("Afficher uniquement les \xE9v\xE9nements comportant des erreurs"), this);
    rbOnlyFailure->setObjectName(QStringLiteral("rbOnlyFailure"));
    rbOnlyFailure->setChecked(true);

    HistoryTree = new QTreeView(this);
    HistoryTree->setObjectName(QStringLiteral("HistoryTree"));
    FModel.SetColumns(
        {"", "Type :",
         // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one caption, split after its hex escape
         "Temps d'ex\xE9"
         "cution :",
         "Etat :", "Utilisateur :", "Nom complet :", "Sauvegarde :", "Supprim\xE9s :", "Mis \xE0 jour :", "Erreurs :"});
    // Filled by index, not by order: HistoryOperationImage gives the slot of each pair of kind and
    // outcome, which must stay below kHistoryImageCount. A slot left unfilled holds a null icon.
    std::vector<QIcon> images(kHistoryImageCount);
    images[kHistoryImageDay] = QIcon(ConsolePicture("tree-root.png"));
    for (int kind = 0; kind < kHistoryKindCount; ++kind) {
        for (int outcome = 0; outcome < kHistoryOutcomeCount; ++outcome) {
            const auto how = static_cast<THistoryOutcome>(outcome);
            images[static_cast<size_t>(HistoryOperationImage(static_cast<uint8_t>(kind), how))] =
                HistoryOperationIcon(kind, how);
        }
    }
    FModel.SetImages(std::move(images));
    // These functions read Node.Data when a cell is asked for, not when its row is added, so what
    // a node points to must live as long as the node.
    FModel.OnGetText = [](const THistoryModel::TNode& Node, int Column) { return HistoryNodeText(Node.Data, Column); };
    FModel.OnGetImageIndex = [](const THistoryModel::TNode& Node, int Column) {
        return HistoryNodeImageIndex(Node.Data, Column);
    };
    FModel.OnPaintText = [](const THistoryModel::TNode& Node, int, QFont& Font) {
        Font.setBold(HistoryNodeFont(Node.Data).Bold);
    };
    FModel.OnGetTextColor = [](const THistoryModel::TNode& Node, int) {
        return HistoryColor(HistoryNodeFont(Node.Data).Color);
    };
    HistoryTree->setModel(&FModel);
    HistoryTree->setIconSize(QSize(16, 16));
    HistoryTree->setUniformRowHeights(true);
    HistoryTree->setSelectionBehavior(QAbstractItemView::SelectRows);
    HistoryTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    HistoryTree->setAllColumnsShowFocus(true);
    HistoryTree->header()->setStretchLastSection(false);
    // In the order of the captions given to SetColumns; a column added without a width here would
    // get 0.
    const int widths[kHistoryColumnCount] = {250, 80, 120, 80, 100, 100, 80, 80, 80, 80};
    for (int column = 0; column < kHistoryColumnCount; ++column) {
        HistoryTree->setColumnWidth(column, widths[column]);
    }

    lblDisplayedEventsCount = new QLabel(this);
    lblDisplayedEventsCount->setObjectName(QStringLiteral("lblDisplayedEventsCount"));
    auto* filterLabel = new QLabel(QStringLiteral("Filtrer par nom de sauvegarde ou d'utilisateur :"), this);
    lbeHistoryFilterText = new QLineEdit(this);
    lbeHistoryFilterText->setObjectName(QStringLiteral("lbeHistoryFilterText"));
    filterLabel->setBuddy(lbeHistoryFilterText);

    auto* top = new QHBoxLayout;
    top->addWidget(restrictLabel);
    top->addWidget(cmbFilter);
    top->addWidget(btnReloadHistory);
    top->addStretch();
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblDisplayedEventsCount);
    bottom->addStretch();
    bottom->addWidget(filterLabel);
    bottom->addWidget(lbeHistoryFilterText);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(rbOnlyFailure);
    layout->addWidget(HistoryTree, 1);
    layout->addLayout(bottom);

    // Connected last, so that the initial settings above start no refresh, and with it no load,
    // while the page is being built.
    connect(cmbFilter, &QComboBox::currentIndexChanged, this, [this] { RefreshHistoryView(); });
    connect(rbOnlyFailure, &QCheckBox::clicked, this, [this] { RefreshHistoryView(); });
    connect(lbeHistoryFilterText, &QLineEdit::textChanged, this, [this] { RefreshHistoryView(); });
    connect(btnReloadHistory, &QPushButton::clicked, this, [this] {
        // The forced load leaves the tree empty and HistoryLoaded true, even after a failure, so
        // the refresh fills the tree from what FServer holds without loading a second time.
        LoadHistory(true);
        RefreshHistoryView();
    });
    connect(HistoryTree, &QTreeView::doubleClicked, this, [this] { HistoryTreeDblClick(); });
}

void THistorySheet::LoadHistory(bool Force)
{
    // HistoryLoaded means that a load was tried, not that it worked: while it is set, changing a
    // filter does not ask the server again, even after a failure.
    if (!Force && FServer.HistoryLoaded) {
        return;
    }
    // Loaded once the loader ran, whatever became of its run; the cursor back however it ends.
    class TLoadEnd {
    public:
        explicit TLoadEnd(bool& Loaded) : FLoaded(Loaded) { QApplication::setOverrideCursor(Qt::WaitCursor); }
        ~TLoadEnd()
        {
            FLoaded = true;
            QApplication::restoreOverrideCursor();
        }
        // Override cursors are stacked: the destructor of a copy would restore one more than was
        // set.
        TLoadEnd(const TLoadEnd&) = delete;
        TLoadEnd& operator=(const TLoadEnd&) = delete;

    private:
        bool& FLoaded;
    } end(FServer.HistoryLoaded);
    // The nodes point into the history about to be replaced, and the list repaints while the
    // loader runs.
    FModel.Clear();
    const auto loader = RunSessionLoader(
        FServer.Settings, FServer.Session,
        [](const TKsConnectionSettings& Settings, int64_t Session) {
            return std::make_unique<TServerHistoryLoader>(Settings, Session);
        },
        kLoadingText);
    if (!loader->Outcome.Failed()) {
        // The three are replaced together, and only on success, so operations are matched with the
        // users and groups read in the same run.
        FServer.History = std::move(loader->Items);
        FServer.Users = std::move(loader->Users);
        FServer.Groups = std::move(loader->Groups);
        FServer.HistoryFailure.clear();
        return;
    }
    // A history that could not be read is not an empty one: the last one read stays, and the
    // page says which it shows.
    FServer.HistoryFailure = LoadFailureText(FServer.Settings, loader->Outcome);
    KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                           FServer.HistoryFailure + "\r\n" +
                               (FServer.History.empty() ? kHistoryNotLoadedText : kHistoryKeptText));
}

void THistorySheet::RefreshHistoryView()
{
    const std::optional<TDateTime> since = HistoryPeriodStart(cmbFilter->currentIndex(), Clock());
    const bool onlyFaulty = rbOnlyFailure->isChecked();
    const std::string filter = Trim(QStringToText(lbeHistoryFilterText->text()));

    {
        // Updates are held back so that the tree is not seen emptied and refilled. The scope exit
        // turns them on again before OnHistoryShown runs, and also when loading or filling throws.
        HistoryTree->setUpdatesEnabled(false);
        TScopeExit repaint([this] { HistoryTree->setUpdatesEnabled(true); });
        FModel.Clear();
        LoadHistory(false);
        FillHistory(filter, onlyFaulty, since);
        // Depth 0 opens the top rows: their direct children show, and anything deeper stays
        // closed.
        HistoryTree->expandToDepth(0);
    }
    if (OnHistoryShown) {
        OnHistoryShown();
    }
}

void THistorySheet::FillHistory(const std::string& Filter, bool OnlyFaulty, std::optional<TDateTime> Since)
{
    // Read by reference when the scope ends, and 0 until Fill has returned: an exception on the
    // way shows 0, not the number of rows built so far.
    int count = 0;
    // The count shown is the one filled, also when filling failed.
    TScopeExit showCount([this, &count] {
        std::string text = DisplayedEventsText(count);
        if (!FServer.HistoryFailure.empty()) {
            // After a failed load with no history, a count of 0 would read as an empty history, so
            // the failure text takes its place. With an older history kept, the count stands and
            // the notice follows it.
            text = FServer.History.empty() ? kHistoryNotLoadedText : text + " " + kHistoryKeptText;
        }
        lblDisplayedEventsCount->setText(TextToQString(text));
    });
    const std::vector<THistoryRow> rows =
        BuildHistoryRows(FServer.History, FServer.Users, FServer.Groups, Filter, OnlyFaulty, Since);
    FModel.Fill([this, &rows] {
        // Holds the node made for each row, at the row's index. Rows with parents -1, 0, 0, -1
        // give a top node, its two children and a second top node. A parent must come before its
        // children in rows: otherwise its entry is still null and the child lands at the top.
        std::vector<THistoryModel::TNode*> made(rows.size(), nullptr);
        for (size_t i = 0; i < rows.size(); ++i) {
            const THistoryRow& row = rows[i];
            made[i] = FModel.AddChild(row.Parent < 0 ? nullptr : made[static_cast<size_t>(row.Parent)], row.Node);
        }
    });
    count = CountHistoryOperations(rows);
}

void THistorySheet::HistoryTreeDblClick()
{
    const QModelIndexList selected = HistoryTree->selectionModel()->selectedRows();
    const THistoryModel::TNode* node =
        FModel.NodeAt(selected.isEmpty() ? HistoryTree->currentIndex() : selected.front());
    if (node != nullptr) {
        ShowOperation(node->Data);
    }
}

void THistorySheet::ShowOperation(const THistoryNode& Node)
{
    // Rows that are not operations, or that carry no event, have no report to open: a double click
    // on them does nothing here.
    if (Node.Kind != kHistoryOperationNode || Node.Event == nullptr) {
        return;
    }
    // Copied first: nothing of the node is read once the report's window ran.
    const int64_t actionID = Node.Event->ActionID;
    const int64_t backupID = Node.Event->BackupID;
    const int64_t userID = Node.Event->UserID;
    bool showBackup = false;
    // The order of the tests matters: the report runs first, and showBackup is read only once it
    // has returned true. The last test avoids calling an OnShowBackup that was not set.
    if (ShowOperationReport(FServer.Settings, actionID, showBackup, FServer.Session, this) && showBackup &&
        OnShowBackup) {
        OnShowBackup(backupID, userID);
    }
}
