/*
 * Gathers the events of one operation under a lock, writes them as an XML report, stores it
 * through the catalog driver and mails its rendered text. An operation goes through SetDriver,
 * BeginTransaction, the Add calls and AttachExecId; Close or the next BeginTransaction then saves
 * the report, and the state field decides whether each step takes effect. The Add methods end in
 * AddEvent, which keeps an event's root id only between BeginTransaction and AttachExecId, so
 * events tied to a root have to be added in that span. Storing and mailing work on copies, because
 * a successful store clears the manager.
 */
#include "ksReportManager.h"

#include <algorithm>
#include <iterator>

#include "ksExceptions.h"
#include "ksMailSender.h"
#include "ksReportRenderer.h"
#include "ksScopeExit.h"

using namespace KsReportCode;

TKsReportManager::TKsReportManager(const TKsMailConfigSettings& MailSettings,
                                   const TKsReportsMailSendingSettings& ReportsMailSettings)
    : FMailSettings(MailSettings), FReportsMailSettings(ReportsMailSettings)
{
    Reset();
}

void TKsReportManager::SetDriver(TKsReportStore* Driver)
{
    TKsLockGuard guard(*this);
    // A second call while ready or in transaction is ignored. Reset and Close bring back the idle
    // state but leave FDriver as it is, so a manager made idle has to pass here again before
    // BeginTransaction takes effect.
    if (FState == rsIdle) {
        FDriver = Driver;
        FState = rsReady;
    }
}

void TKsReportManager::SetRecipients(const std::string& Addresses)
{
    TKsLockGuard guard(*this);
    FRecipients = Addresses;
}

void TKsReportManager::SetBackup(const TKsReportBackup& Backup)
{
    TKsLockGuard guard(*this);
    FBackup = Backup;
    // Cut in bytes: a name of 70 keeps its first 64, a shorter one is kept whole.
    FBackup.Name = FBackup.Name.substr(0, 64);
    // The backup's report options say what the client reports and what the rendering shows
    // (ClientReportOptions); even without them the operation keeps its report, so that its
    // counts and failures can be read.
    FBackupSet = true;
}

void TKsReportManager::BeginTransaction(const TKsReportBackup& Backup, uint8_t TransactionClass)
{
    // The save runs without the lock (it reaches the catalog and the SMTP server).
    if (ExecId() > -1) {
        SaveReport();
    }
    TKsLockGuard guard(*this);
    if (FState == rsReady) {
        SetBackup(Backup);
        FTransactionClass = TransactionClass;
        FState = rsInTransaction;
    }
}

void TKsReportManager::SetOperation(const TKsReportBackup& Backup, uint8_t TransactionClass)
{
    TKsLockGuard guard(*this);
    SetBackup(Backup);
    FTransactionClass = TransactionClass;
}

void TKsReportManager::AttachExecId(int64_t ExecId)
{
    TKsLockGuard guard(*this);
    // An id given in another state is dropped. Going back to ready ends the span in which AddEvent
    // stores root ids: an event added later for root 12 is stored with root -1. It also lets Close
    // save the report.
    if (FState == rsInTransaction) {
        FExecId = ExecId;
        FState = rsReady;
    }
}

void TKsReportManager::Close()
{
    // During a transaction nothing is saved or cleared: the events and the state stay for
    // AttachExecId.
    if (State() != rsReady) {
        return;
    }
    // Idle however the save ends: a failed save is not tried again by a later close.
    TScopeExit idle([this] {
        TKsLockGuard guard(*this);
        FState = rsIdle;
    });
    // When the store raises, the record id and the events remain, so a later BeginTransaction
    // still finds the report pending and tries it again. When nothing is pending, SaveReport
    // returns without touching the state, and the guard above alone makes the manager idle.
    SaveReport();
}

