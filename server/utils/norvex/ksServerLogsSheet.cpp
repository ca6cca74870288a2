/*
 * Builds the server logs page and runs its reading, saving and clearing of logs. Choosing a log
 * clicks the refresh button, so both ways end in RefreshLogDisplay, which runs a TServerLogsLoader
 * and fills FModel from its lines. FModel is the page's only copy of the log: the tree shows it, a
 * click takes the stack trace from it and saving writes it out without asking the server again.
 * Requests go through the session helpers with the Settings and Session of FServer, which a
 * renewed session replaces.
 */
#include "ksServerLogsSheet.h"

#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "ksConsoleFiles.h"
#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksQtText.h"
#include "ksServerLogsLoader.h"
#include "ksServerModel.h"
#include "ksSessionGuard.h"
#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"

namespace {

// The accented letters are written as single bytes and, for the combo box, go through
// TextToQString; QStringLiteral is kept for plain ASCII.
constexpr char kLoadingText[] = "Chargement d'un journal d'\xE9v\xE8nements serveur...";
constexpr char kSaveFilter[] = "Fichiers texte (*.txt);;Tous les fichiers (*.*)";
// After the pictures of ksServerLogView.h.
constexpr int kBlankImage = kLogImageInformation + 1;

} // namespace

TServerLogsSheet::TServerLogsSheet(TKsServerModel& Server, QWidget* Parent) : QWidget(Parent), FServer(Server)
{
    setObjectName(QStringLiteral("tsServerLogs"));

    auto* logLabel = new QLabel(QStringLiteral("Journal :"), this);
    QFont bold = logLabel->font();
    bold.setBold(true);
    logLabel->setFont(bold);
    cmbSelectLog = new QComboBox(this);
    cmbSelectLog->setObjectName(QStringLiteral("cmbSelectLog"));
    // The order must stay that of kFailureLog, kStartLog and kRunLog, since SelectedLog sends the
    // index as the log's id. Two literals are cut after \xE9 because the next letter, f or c, is a
    // hexadecimal digit and would be read as part of the escape.
    for (const char* item : {"Journal des d\xE9"
                             "faillances syst\xE8me",
                             "Journal de d\xE9marrage du service",
                             "Journal d'ex\xE9"
                             "cution du service"}) {
        cmbSelectLog->addItem(TextToQString(item));
    }
    // Adding the first item to an empty combo box selects it, so this has to follow the loop. It
    // comes before the connections are made, so it starts no read.
    cmbSelectLog->setCurrentIndex(-1);
    btnRefreshLog = new QPushButton(QStringLiteral("&Actualiser"), this);
    btnRefreshLog->setObjectName(QStringLiteral("btnRefreshLog"));
    btnClearLog = new QPushButton(TextToQString("&R\xE9initialiser ce journal"), this);
    btnClearLog->setObjectName(QStringLiteral("btnClearLog"));
    btnSaveLog = new QPushButton(QStringLiteral("&Sauvegarder"), this);
    btnSaveLog->setObjectName(QStringLiteral("btnSaveLog"));

    SplitterLogs = new QSplitter(Qt::Vertical, this);
    SplitterLogs->setObjectName(QStringLiteral("SplitterLogs"));
    ServerLogTree = new QTreeView(SplitterLogs);
    ServerLogTree->setObjectName(QStringLiteral("ServerLogTree"));
    FModel.SetColumns({"Description :"});
    // By the indexes of ksServerLogView.h; then a blank picture, so that a line without a
    // sign starts where the others do.
    QPixmap blank(16, 16);
    blank.fill(Qt::transparent);
    FModel.SetImages({QIcon(ConsolePicture("alert-error.png")), QIcon(ConsolePicture("alert-warning.png")),
                      style()->standardIcon(QStyle::SP_MessageBoxInformation), QIcon(blank)});
    // The view asks the model for text and picture through these two callbacks, which read the
    // node each time; nothing has to be kept in step when the list is filled again.
    FModel.OnGetText = [](const TLogModel::TNode& Node, int Column) {
        return Column == 0 ? Node.Data.Text : std::string();
    };
    FModel.OnGetImageIndex = [](const TLogModel::TNode& Node, int Column) {
        if (Column != 0) {
            return -1;
        }
        const int image = ServerLogNodeImage(Node.Data);
        // A detail line, for example, gives -1 from ServerLogNodeImage and is shown with picture
        // 3, the transparent one.
        return image >= 0 ? image : kBlankImage;
    };
    ServerLogTree->setModel(&FModel);
    ServerLogTree->setRootIsDecorated(false);
    ServerLogTree->setIconSize(QSize(16, 16));
    ServerLogTree->setUniformRowHeights(true);
    ServerLogTree->setSelectionBehavior(QAbstractItemView::SelectRows);
    ServerLogTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ServerLogTree->setAllColumnsShowFocus(true);
    MemoStackTrace = new QPlainTextEdit(SplitterLogs);
    MemoStackTrace->setObjectName(QStringLiteral("MemoStackTrace"));
    MemoStackTrace->setReadOnly(true);
    QFont courier(QStringLiteral("Courier New"));
    courier.setStyleHint(QFont::Monospace);
    courier.setPixelSize(12);
    MemoStackTrace->setFont(courier);
    QPalette grey = MemoStackTrace->palette();
    grey.setColor(QPalette::Base, QColor(0xE0, 0xE0, 0xE0));
    MemoStackTrace->setPalette(grey);
    // The list has to be widget 0 and the pane widget 1: the stretch factors below and handle(1)
    // in UpdateStackTracePane count on that order.
    SplitterLogs->addWidget(ServerLogTree);
    SplitterLogs->addWidget(MemoStackTrace);
    SplitterLogs->setStretchFactor(0, 3);
    SplitterLogs->setStretchFactor(1, 1);

    auto* top = new QHBoxLayout;
    top->addWidget(logLabel);
    top->addWidget(cmbSelectLog);
    top->addWidget(btnRefreshLog);
    top->addWidget(btnClearLog);
    top->addWidget(btnSaveLog);
    top->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(SplitterLogs, 1);

    connect(btnRefreshLog, &QPushButton::clicked, this, [this] { btnRefreshLogClick(); });
    // Going through the button gives a change of log and a refresh the same path, including the
    // update of the stack trace pane.
    connect(cmbSelectLog, &QComboBox::currentIndexChanged, this, [this] { btnRefreshLog->click(); });
    connect(btnClearLog, &QPushButton::clicked, this, [this] { btnClearLogClick(); });
    connect(btnSaveLog, &QPushButton::clicked, this, [this] { btnSaveLogClick(); });
    // The signal clicked comes from the mouse only, so the selection that RefreshLogDisplay makes
    // by code does not fill the pane.
    connect(ServerLogTree, &QTreeView::clicked, this, [this] { ServerLogTreeClick(); });
}

