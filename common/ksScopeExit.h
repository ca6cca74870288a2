#pragma once
// An action run when a scope ends, also on an exception: this system's form of a "finally"
// block. Clean-up that must happen whatever way a routine leaves is declared once, where what
// it undoes was made, instead of being repeated in handlers that catch and raise again.

#include <exception>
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

// An action run only when the scope is left by an exception: the undo of a step that must not
// stay half done, where the normal path keeps what was made. It tells an exception raised in
// its own scope from one already on its way when it was made (a guard built inside a handler
// or a destructor), so it never undoes work on a path that succeeded.
// The action must raise nothing, for the same reason as TScopeExit's.
template <typename TAction>
class TScopeFailure {
public:
    explicit TScopeFailure(TAction Action) : FAction(std::move(Action)), FUncaught(std::uncaught_exceptions()) {}
    ~TScopeFailure()
    {
        if (std::uncaught_exceptions() > FUncaught) {
            FAction();
        }
    }
    TScopeFailure(const TScopeFailure&) = delete;
    TScopeFailure& operator=(const TScopeFailure&) = delete;

private:
    TAction FAction;
    int FUncaught;
};
