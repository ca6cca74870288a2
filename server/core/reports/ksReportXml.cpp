#include "ksReportXml.h"

#include <algorithm>
#include <span>
#include <vector>

#include "ksReportNames.h"
#include "ksRunVerdict.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

const char* const kLineEnd = "\r\n";

std::string LineEnd(bool NewLine)
{
    return NewLine ? kLineEnd : "";
}

// Events of a report in list order, by address: the whole list or one root's, read by code
// without copying an event, however many files the run reported.
class TEventView {
public:
    explicit TEventView(const TKsReportEvents& Events)
    {
        FItems.reserve(static_cast<size_t>(Events.Count()));
        Events.ForEach([this](const TKsReportEvent& Event) { FItems.push_back(&Event); });
    }
    // The events of RootId, in list order.
    TEventView Root(int64_t RootId) const
    {
        TEventView root;
        for (const TKsReportEvent* event : FItems) {
            if (event->RootId == RootId) {
                root.FItems.push_back(event);
            }
        }
        return root;
    }
    const std::vector<const TKsReportEvent*>& All() const { return FItems; }
    // The events of Code in list order (the list is in ascending order of code).
    std::span<const TKsReportEvent* const> Of(int32_t Code) const
    {
        const auto first = std::lower_bound(FItems.begin(), FItems.end(), Code,
                                            [](const TKsReportEvent* Event, int32_t Code) { return Event->Code < Code; });
        auto last = first;
        while (last != FItems.end() && (*last)->Code == Code) {
            ++last;
        }
        return {first, last};
    }
    const TKsReportEvent* First(int32_t Code) const
    {
        const auto events = Of(Code);
        return events.empty() ? nullptr : events.front();
    }

private:
    TEventView() = default;
    std::vector<const TKsReportEvent*> FItems;
};

// Appends the lines of the document to the stream as they are made; keeps the level.
class TReportXmlWriter {
public:
    explicit TReportXmlWriter(TKsStream& Stream) : FStream(Stream) {}

    void Put(const std::string& Line) { FStream.WriteBuffer(Line.data(), static_cast<int64_t>(Line.size())); }
    void Tag(const std::string& Text) { Put(XmlTag(Text, FLevel, true)); }
    // Values go in UTF-8, as the declaration says: a client's UTF-8 name stays as it is, the
    // server's own Latin-1 texts are converted.
    void Open(const std::string& Name, const TKsPropVals& Attributes = {})
    {
        TKsPropVals values = Attributes;
        for (TKsPropVal& pair : values) {
            if (pair.size() >= 2) {
                pair[1] = TextToUtf8(pair[1]);
            }
        }
        Put(XmlOpenTag(Name, values, true, FLevel));
    }
    void Close(const std::string& Name) { Put(XmlCloseTag(Name, FLevel, true)); }
    void Element(const std::string& Name, const std::string& Value)
    {
        Put(XmlElement(Name, TextToUtf8(Value), FLevel, true));
    }

    // The element with the text of the first event of Code in Events, when there is one.
    void FirstTextElement(const TEventView& Events, const std::string& Name, int32_t Code)
    {
        if (const TKsReportEvent* event = Events.First(Code)) {
            Element(Name, event->Text);
        }
    }
    // The element with "1" when Events hold an event of Code.
    void FlagElement(const TEventView& Events, const std::string& Name, int32_t Code)
    {
        if (Events.First(Code) != nullptr) {
            Element(Name, ReportBoolText(true));
        }
    }
    // One item element per event of Code, in list order.
    void Items(const TEventView& Events, const std::string& ItemName, int32_t Code)
    {
        for (const TKsReportEvent* event : Events.Of(Code)) {
            Element(ItemName, event->Text);
        }
    }
    // When Events hold events of Code: the list element around their items, each a name a
    // client gave, written as reports show names (NameForReport).
    void ListElement(const TEventView& Events, const std::string& ListName, const std::string& ItemName,
                     int32_t Code)
    {
        const auto events = Events.Of(Code);
        if (events.empty()) {
            return;
        }
        Open(ListName);
        for (const TKsReportEvent* event : events) {
            Element(ItemName, NameForReport(event->Text));
        }
        Close(ListName);
    }
    // The same for a list whose texts a client gave in the form reports show names already
    // (the names that cannot travel otherwise): kept as they are when they are in that form,
    // so that no name is written out twice.
    void ShownListElement(const TEventView& Events, const std::string& ListName, const std::string& ItemName,
                          int32_t Code)
    {
        const auto events = Events.Of(Code);
        if (events.empty()) {
            return;
        }
        Open(ListName);
        for (const TKsReportEvent* event : events) {
            Element(ItemName, IsNameForReport(event->Text) ? event->Text : NameForReport(event->Text));
        }
        Close(ListName);
    }

private:
    TKsStream& FStream;
    int FLevel = 0;
};