void TServerLogsSheet::showEvent(QShowEvent* Event)
{
    QWidget::showEvent(Event);
    // The first read waits until the page is really shown. Spontaneous events come from the window
    // system, as when a minimised window is restored, and do not count.
    if (FShown || Event->spontaneous()) {
        return;
    }
    // Set before the read, so that a show event arriving while it runs does not start a second
    // one.
    FShown = true;
    RefreshLogDisplay(SelectedLog());
    UpdateStackTracePane();
}

uint8_t TServerLogsSheet::SelectedLog() const
{
    // With nothing chosen the index is -1 and becomes 0, the failure log. That is the log read on
    // the first show, while the combo box is still empty.
    return static_cast<uint8_t>(std::max(0, cmbSelectLog->currentIndex()));
}

void TServerLogsSheet::btnRefreshLogClick()
{
    RefreshLogDisplay(SelectedLog());
    UpdateStackTracePane();
}

// Reads log LogID and replaces the list with its lines, then selects the last one. The loader has
// finished when RunSessionLoader returns, so its results are used directly. The inner block sets
// how long the list's updates stay off: they are on again before the selection and the scrolling.
void TServerLogsSheet::RefreshLogDisplay(uint8_t LogID)
{
    // The list takes updates again however the read ends.
    class TUpdates {
    public:
        explicit TUpdates(QWidget* List) : FList(List) { FList->setUpdatesEnabled(false); }
        ~TUpdates() { FList->setUpdatesEnabled(true); }
        // A copy would switch the updates on when it is destroyed, while the first object still
        // means to hold them off.
        TUpdates(const TUpdates&) = delete;
        TUpdates& operator=(const TUpdates&) = delete;

    private:
        QWidget* FList;
    };
    {
        const TUpdates updates(ServerLogTree);
        // A session the server lost is opened again once, and the log read with it.
        const auto loader = RunSessionLoader(
            FServer.Settings, FServer.Session,
            [LogID](const TKsConnectionSettings& Settings, int64_t Session) {
                // Built from the arguments and not from FServer, and possibly twice: after a
                // renewal the helper calls this again with the new session.
                return std::make_unique<TServerLogsLoader>(Settings, LogID, Session);
            },
            kLoadingText);
        if (loader->Succeeded) {
            FModel.Fill([this, &loader] {
                // The nodes are moved out, since the loader is dropped at the end of this block. A
                // log the server has no file for also comes here, with no lines, and empties the
                // list.
                for (TServerLogNode& line : loader->Lines) {
                    FModel.AddChild(nullptr, std::move(line));
                }
            });
        } else {
            // The session lost or the server gone is said as such; any other failure is the
            // log's own.
            const TKsRequestOutcome& outcome = loader->Outcome;
            KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                                   outcome.SessionLost || IsServerUnreachable(outcome.Result)
                                       ? LoadFailureText(FServer.Settings, outcome)
                                       : std::string(kLogLoadFailedText));
        }
    }
    // An empty log has no last row, and the index -1 must not reach TopLevel.
    if (FModel.TopLevelCount() > 0) {
        const QModelIndex last = FModel.IndexOf(FModel.TopLevel(FModel.TopLevelCount() - 1));
        ServerLogTree->selectionModel()->setCurrentIndex(last, QItemSelectionModel::ClearAndSelect |
                                                                   QItemSelectionModel::Rows);
        ServerLogTree->scrollTo(last);
    }
}