void TKsReportManager::Reset()
{
    // FBackup and FTransactionClass keep their last values; FBackupSet going false is what stops
    // SaveReport from storing a report under the previous backup. Reporting comes back on, so a
    // caller that wants it off has to say so again.
    TKsLockGuard guard(*this);
    FEvents.Clear();
    FReportingEnabled = true;
    FState = rsIdle;
    FExecId = -1;
    FBackupSet = false;
    FRecipients.clear();
    FErrorSeen = false;
}

TKsReportXmlHeader TKsReportManager::XmlHeader() const
{
    TKsReportXmlHeader header;
    header.BackupID = FBackup.ID;
    header.BackupName = FBackup.Name;
    header.ReportOptions = FBackup.ReportOptions;
    header.TransactionClass = FTransactionClass;
    header.HardQuotaExceeded = FHardQuotaExceeded;
    header.SoftQuotaExceeded = FSoftQuotaExceeded;
    return header;
}

void TKsReportManager::WriteReportXml(TKsStream& Stream)
{
    // Asks only whether reporting is on: without events, backup or record id a document is still
    // written, unlike in SaveReport. The lock is held for the whole writing, so events from other
    // threads wait for a slow stream.
    TKsLockGuard guard(*this);
    if (!FReportingEnabled) {
        return;
    }
    WriteOperationReportXml(Stream, FEvents, XmlHeader());
}

void TKsReportManager::SaveReport()
{
    // Under the lock: the document and what the mail needs. The catalog and the SMTP server
    // are reached without it, so that events from other threads never wait for them.
    TKsMemoryStream xml;
    // Copies for the steps after the lock: Reset clears the recipients, the error flag and the
    // events before the mail is built.
    TKsReportStore* driver = nullptr;
    int64_t execId = -1;
    std::string recipients;
    bool errorSeen = false;
    std::optional<TKsRunVerdict> verdict;
    {
        TKsLockGuard guard(*this);
        // Leaving here clears nothing: events added before the record id is known stay for a later
        // call.
        if (FExecId <= -1 || !FReportingEnabled || !FBackupSet || FEvents.Empty()) {
            return;
        }
        EKsLocalException::RaiseIfNil(FDriver,
                                      Format("No catalog driver to store the report of operation #%d.", FExecId));
        WriteOperationReportXml(xml, FEvents, XmlHeader());
        driver = FDriver;
        execId = FExecId;
        recipients = FRecipients;
        errorSeen = FErrorSeen;
        verdict = KsRunVerdict(ReportRunFacts(FEvents));
    }
    // Stored first and mailed only once stored: a failed store raises before any mail goes,
    // and the report, left pending, is mailed once, when a later save succeeds.
    driver->ConnectAndStart();
    xml.SetPosition(0);
    driver->SetBackupExecReport(xml, execId);
    driver->CommitAndRestart();
    Reset();
    // RenderBackupReport rewinds the stream itself. The result is dropped: a mail that fails must
    // neither undo nor repeat a committed store.
    SendReportMail(xml, recipients, errorSeen, verdict);
}

// Mails a document the caller holds, with the recipients, error flag and verdict of this manager.
// It has to run before a Reset, which leaves no recipients and so no mail.
bool TKsReportManager::MailReport(TKsStream& XmlStream)
{
    std::string recipients;
    bool errorSeen = false;
    std::optional<TKsRunVerdict> verdict;
    {
        TKsLockGuard guard(*this);
        recipients = FRecipients;
        errorSeen = FErrorSeen;
        if (FReportingEnabled) {
            verdict = KsRunVerdict(ReportRunFacts(FEvents));
        }
    }
    return SendReportMail(XmlStream, recipients, errorSeen, verdict);
}

