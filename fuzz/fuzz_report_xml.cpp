// Fuzzes the operation report reader with report documents as the console could receive
// them: the input is rendered as French text with and without the detail lists (a document
// that cannot be read may raise, nothing else may happen). Then the input is used as every
// text of a report that our own writer makes: whatever bytes a client sends, the document
// written must read back and render without an error.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ksReportEvents.h"
#include "ksReportRenderer.h"
#include "ksReportXml.h"

namespace {

void Check(bool Condition)
{
    if (!Condition) {
        std::abort();
    }
}

void RenderBoth(TKsStream& Xml)
{
    for (bool details : {false, true}) {
        TKsMemoryStream text;
        TKsTextReportRenderer renderer(text);
        TKsReportRenderOptions options;
        options.ShowDetailLists = details;
        RenderBackupReport(Xml, renderer, options);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string input(reinterpret_cast<const char*>(Data), Size);
    {
        TKsMemoryStream xml(std::vector<uint8_t>(Data, Data + Size));
        try {
            RenderBoth(xml);
        } catch (const std::exception&) {
            // An unreadable document or value: the caller is told, nothing else.
        }
    }

    using namespace KsReportCode;
    const std::string text = input.substr(0, 4096);
    TKsReportEvents events;
    int index = 0;
    for (int32_t code : {UserName, RootNotFound, LockedFile, PreProgram, VssOpenSnapshotError, CountErrorsFile,
                         SessionStart, OperationEnd, RootStart, UpdatedFileContent, IncomingStreamError}) {
        events.FindCode(code, index);
        const bool perRoot = code == LockedFile || code == CountErrorsFile || code == RootStart ||
                             code == UpdatedFileContent || code == IncomingStreamError;
        events.Insert(index, TKsReportEvent(code, perRoot ? 1 : -1, 0, text));
    }
    TKsReportXmlHeader header;
    header.BackupName = text;
    header.ReportOptions = 2;
    TKsMemoryStream xml;
    WriteOperationReportXml(xml, events, header);
    try {
        RenderBoth(xml);
    } catch (...) {
        Check(false);
    }
    return 0;
}
