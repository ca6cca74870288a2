/*
 * Keeps runs that the server ended open for a while, so that what their clients still tell can
 * amend the counts and the report. Open files a run under its session id with a deadline, and
 * NoteEvent changes it in place until then. Finish, CloseLapsed or a later Open takes it out of
 * the map and hands it to Close, which stores and mails the result. FLock guards the map; Close
 * runs after it is released, on a run already moved out, so no two callers close the same one.
 */
#include "ksLateRuns.h"

#include <exception>
#include <utility>
#include <vector>

#include "ksBackupServer.h"
#include "ksDbBackupExecs.h"
#include "ksDriverSessionCatalog.h"
#include "ksLogger.h"
#include "ksReportEvents.h"
#include "ksSessionDigest.h"
#include "ksStreams.h"
#include "ksText.h"

namespace {

// The client events that amend a run the server ended.
constexpr int32_t kFileErrorEvent = 6;
constexpr int32_t kRestoredEvent = 16;

} // namespace

void TKsLateRuns::Open(TKsLateRun Run)
{
    // The steady clock keeps a change of the system time from stretching or cutting the window.
    Run.Until = std::chrono::steady_clock::now() + kKsLateWordWindow;
    std::vector<TKsLateRun> closing;
    {
        TKsMutexLock guard(FLock);
        // A run already kept for the session is closed with what it has gathered; emplace below
        // would not replace it.
        if (const auto found = FRuns.find(Run.SessionId); found != FRuns.end()) {
            closing.push_back(std::move(found->second));
            FRuns.erase(found);
        }
        // Makes room before the insert, so the map never holds more than kKsLateRunsKept runs. The
        // earliest deadline goes first, even if it has not passed.
        while (FRuns.size() >= kKsLateRunsKept) {
            auto oldest = FRuns.begin();
            for (auto run = FRuns.begin(); run != FRuns.end(); ++run) {
                if (run->second.Until < oldest->second.Until) {
                    oldest = run;
                }
            }
            closing.push_back(std::move(oldest->second));
            FRuns.erase(oldest);
        }
        const int64_t session = Run.SessionId;
        FRuns.emplace(session, std::move(Run));
    }
    for (TKsLateRun& run : closing) {
        Close(run);
    }
}

bool TKsLateRuns::IsOpen(int64_t SessionId)
{
    TKsMutexLock guard(FLock);
    const auto found = FRuns.find(SessionId);
    // A lapsed run stays in the map until it is taken out, so presence alone does not mean open.
    return found != FRuns.end() && std::chrono::steady_clock::now() < found->second.Until;
}

// The result tells whether the session has an open run, not whether the event changed it: an
// ignored class or a repeated failure also gives true.
bool TKsLateRuns::NoteEvent(int64_t SessionId, int32_t Class, const std::string& Content, TDateTime ClientTime)
{
    TKsMutexLock guard(FLock);
    const auto found = FRuns.find(SessionId);
    if (found == FRuns.end() || std::chrono::steady_clock::now() >= found->second.Until) {
        return false;
    }
    TKsLateRun& run = found->second;
    if (run.Root.ID < 0 || (Class != kFileErrorEvent && Class != kRestoredEvent)) {
        return true;
    }
    // Every list of a report names its files by their paths within the root.
    const std::string name = TKsRunFileBook::NameInRoot(run.Root, Content);
    if (Class == kFileErrorEvent) {
        const TKsRunFileBook::TClientFailure failure = run.Files->NoteClientFailed(run.Root, Content);
        if (!failure.New) {
            return true;
        }
        // The first file the end failed is the failure the end's own error stood for.
        if (run.InterruptionCounted) {
            // With Errors at 1 for the interruption, the first new failed file leaves it at 1 and
            // the second makes it 2. The report's file error counter rises both times.
            run.InterruptionCounted = false;
        } else {
            ++run.Errors;
        }
        run.Report->AddClientEvent(Class, name, run.Root.ID, ClientTime);
        run.Report->AddToRootCounter(KsReportCode::CountErrorsFile, 1, run.Root.ID, ClientTime);
        if (failure.Restored) {
            // Takes back the update counted below when the file was restored, so it does not stand
            // as both updated and failed.
            --run.Updates;
            run.Report->AddToRootCounter(KsReportCode::CountDownloadedContent, -1, run.Root.ID, ClientTime);
        }
    } else if (run.Files->NoteRestored(run.Root, Content)) {
        ++run.Updates;
        run.Report->AddClientEvent(Class, name, run.Root.ID, ClientTime);
        run.Report->AddToRootCounter(KsReportCode::CountDownloadedContent, 1, run.Root.ID, ClientTime);
    }
    return true;
}

bool TKsLateRuns::Finish(int64_t SessionId)
{
    TKsLateRun run;
    {
        TKsMutexLock guard(FLock);
        const auto found = FRuns.find(SessionId);
        if (found == FRuns.end() || std::chrono::steady_clock::now() >= found->second.Until) {
            return false;
        }
        run = std::move(found->second);
        FRuns.erase(found);
    }
    Close(run);
    return true;
}

// With All set, runs still inside their window are closed too.
void TKsLateRuns::CloseLapsed(bool All)
{
    std::vector<TKsLateRun> closing;
    {
        TKsMutexLock guard(FLock);
        const auto now = std::chrono::steady_clock::now();
        for (auto run = FRuns.begin(); run != FRuns.end();) {
            if (All || now >= run->second.Until) {
                closing.push_back(std::move(run->second));
                run = FRuns.erase(run);
            } else {
                ++run;
            }
        }
    }
    for (TKsLateRun& run : closing) {
        Close(run);
    }
}

void TKsLateRuns::Close(TKsLateRun& Run)
{
    TKsMemoryStream xml;
    try {
        Run.Report->WriteReportXml(xml);
        // Without a catalog pool nothing is stored, but the report is still mailed.
        if (const std::shared_ptr<TKsCatalogPool> pool = FServer.TransactionCatalog()) {
            const std::unique_ptr<TKsDriverSessionCatalog> catalog =
                TKsDriverSessionCatalog::Open(pool, ServerSettings().DBSettings, 0);
            TKsServerDbDriver& driver = catalog->Driver();
            TKsDbBackupExecs execs(driver);
            execs.SetBackupExecCounts(Run.ExecId, Run.Errors, Run.Deletes, Run.Updates);
            if (xml.Size() > 0) {
                xml.SetPosition(0);
                execs.SetBackupExecReport(xml, Run.ExecId);
            }
            // The counts and the report share this commit; an exception from either skips it.
            driver.EndTransactionAndRestart(kKsEndCommit);
        }
    } catch (const std::exception& E) {
        FServer.Log(kLogCritical, Format("Error while storing what the client of session %s told of operation #%d "
                                         "after the server ended it: %s",
                                         SessionDigest(Run.SessionId), Run.ExecId, E.what()));
    }
    // Where the amended report could not be stored the record keeps the one the end stored;
    // the mail still goes, once, with what the client told.
    if (xml.Size() > 0) {
        // Storing the report has read the stream, so it is rewound for the mail.
        xml.SetPosition(0);
        Run.Report->MailReport(xml);
    }
}
