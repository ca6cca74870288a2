#pragma once
// An action run when a scope ends, also on an exception: this system's form of a "finally"
// block. Clean-up that must happen whatever way a routine leaves is declared once, where what
// it undoes was made, instead of being repeated in handlers that catch and raise again.

#include <utility>

// The action must raise nothing: it may run while an exception is on its way.
template <typename TAction>
class TScopeExit {
public:
    explicit TScopeExit(TAction Action) : FAction(std::move(Action)) {}
    ~TScopeExit() { FAction(); }
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;

private:
    TAction FAction;
};