bool TKsReportManager::SendReportMail(TKsStream& XmlStream, const std::string& Recipients, bool ErrorSeen,
                                      std::optional<TKsRunVerdict> Verdict)
{
    // With OnlyWithErrors a run whose error flag is off gives false even when the addresses and
    // the host are set; the flag decides, not the verdict.
    if ((FReportsMailSettings.OnlyWithErrors && !ErrorSeen) || Recipients.empty() || FMailSettings.MailSMTP.empty() ||
        FReportsMailSettings.FromAddr.empty()) {
        return false;
    }
    // An exception from the rendering, the mail's construction, the queue procedure or the sender
    // ends in the same false.
    try {
        std::function<void(const std::string&, int)> log;
        std::function<void(std::unique_ptr<TKsBaseMail>)> queue;
        {
            TKsLockGuard guard(*this);
            log = FMailLogProc;
            queue = FMailQueueProc;
        }
        TKsMemoryStream text;
        // UTF-8, as the mail declares: a name's characters beyond U+00FF are kept.
        TKsTextReportRenderer renderer(text, true);
        TKsReportRenderOptions options;
        options.Verdict = Verdict;
        RenderBackupReport(XmlStream, renderer, options);
        auto mail = std::make_unique<TKsBaseMail>(FReportsMailSettings.FromAddr, Recipients, "", "",
                                                  FReportsMailSettings.Subject, text.AsString());
        if (queue) {
            // True here means that the mail was handed over; the caller does not learn whether it
            // is delivered.
            queue(std::move(mail));
            return true;
        }
        TKsMailSender sender(FMailSettings, false);
        sender.SetLogProc(log);
        return sender.SendMail(*mail);
    } catch (...) {
        // A report that cannot be rendered is not mailed; the operation does not suffer for it.
        return false;
    }
}

bool TKsReportManager::AddEvent(int32_t Code, const std::string& Text, bool Unique, int64_t RootId, TDateTime Time)
{
    TKsLockGuard guard(*this);
    if (!FReportingEnabled) {
        return false;
    }
    // The state at the moment of adding decides. WithdrawFileError applies the same rule, so it
    // has to run in the same state as the adding to find the event.
    const int64_t storedRoot = FState == rsInTransaction ? RootId : -1;
    int index = 0;
    // The index serves as the insertion place whether or not the code is present, which keeps the
    // list in code order.
    const bool present = FEvents.FindCode(Code, index);
    // Every event of the code with the same root is compared, wherever the insertions placed
    // it among the code's events of other roots.
    if (present && Unique && FEvents.HoldsText(Code, storedRoot, Text)) {
        return false;
    }
    FEvents.Insert(index, TKsReportEvent(Code, storedRoot, DateTimeToLocalSeconds(Time), Text));
    return true;
}

bool TKsReportManager::AddClientEvent(int32_t Code, const std::string& Text, int64_t CurrentRootId, TDateTime Time)
{
    TKsLockGuard guard(*this);
    // The two tables are independent: a locked, damaged, undecodable or unstorable file is in
    // both, RootNotFound counts as an error but gets no root, and RestoredTo gets a root without
    // being an error. A new client code put in neither is stored without a root and marks no
    // error.
    static const int32_t withRoot[] = {LockedFile,        ExcludedFromSnapSet,   ExcludedByFilters,
                                       LocalDeletedFile,  DownloadedFileContent, DownloadedFileMetadata,
                                       DamagedStoredFile, UndecodableFile,       NotKeptAtDateFile,
                                       RestoredTo,        EmptyFileLeftOut,      UnstorableNameFile};
    static const int32_t errors[] = {RootNotFound,      LockedFile,       PreProgramsFailed, PostProgramsFailed,
                                     OperationCanceledByUser, DamagedStoredFile, UndecodableFile,
                                     RunGivenUp,        UnstorableNameFile};
    const bool hasRoot = std::find(std::begin(withRoot), std::end(withRoot), Code) != std::end(withRoot);
    // Marked before AddEvent is asked, so with reporting off a locked file still shows in
    // ErrorSeen.
    if (std::find(std::begin(errors), std::end(errors), Code) != std::end(errors)) {
        FErrorSeen = true;
    }
    return AddEvent(Code, Text, false, hasRoot ? CurrentRootId : -1, Time);
}