bool HasCode(const TKsReportEvents& Events, int32_t Code)
{
    return Events.CountOf(Code) > 0;
}

bool HasCode(const TEventView& Events, int32_t Code)
{
    return Events.First(Code) != nullptr;
}

int64_t FirstTime(const TEventView& Events, int32_t Code)
{
    const TKsReportEvent* event = Events.First(Code);
    return event ? event->Time : -1;
}

std::string FirstText(const TEventView& Events, int32_t Code, const std::string& Default)
{
    const TKsReportEvent* event = Events.First(Code);
    return event ? event->Text : Default;
}

} // namespace

TKsRunFacts ReportRunFacts(const TKsReportEvents& Events)
{
    using namespace KsReportCode;
    TKsRunFacts facts;
    int index = -1;
    const TKsReportEvent* end = Events.FindFirst(OperationEnd, index);
    facts.Ended = end != nullptr && ReportTextIsTrue(end->Text) && !HasCode(Events, OperationCanceledByUser);
    std::vector<int64_t> roots;
    for (const TKsReportEvent* start = Events.FindFirst(RootStart, index); start != nullptr;
         start = Events.FindNext(*start, index)) {
        if (std::find(roots.begin(), roots.end(), start->RootId) == roots.end()) {
            roots.push_back(start->RootId);
        }
    }
    facts.RootsRun = static_cast<int64_t>(roots.size());
    facts.RootsMissing = Events.CountOf(RootNotFound);
    // A file the client could not read or write (LockedFile) fails as surely as one the server
    // could not store: the history counts both among the run's errors.
    for (int32_t code : {LockedFile, DamagedStoredFile, UndecodableFile, UnstorableNameFile, IncomingStreamError,
                         IncomingStreamNotValidated, StreamCanceledWithError, StorageFileUnavailable,
                         ErroneousErasedFile, StreamReadError, StreamWriteError, StreamStoreError}) {
        facts.FailedItems += Events.CountOf(code);
    }
    return facts;
}

std::string ReportFailureReason(const TKsReportEvents& Events)
{
    using namespace KsReportCode;
    int index = -1;
    if (const TKsReportEvent* refused = Events.FindFirst(OperationRefused, index)) {
        return "refused: " + refused->Text;
    }
    if (const TKsReportEvent* interrupted = Events.FindFirst(OperationInterrupted, index)) {
        return "interrupted: " + interrupted->Text;
    }
    if (const TKsReportEvent* givenUp = Events.FindFirst(RunGivenUp, index)) {
        return "given up by the client: " + givenUp->Text;
    }
    if (HasCode(Events, OperationCanceledByUser)) {
        return "cancelled by the user";
    }
    const TKsRunFacts facts = ReportRunFacts(Events);
    if (facts.RootsRun == 0 && facts.RootsMissing > 0) {
        std::string roots;
        for (const TKsReportEvent* root = Events.FindFirst(RootNotFound, index); root != nullptr;
             root = Events.FindNext(*root, index)) {
            roots += (roots.empty() ? "\"" : ", \"") + root->Text + "\"";
        }
        return "every root is missing: " + roots;
    }
    if (const TKsReportEvent* full = Events.FindFirst(StorageFull, index); full != nullptr) {
        return Format("the storage of account \"%s\" is full; files failed: %d", full->Text, facts.FailedItems);
    }
    if (facts.FailedItems > 0) {
        // Copies that arrived whole and could not be decoded most often mean another pass
        // phrase: said as the report, the mail and the alert say it.
        if (const int64_t undecodable = Events.CountOf(UndecodableFile); undecodable > 0) {
            return Format("files failed: %d, of which %d could not be decoded from their stored copies (the pass "
                          "phrase may be wrong)",
                          facts.FailedItems, undecodable);
        }
        return Format("files failed: %d", facts.FailedItems);
    }
    return "it did not reach its end";
}

