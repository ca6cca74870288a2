#pragma once
// The page "Journaux serveur" of the main window: one of the server's three logs, a list line
// per log line; for the system-failure log, the stack trace of the selected record in a pane
// below the list. The shown log can be saved as a text file, and a log cleared on the server.
//
// GUI thread only.

#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "ksServerLogView.h"
#include "ksTreeModel.h"

class QComboBox;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTreeView;
struct TKsServerModel;

inline constexpr char kLogLoadFailedText[] = "Echec du chargement du journal. Il peut \xEAtre inacessible ou vide.";
inline constexpr char kLogClearQuestionText[] = "Etes vous s\xFBr de vouloir supprimer le journal s\xE9lectionn\xE9 ?";
inline constexpr char kLogClearFailedText[] =
    "Il y a eu une erreur durant la suppression du journal s\xE9lectionn\xE9. "
    "Peut \xEAtre est-il inacessible ou vide. ";

class TServerLogsSheet : public QWidget {
    Q_OBJECT
public:
    using TLogModel = TKsTreeModel<TServerLogNode>;

    // Server: the model whose session the page uses; it outlives the page.
    TServerLogsSheet(TKsServerModel& Server, QWidget* Parent);

    // Reads log LogID and shows it; when it cannot be read the list keeps its lines and an
    // error box says so. The last line is then selected and shown.
    void RefreshLogDisplay(uint8_t LogID);
    // The stack trace pane is shown with the failure log only, emptied when it reappears.
    void UpdateStackTracePane();
    // Writes the list's lines, each ended by CR LF, replacing the file; an error box with the
    // system's text, and false, when it cannot.
    bool SaveLogToFile(const std::string& FileName);
    // Clears log LogID on the server; an error box when the server refuses.
    void DeleteLog(uint8_t LogID);
    // The list's nodes in order.
    std::vector<TServerLogNode> Nodes() const;
    TLogModel& Model() { return FModel; }

    QComboBox* cmbSelectLog;
    QPushButton* btnRefreshLog;
    QPushButton* btnClearLog;
    QPushButton* btnSaveLog;
    QSplitter* SplitterLogs;
    QTreeView* ServerLogTree;
    QPlainTextEdit* MemoStackTrace;

protected:
    // The log selected is read again when the page is first shown: read with the window, it
    // may have been written to since.
    void showEvent(QShowEvent* Event) override;

private:
    uint8_t SelectedLog() const;
    void btnRefreshLogClick();
    void btnClearLogClick();
    void btnSaveLogClick();
    void ServerLogTreeClick();

    TKsServerModel& FServer;
    TLogModel FModel;
    bool FShown = false;
};