bool TKsReportManager::AddErrorEvent(int32_t Code, const std::string& Text, bool Unique, int64_t RootId, TDateTime Time)
{
    TKsLockGuard guard(*this);
    const bool added = AddEvent(Code, Text, Unique, RootId, Time);
    FErrorSeen = true;
    return added;
}

void TKsReportManager::AddSessionStart(TDateTime Time)
{
    AddEvent(SessionStart, "", false, -1, Time);
}

void TKsReportManager::AddSessionEnd(TDateTime Time)
{
    AddEvent(SessionEnd, "", false, -1, Time);
}

void TKsReportManager::AddTransactionStart(TDateTime Time)
{
    AddEvent(TransactionStart, "", false, -1, Time);
}

void TKsReportManager::AddOperationEnd(bool Success, TDateTime Time)
{
    AddEvent(OperationEnd, Success ? "1" : "0", false, -1, Time);
}

void TKsReportManager::AddRootStart(const std::string& RootPath, int64_t RootId, TDateTime Time)
{
    AddEvent(RootStart, RootPath, false, RootId, Time);
}

void TKsReportManager::AddRootEnd(int64_t RootId, TDateTime Time)
{
    AddEvent(RootEnd, "", false, RootId, Time);
}

void TKsReportManager::AddRootCounter(int32_t Code, int64_t Value, int64_t RootId, TDateTime Time)
{
    AddEvent(Code, IntToStr(Value), false, RootId, Time);
}

void TKsReportManager::AddUpdatedFileContent(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    AddEvent(UpdatedFileContent, RelativePath, false, RootId, Time);
}

void TKsReportManager::AddUpdatedFileMetadata(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    AddEvent(UpdatedFileMetadata, RelativePath, false, RootId, Time);
}

void TKsReportManager::AddServerDeletedFile(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    AddEvent(ServerDeletedFile, RelativePath, false, RootId, Time);
}

void TKsReportManager::AddStoredAgainFile(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    AddEvent(StoredAgainFile, RelativePath, false, RootId, Time);
}

void TKsReportManager::AddRestoredAsOf(int64_t RootId, TDateTime AsOf)
{
    // The text is empty, so uniqueness rests on code and root alone: a second call for a root is
    // refused and the first date stands. The date travels as the event's time.
    AddEvent(RestoredAsOf, "", true, RootId, AsOf);
}

void TKsReportManager::AddOpenStorageError(int32_t Code, TDateTime Time)
{
    AddErrorEvent(OpenStorageError, IntToStr(Code), false, -1, Time);
}

void TKsReportManager::AddOpenBackupError(int32_t Code, TDateTime Time)
{
    AddErrorEvent(OpenBackupError, IntToStr(Code), false, -1, Time);
}

void TKsReportManager::AddCloseBackupError(TDateTime Time)
{
    AddErrorEvent(CloseBackupError, "", false, -1, Time);
}

void TKsReportManager::AddCloseStorageError(TDateTime Time)
{
    AddErrorEvent(CloseStorageError, "", false, -1, Time);
}

void TKsReportManager::AddStorageClearError(TDateTime Time)
{
    AddErrorEvent(StorageClearError, "", false, -1, Time);
}

void TKsReportManager::AddOperationRefused(const std::string& Reason, TDateTime Time)
{
    AddErrorEvent(OperationRefused, Reason, false, -1, Time);
}

void TKsReportManager::AddOperationInterrupted(const std::string& Reason, TDateTime Time)
{
    AddErrorEvent(OperationInterrupted, Reason, false, -1, Time);
}

void TKsReportManager::AddOperationGivenUp(const std::string& Reason, TDateTime Time)
{
    AddErrorEvent(RunGivenUp, Reason, false, -1, Time);
}

void TKsReportManager::AddStorageFull(const std::string& AccountName, TDateTime Time)
{
    AddErrorEvent(StorageFull, AccountName, true, -1, Time);
}

