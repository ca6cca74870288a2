#pragma once
// Workers whose bodies a test writes: each kind of the engine's worker, made by a test
// engine's factories, running a function of the test in place of its own work.

#include <functional>
#include <utility>

#include "ksEngineThreads.h"

// What a probe worker does on its thread.
using TProbeBody = std::function<void(TKsRootThread&)>;

template <typename TBase>
class TProbe : public TBase {
public:
    TProbe(const TKsBackupSettings& Settings, int64_t SessionID, TKsRootOfBackup* Root, uint8_t Mode, TProbeBody Body)
        : TBase(Settings, SessionID, Root, Mode), FBody(std::move(Body))
    {
    }
    ~TProbe() override { this->StopAndJoin(); }

protected:
    void Work() override
    {
        if (FBody) {
            FBody(*this);
        }
    }

private:
    TProbeBody FBody;
};
