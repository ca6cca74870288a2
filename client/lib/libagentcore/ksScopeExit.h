#pragma once
// An action run when a scope ends, also on an exception: the kernel's form of a "finally"
// block.

#include <utility>

// The action must raise nothing.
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