bool TKsReportManager::AddIncomingStreamError(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    // Outside a transaction the same path in two roots shares root -1, so the second one is
    // refused and gives false.
    return AddErrorEvent(IncomingStreamError, RelativePath, true, RootId, Time);
}

bool TKsReportManager::AddIncomingStreamNotValidated(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    return AddErrorEvent(IncomingStreamNotValidated, RelativePath, true, RootId, Time);
}

bool TKsReportManager::AddStreamCanceledWithError(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    return AddErrorEvent(StreamCanceledWithError, RelativePath, true, RootId, Time);
}

bool TKsReportManager::AddStorageFileUnavailable(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    return AddErrorEvent(StorageFileUnavailable, RelativePath, true, RootId, Time);
}

bool TKsReportManager::AddStreamReadError(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    return AddErrorEvent(StreamReadError, RelativePath, true, RootId, Time);
}

bool TKsReportManager::AddStreamWriteError(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    return AddErrorEvent(StreamWriteError, RelativePath, true, RootId, Time);
}

bool TKsReportManager::AddStreamStoreError(const std::string& RelativePath, int64_t RootId, TDateTime Time)
{
    return AddErrorEvent(StreamStoreError, RelativePath, true, RootId, Time);
}

bool TKsReportManager::WithdrawStreamWriteError(const std::string& RelativePath, int64_t RootId)
{
    return WithdrawFileError(StreamWriteError, RelativePath, RootId);
}

bool TKsReportManager::WithdrawFileError(int32_t Code, const std::string& RelativePath, int64_t RootId)
{
    TKsLockGuard guard(*this);
    const int64_t storedRoot = FState == rsInTransaction ? RootId : -1;
    int at = -1;
    // The search keeps its position in at, which Remove needs. The text has to be equal to the
    // letter here. Per-file errors are added as unique, so stopping at the first match is enough,
    // and event is not used again once the list has changed.
    for (const TKsReportEvent* event = FEvents.FindFirst(Code, at); event != nullptr;
         event = FEvents.FindNext(*event, at)) {
        if (event->RootId == storedRoot && event->Text == RelativePath) {
            FEvents.Remove(at);
            return true;
        }
    }
    return false;
}

bool TKsReportManager::AddErroneousErasedFile(const std::string& FilePath, TDateTime Time)
{
    return AddErrorEvent(ErroneousErasedFile, FilePath, true, -1, Time);
}

std::unique_ptr<TKsReportManager> TKsReportManager::DetachOperation()
{
    // No other thread knows the new manager yet, so locking it inside this one's lock cannot
    // deadlock.
    auto detached = std::make_unique<TKsReportManager>(FMailSettings, FReportsMailSettings);
    TKsLockGuard guard(*this);
    {
        TKsLockGuard other(*detached);
        // Moved, so a long list is not copied; Reset below brings the emptied list back to a
        // defined state.
        detached->FEvents = std::move(FEvents);
        detached->FBackup = FBackup;
        detached->FBackupSet = FBackupSet;
        detached->FReportingEnabled = FReportingEnabled;
        detached->FTransactionClass = FTransactionClass;
        detached->FExecId = FExecId;
        detached->FRecipients = FRecipients;
        detached->FHardQuotaExceeded = FHardQuotaExceeded;
        detached->FSoftQuotaExceeded = FSoftQuotaExceeded;
        detached->FErrorSeen = FErrorSeen;
        detached->FMailLogProc = FMailLogProc;
        detached->FMailQueueProc = FMailQueueProc;
        // Set whatever the state of this manager, so that AddEvent goes on storing root ids. In
        // this state Close saves nothing, which suits a manager without a driver.
        detached->FState = rsInTransaction;
    }
    Reset();
    return detached;
}

