// The operation report of a run of many files: the events a run adds (one per stored file,
// and a unique error now and then), the report's XML written from them, and its text rendered
// from the XML as the mail carries it, for runs of 20,000, 100,000 and 400,000 files. The
// cost per event ("per_event") should be the same for the three sizes.

#include <benchmark/benchmark.h>

#include <string>

#include "ksReportManager.h"
#include "ksReportRenderer.h"
#include "ksStreams.h"
#include "ksText.h"

namespace {

const TDateTime kTime = LocalSecondsToDateTime(1741010700);

// The manager reports a transaction (and so its roots) only with a store; nothing is stored.
class TNoStore : public TKsReportStore {
public:
    bool ConnectAndStart() override { return true; }
    void SetBackupExecReport(TKsStream&, int64_t) override {}
    void CommitAndRestart() override {}
};
TNoStore GNoStore;

// A manager in a backup transaction of one root, with Files file events, one stream read error
// every 100 files (each checked unique) and the root's end.
void AddRunEvents(TKsReportManager& Manager, int Files)
{
    Manager.SetDriver(&GNoStore);
    Manager.AddSessionStart(kTime);
    // Report options 3: the lists of files are rendered too.
    Manager.BeginTransaction({12, "Growth", 3}, 0);
    Manager.AddTransactionStart(kTime);
    Manager.AddRootStart("/home/user/data", 7, kTime);
    for (int file = 0; file < Files; ++file) {
        const std::string path = Format("d%03d/g%06d.dat", file / 500, file);
        Manager.AddUpdatedFileContent(path, 7, kTime);
        if (file % 100 == 0) {
            Manager.AddStreamReadError(path, 7, kTime);
        }
    }
    Manager.AddRootEnd(7, kTime);
    Manager.AddOperationEnd(true, kTime);
}

void PerEvent(benchmark::State& State, int Files)
{
    State.counters["per_event"] =
        benchmark::Counter(Files, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AddRunEvents(benchmark::State& State)
{
    const int files = static_cast<int>(State.range(0));
    for (auto _ : State) {
        TKsReportManager manager{TKsMailConfigSettings(), TKsReportsMailSendingSettings()};
        AddRunEvents(manager, files);
        benchmark::DoNotOptimize(manager.ErrorSeen());
    }
    PerEvent(State, files);
}

void BM_WriteReportXml(benchmark::State& State)
{
    const int files = static_cast<int>(State.range(0));
    TKsReportManager manager{TKsMailConfigSettings(), TKsReportsMailSendingSettings()};
    AddRunEvents(manager, files);
    for (auto _ : State) {
        TKsMemoryStream xml;
        manager.WriteReportXml(xml);
        benchmark::DoNotOptimize(xml.Size());
    }
    PerEvent(State, files);
}

void BM_RenderReportText(benchmark::State& State)
{
    const int files = static_cast<int>(State.range(0));
    TKsReportManager manager{TKsMailConfigSettings(), TKsReportsMailSendingSettings()};
    AddRunEvents(manager, files);
    TKsMemoryStream xml;
    manager.WriteReportXml(xml);
    for (auto _ : State) {
        TKsMemoryStream text;
        TKsTextReportRenderer renderer(text, true);
        RenderBackupReport(xml, renderer, TKsReportRenderOptions());
        benchmark::DoNotOptimize(text.Size());
    }
    PerEvent(State, files);
}

} // namespace

BENCHMARK(BM_AddRunEvents)->Arg(20000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteReportXml)->Arg(20000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderReportText)->Arg(20000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