namespace {

bool GlobalSuccess(const TKsReportEvents& Events)
{
    return KsRunWhole(KsRunVerdict(ReportRunFacts(Events)));
}

void WriteFirstLevelErrors(TReportXmlWriter& W, const TEventView& E, const TKsReportXmlHeader& Header)
{
    using namespace KsReportCode;
    W.Open("FirstLevelErrors");
    W.FirstTextElement(E, "OperationRefused", OperationRefused);
    W.FirstTextElement(E, "OperationInterrupted", OperationInterrupted);
    W.FirstTextElement(E, "OperationGivenUp", RunGivenUp);
    W.FirstTextElement(E, "StorageFull", StorageFull);
    if (Header.HardQuotaExceeded) {
        W.Element("HardQuotasExceeded", ReportBoolText(true));
    }
    if (Header.SoftQuotaExceeded) {
        W.Element("SoftQuotasExceeded", ReportBoolText(true));
    }
    W.FlagElement(E, "OperationCanceledByUser", OperationCanceledByUser);
    W.FirstTextElement(E, "OpenStorageError", OpenStorageError);
    W.FirstTextElement(E, "OpenBackupError", OpenBackupError);
    W.FlagElement(E, "CloseBackupError", CloseBackupError);
    W.FlagElement(E, "CloseStorageError", CloseStorageError);
    W.ListElement(E, "RootsNotFound", "RootNotFound", RootNotFound);
    W.ListElement(E, "ErroneousErasedFiles", "ErroneousErasedFile", ErroneousErasedFile);
    W.FirstTextElement(E, "VSSOpenSnapshotError", VssOpenSnapshotError);
    W.FirstTextElement(E, "VSSCloseSnapshotError", VssCloseSnapshotError);
    W.ListElement(E, "VSSDriveNotInSnapshot", "Drive", VssDriveNotInSnapshot);
    W.FlagElement(E, "VSSSubsystemError", VssSubsystemError);
    W.FlagElement(E, "StorageClearError", StorageClearError);
    W.Close("FirstLevelErrors");
}

void WriteBackupPrograms(TReportXmlWriter& W, const TEventView& E)
{
    using namespace KsReportCode;
    const bool hasPre = HasCode(E, PreProgram);
    const bool hasPost = HasCode(E, PostProgram);
    if (!hasPre && !hasPost) {
        return;
    }
    W.Open("BackupPrograms");
    if (hasPre) {
        W.Open("PrePrograms", {MakeReportBoolProp("Success", !HasCode(E, PreProgramsFailed))});
        W.Items(E, "Program", PreProgram);
        W.Close("PrePrograms");
    }
    if (hasPost) {
        W.Open("PostPrograms", {MakeReportBoolProp("Success", !HasCode(E, PostProgramsFailed))});
        W.Items(E, "Program", PostProgram);
        W.Close("PostPrograms");
    }
    W.Close("BackupPrograms");
}

void WriteRoot(TReportXmlWriter& W, const TEventView& RootEvents)
{
    using namespace KsReportCode;
    TKsPropVals properties = {MakeReportInt64Prop("StartDate", FirstTime(RootEvents, RootStart)),
                              MakeReportInt64Prop("EndDate", FirstTime(RootEvents, RootEnd)),
                              MakeReportProp("Path", NameForReport(FirstText(RootEvents, RootStart, "")))};
    // The date a restore as of a date gave its versions, on the client's clock.
    if (const int64_t asOf = FirstTime(RootEvents, RestoredAsOf); asOf != -1) {
        properties.push_back(MakeReportInt64Prop("AsOfDate", asOf));
    }
    W.Open("Root", properties);
    // Where a restore wrote, when not in the root's own folder: the lists below name each file
    // by its path within the root all the same.
    W.ListElement(RootEvents, "RestoredTo", "Folder", RestoredTo);
    W.Open("Summary");
    static const struct {
        const char* Name;
        int32_t Code;
    } counters[] = {
        {"ExcludedFromSnapSet", CountExcludedFromSnapSet},
        {"ExcludedByFilters", CountExcludedByFilters},
        {"LocalDeleted", CountLocalDeleted},
        {"ServerDeleted", CountServerDeleted},
        {"DownloadedContent", CountDownloadedContent},
        {"LocalUpdated", CountLocalUpdated},
        {"UploadedContent", CountUploadedContent},
        {"UploadedMetadata", CountUploadedMetadata},
        {"ErrorsFile", CountErrorsFile},
    };
    for (const auto& counter : counters) {
        W.Element(counter.Name, FirstText(RootEvents, counter.Code, "0"));
    }
    W.Close("Summary");
    static const struct {
        const char* Name;
        int32_t Code;
    } lists[] = {
        {"IncomingStreamsError", IncomingStreamError},
        {"IncomingStreamsNotValidated", IncomingStreamNotValidated},
        {"StreamsCanceledWithErrors", StreamCanceledWithError},
        {"StorageFilesUnavailable", StorageFileUnavailable},
        {"StreamReadErrors", StreamReadError},
        {"StreamWriteErrors", StreamWriteError},
        {"StreamStoreErrors", StreamStoreError},
        {"DamagedStoredFiles", DamagedStoredFile},
        {"UndecodableFiles", UndecodableFile},
        {"LockedFiles", LockedFile},
        {"ExcludedFromSnapSet", ExcludedFromSnapSet},
        {"ExcludedByFilters", ExcludedByFilters},
        {"ExcludedEmptyFiles", EmptyFileLeftOut},
        {"StoredAgainFiles", StoredAgainFile},
        {"NotKeptAtDateFiles", NotKeptAtDateFile},
        {"UpdatedFilesContent", UpdatedFileContent},
        {"UpdatedFilesMetadata", UpdatedFileMetadata},
        {"LocalDeletedFiles", LocalDeletedFile},
        {"ServerDeletedFiles", ServerDeletedFile},
        {"DownloadedFilesContent", DownloadedFileContent},
        {"DownloadedFilesMetadata", DownloadedFileMetadata},
    };
    for (const auto& list : lists) {
        W.ListElement(RootEvents, list.Name, "File", list.Code);
    }
    W.ShownListElement(RootEvents, "UnstorableNames", "File", UnstorableNameFile);
    W.Close("Root");
}

void WriteRoots(TReportXmlWriter& W, const TEventView& E)
{
    // Roots in the order of their first event, walking the codes upwards.
    TKsRootsList roots;
    for (const TKsReportEvent* event : E.All()) {
        const int64_t id = event->RootId;
        if (id > -1 && std::find(roots.begin(), roots.end(), id) == roots.end()) {
            roots.push_back(id);
        }
    }
    // No closing tag when a root fails: the half-written document is given up whole.
    W.Open("Roots");
    for (int64_t id : roots) {
        WriteRoot(W, E.Root(id));
    }
    W.Close("Roots");
}

} // namespace

