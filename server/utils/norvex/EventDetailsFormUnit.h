#pragma once
// An operation's report as French text: ShowOperationReport fetches the server's XML report
// of the operation into a temporary file, renders it with the server's text renderer and
// shows it in TEventDetailsForm, from which it can be copied, searched and saved, and which
// leads on to the operation's backup ("Voir sauvegarde").

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "linkgate.h"

class QAction;
class QLabel;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class TKsFindDialog;

inline constexpr char kNoReportDataText[] = "Il n'y a aucune donn\xE9"
                                            "e de rapport \xE0 afficher pour cet \xE9v\xE9nement.";
inline constexpr char kReportNotShownText[] = "Le rapport de cette op\xE9ration n'a pu \xEAtre affich\xE9.";
inline constexpr char kTextNotFoundText[] = "Texte introuvable.";

// True when the report was rendered and shown; ShowBackup is set only then: true when the
// window was closed with "Voir sauvegarde". A report the server does not give (a lost session
// is opened again once first) shows kReportNotShownText and, on the next line, why
// (LoadFailureText); an empty one shows kNoReportDataText, one that cannot be rendered
// kReportNotShownText; all false. No temporary folder to fetch into shows nothing, false. The
// temporary file is gone on return, on every path.
bool ShowOperationReport(const TKsConnectionSettings& Settings, int64_t EventID, bool& ShowBackup, int64_t Session,
                         QWidget* Parent = nullptr);
// The part after the fetch: the report of FileName rendered and shown as above. A missing
// file shows nothing.
bool ShowReportFile(const std::string& FileName, bool& ShowBackup, QWidget* Parent = nullptr);

class TEventDetailsForm : public QDialog {
    Q_OBJECT
public:
    // Report: the rendered text, single bytes, lines ended by CR LF, LF or CR.
    TEventDetailsForm(QWidget* Parent, const std::string& Report);

    // The memo's lines.
    std::vector<std::string> Lines() const;
    // Writes the memo's lines to FileName, each ended by CR LF, replacing the file; an error
    // box with the system's text when it cannot, and false.
    bool actFileSaveAsAccept(const std::string& FileName);
    // Searches from the selection on (or back) and selects what it found; "Texte introuvable."
    // and the selection unchanged when the text is not there. Also the last search of F3.
    bool FindText(const std::string& Text, bool MatchCase, bool Down);

    QLabel* pnTop;
    QPlainTextEdit* mmReport;
    QWidget* pnBottom;
    QPushButton* btnShowBackup;
    QPushButton* btnClose;
    QMenuBar* MainMenu;
    QAction* actEditCopy;
    QAction* actEditSelectAll;
    QAction* actFileSaveAs;
    QAction* actSearchFind;
    QAction* actSearchNext;
    TKsFindDialog* FindDialog;

protected:
    void showEvent(QShowEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void FormShow();
    void btnCloseClick();
    void actEditCopyExecute();
    void actFileSaveAsExecute();
    void actSearchFindExecute();
    void actSearchNextExecute();

    struct TSearch {
        std::string Text;
        bool MatchCase = false;
        bool Down = true;
    };
    std::vector<std::string> FLines;
    TSearch FLastSearch;
    bool FSearched = false;
};
