#pragma once
// The loader of the home page's periodic reload (TAppMainForm): what the full reload gathers
// (every list, counter and node, and the server's public record) and the history that the
// alerts are read from, one request after the other on one thread, so that the reload asks of
// the server no more at a time than the toolbar's reload. Run without a wait window: the
// administrator did not ask for it.

#include <cstdint>

#include "ksServerHistoryLoader.h"
#include "ksServerMainViewLoader.h"
#include "ksSessionGuard.h"
#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"

class THomePageLoader final : public TThreadLoader {
public:
    THomePageLoader(const TKsConnectionSettings& Settings, int64_t Session);
    ~THomePageLoader() override;

    // The two loads, run on this loader's thread (never started themselves); the history only
    // once the lists were read. A load whose pooled connection the server had dropped is made
    // once more, as every page's load is.
    TServerMainViewLoader View;
    TServerHistoryLoader History;
    // The server's public record (its clock and start), when it could be read.
    TKsServerPublicInfos Info{};
    bool Informed = false;

    // The load that failed (View's first, else History's); a success when neither did.
    const TKsRequestOutcome& Outcome() const;

protected:
    void Execute() override;
};