std::string XmlIndent(int Level)
{
    return Level > 0 ? std::string(static_cast<size_t>(Level) * 2, ' ') : std::string();
}

std::string XmlEscape(const std::string& Text)
{
    std::string escaped;
    escaped.reserve(Text.size());
    for (char c : Text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        // As references: a reader turns a raw TAB or line end in an attribute into a blank,
        // and a raw CR in a text into a line end, where the name held them as they are.
        case '\t':
            escaped += "&#9;";
            break;
        case '\n':
            escaped += "&#10;";
            break;
        case '\r':
            escaped += "&#13;";
            break;
        default:
            escaped += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
            break;
        }
    }
    return escaped;
}

std::string XmlTag(const std::string& Text, int Level, bool NewLine)
{
    return XmlIndent(Level) + "<" + Text + ">" + LineEnd(NewLine);
}

std::string XmlOpenTag(const std::string& Name, const TKsPropVals& Attributes, bool NewLine, int& Level)
{
    std::string line = XmlIndent(Level) + "<" + Name;
    if (!Attributes.empty()) {
        line += ' ';
        for (size_t i = 0; i < Attributes.size(); ++i) {
            if (i > 0) {
                line += ' ';
            }
            const TKsPropVal& pair = Attributes[i];
            if (pair.size() >= 2) {
                line += Format("%s=\"%s\"", pair[0], XmlEscape(pair[1]));
            }
        }
    }
    line += ">" + LineEnd(NewLine);
    ++Level;
    return line;
}