void TKsReportManager::AddToRootCounter(int32_t Code, int64_t Delta, int64_t RootId, TDateTime Time)
{
    TKsLockGuard guard(*this);
    int index = -1;
    for (const TKsReportEvent* event = FEvents.FindFirst(Code, index); event != nullptr;
         event = FEvents.FindNext(*event, index)) {
        if (event->RootId == RootId) {
            // A copy, because Remove takes away the event that the pointer refers to. The changed
            // event goes back to the same index, so the order holds. A text of 12 with Delta 3
            // becomes 15; a text that is no number counts as 0 and becomes 3. The event keeps its
            // old time: Time serves only for a new counter.
            TKsReportEvent changed = *event;
            changed.Text = IntToStr(StrToInt64Def(changed.Text, 0) + Delta);
            FEvents.Remove(index);
            FEvents.Insert(index, std::move(changed));
            return;
        }
    }
    AddRootCounter(Code, Delta, RootId, Time);
}

void TKsReportManager::MarkHardQuotaExceeded()
{
    TKsLockGuard guard(*this);
    FHardQuotaExceeded = true;
    // Reset clears this flag but not the quota flag, so a later report can carry the quota in its
    // header while ErrorSeen is off.
    FErrorSeen = true;
}

void TKsReportManager::MarkSoftQuotaExceeded()
{
    TKsLockGuard guard(*this);
    FSoftQuotaExceeded = true;
    FErrorSeen = true;
}

void TKsReportManager::SetReportingEnabled(bool Value)
{
    TKsLockGuard guard(*this);
    // Events already held stay, but while this is off SaveReport skips them and AddEvent takes no
    // more.
    FReportingEnabled = Value;
}

void TKsReportManager::SetErrorSeen()
{
    TKsLockGuard guard(*this);
    FErrorSeen = true;
}

void TKsReportManager::SetMailQueueProc(std::function<void(std::unique_ptr<TKsBaseMail>)> Proc)
{
    TKsLockGuard guard(*this);
    FMailQueueProc = std::move(Proc);
}

void TKsReportManager::SetMailLogProc(std::function<void(const std::string&, int)> Proc)
{
    TKsLockGuard guard(*this);
    FMailLogProc = std::move(Proc);
}

bool TKsReportManager::ReportingEnabled()
{
    TKsLockGuard guard(*this);
    return FReportingEnabled;
}

std::optional<TKsRunVerdict> TKsReportManager::RunVerdict()
{
    TKsLockGuard guard(*this);
    if (!FReportingEnabled) {
        return std::nullopt;
    }
    return KsRunVerdict(ReportRunFacts(FEvents));
}

std::string TKsReportManager::FailureReason()
{
    TKsLockGuard guard(*this);
    return ReportFailureReason(FEvents);
}

bool TKsReportManager::ErrorSeen()
{
    TKsLockGuard guard(*this);
    return FErrorSeen;
}

bool TKsReportManager::HardQuotaExceeded()
{
    TKsLockGuard guard(*this);
    return FHardQuotaExceeded;
}

bool TKsReportManager::SoftQuotaExceeded()
{
    TKsLockGuard guard(*this);
    return FSoftQuotaExceeded;
}

TKsReportManager::TState TKsReportManager::State()
{
    TKsLockGuard guard(*this);
    return FState;
}

int64_t TKsReportManager::ExecId()
{
    TKsLockGuard guard(*this);
    return FExecId;
}

bool TKsReportManager::BackupSet()
{
    TKsLockGuard guard(*this);
    return FBackupSet;
}

uint8_t TKsReportManager::TransactionClass()
{
    TKsLockGuard guard(*this);
    return FTransactionClass;
}

std::string TKsReportManager::Recipients()
{
    TKsLockGuard guard(*this);
    return FRecipients;
}

TKsReportEvents TKsReportManager::Events()
{
    TKsLockGuard guard(*this);
    // The copy is made before the guard releases the lock, so it is whole even while other threads
    // add events.
    return FEvents;
}