// Shows the pane for the failure log only, as only its records carry a stack trace. It goes by the
// combo box and not by the list, so it must be called again after the selected log changes.
void TServerLogsSheet::UpdateStackTracePane()
{
    const bool failures = SelectedLog() == kFailureLog;
    // isHidden tells whether the pane itself was hidden, whatever the state of the page around it.
    // The text is cleared only when the pane comes back, so a trace from an earlier visit does not
    // reappear; a pane that stayed in view keeps its text.
    if (MemoStackTrace->isHidden() && failures) {
        MemoStackTrace->clear();
    }
    MemoStackTrace->setVisible(failures);
    // The handle between the list and the pane goes with the pane.
    SplitterLogs->handle(1)->setVisible(failures);
}

void TServerLogsSheet::ServerLogTreeClick()
{
    // NodeAt gives null when there is no current row. With another log the text goes into the
    // hidden pane, and UpdateStackTracePane clears it before the pane is shown again.
    if (const TLogModel::TNode* node = FModel.NodeAt(ServerLogTree->currentIndex())) {
        MemoStackTrace->setPlainText(TextToQString(StackTracePaneText(node->Data)));
    }
}

// Copies the nodes in row order, which is the order of the log file, so what is saved matches the
// list.
std::vector<TServerLogNode> TServerLogsSheet::Nodes() const
{
    std::vector<TServerLogNode> nodes;
    nodes.reserve(static_cast<size_t>(FModel.TopLevelCount()));
    for (int row = 0; row < FModel.TopLevelCount(); ++row) {
        nodes.push_back(FModel.TopLevel(row)->Data);
    }
    return nodes;
}

// Writes the lines in the list to FileName. False means the write failed and the administrator has
// already been told, with the text SaveLinesToFile gave.
bool TServerLogsSheet::SaveLogToFile(const std::string& FileName)
{
    std::string error;
    if (!SaveLinesToFile(FileName, ServerLogSaveLines(Nodes()), error)) {
        KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), error);
        return false;
    }
    return true;
}

void TServerLogsSheet::btnSaveLogClick()
{
    std::string path;
    // A dialog that was cancelled returns false, and nothing is written.
    if (KsDialogs().SaveFile(this, GetApplicationTitle(), kSaveFilter, path)) {
        SaveLogToFile(WithTextExtension(path));
    }
}

void TServerLogsSheet::DeleteLog(uint8_t LogID)
{
    const TKsRequestOutcome outcome = RunSessionRequest(
        FServer.Settings, FServer.Session, [LogID](const TKsConnectionSettings& Settings, int64_t Session) {
            return ksbClearServerLog(Settings, LogID, Session);
        });
    // These two cases are tested first because they also count as failures, and would otherwise
    // get the general text that the log could not be cleared.
    if (outcome.SessionLost || IsServerUnreachable(outcome.Result)) {
        KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                               LoadFailureText(FServer.Settings, outcome));
    } else if (outcome.Failed()) {
        KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                               kLogClearFailedText);
    }
}

void TServerLogsSheet::btnClearLogClick()
{
    // Any answer but Yes leaves the log alone, including a box closed without a choice.
    if (KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                               kLogClearQuestionText) != TKsMessageAnswer::Yes) {
        return;
    }
    DeleteLog(SelectedLog());
    // Read again whether or not the clearing worked, so the list follows what the server holds
    // now. After a successful clearing the server may have no file for the log, which the loader
    // takes as an empty one.
    RefreshLogDisplay(SelectedLog());
}