std::string XmlCloseTag(const std::string& Name, int& Level, bool NewLine)
{
    --Level;
    return XmlIndent(Level) + "</" + Name + ">" + LineEnd(NewLine);
}

std::string XmlElement(const std::string& Name, const std::string& Value, int Level, bool NewLine)
{
    return XmlIndent(Level) + Format("<%s>%s</%s>", Name, XmlEscape(Value), Name) + LineEnd(NewLine);
}

TKsPropVal MakeReportProp(const std::string& Name, const std::string& Value)
{
    return {Name, Value};
}

TKsPropVal MakeReportIntProp(const std::string& Name, int32_t Value)
{
    return {Name, IntToStr(Value)};
}

TKsPropVal MakeReportInt64Prop(const std::string& Name, int64_t Value)
{
    return {Name, IntToStr(Value)};
}

TKsPropVal MakeReportBoolProp(const std::string& Name, bool Value)
{
    return {Name, ReportBoolText(Value)};
}

std::string ReportBoolText(bool Value)
{
    return Value ? "1" : "0";
}

bool ReportTextIsTrue(const std::string& Text)
{
    return StrToIntDef(Text, 0) == 1;
}

void WriteOperationReportXml(TKsStream& Stream, const TKsReportEvents& Events, const TKsReportXmlHeader& Header)
{
    using namespace KsReportCode;
    TReportXmlWriter w(Stream);
    const TEventView events(Events);
    const int transactionClass = TransactionKindToClass(Header.TransactionClass);

    w.Tag("?xml version=\"1.0\" encoding=\"utf-8\" ?");
    w.Open("BackupReport", {MakeReportInt64Prop("BackupID", Header.BackupID),
                            MakeReportProp("BackupName", Header.BackupName.substr(0, 64)),
                            MakeReportInt64Prop("StartDate", FirstTime(events, SessionStart)),
                            MakeReportInt64Prop("EndDate", FirstTime(events, OperationEnd)),
                            MakeReportIntProp("TransactionClass", transactionClass),
                            MakeReportProp("ClientReportOptions", std::to_string(Header.ReportOptions)),
                            MakeReportBoolProp("GlobalSuccess", GlobalSuccess(Events))});
    w.Open("ClientConfig");
    w.FirstTextElement(events, "UserName", UserName);
    w.FirstTextElement(events, "ComputerName", ComputerName);
    w.FirstTextElement(events, "OSVer", OSVersion);
    w.FirstTextElement(events, "KerVer", KernelVersion);
    w.Close("ClientConfig");
    WriteFirstLevelErrors(w, events, Header);
    WriteBackupPrograms(w, events);
    if (transactionClass == 0 || transactionClass == 1) {
        WriteRoots(w, events);
    }
    w.Close("BackupReport");
}
