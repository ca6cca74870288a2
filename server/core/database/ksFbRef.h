#pragma once
// An owning holder of one reference to a Firebird interface: the reference is given back when
// the holder goes or is reset, with release() for counted interfaces (statements, cursors,
// transactions, blobs, message descriptions) and dispose() for the disposable ones (builders
// of parameter blocks, status objects).
//
// Calls that end an interface and give its reference back themselves when they succeed
// (IStatement::free, IResultSet::close, IBlob::close, ITransaction::commit and rollback) are
// followed by Forget: when such a call raises, the holder still owns the reference and gives
// it back plainly.
//
// Not thread-safe: a holder is guarded by whatever guards its owner.

#include <type_traits>
#include <utility>

#include <firebird/Interface.h>

template <typename T>
class TKsFbRef {
    static_assert(std::is_base_of_v<Firebird::IReferenceCounted, T> || std::is_base_of_v<Firebird::IDisposable, T>,
                  "a Firebird interface that is released or disposed");

public:
    TKsFbRef() = default;
    // Takes over one reference of Interface (nothing for null).
    explicit TKsFbRef(T* Interface) noexcept : FInterface(Interface) {}
    ~TKsFbRef() { Reset(); }
    TKsFbRef(TKsFbRef&& Other) noexcept : FInterface(Other.Forget()) {}
    TKsFbRef& operator=(TKsFbRef&& Other) noexcept
    {
        Reset(Other.Forget());
        return *this;
    }
    TKsFbRef(const TKsFbRef&) = delete;
    TKsFbRef& operator=(const TKsFbRef&) = delete;

    T* Get() const noexcept { return FInterface; }
    T* operator->() const noexcept { return FInterface; }
    explicit operator bool() const noexcept { return FInterface != nullptr; }

    // Gives the held reference back and takes over Interface's.
    void Reset(T* Interface = nullptr) noexcept
    {
        T* const old = std::exchange(FInterface, Interface);
        if (old == nullptr) {
            return;
        }
        if constexpr (std::is_base_of_v<Firebird::IReferenceCounted, T>) {
            old->release();
        } else {
            old->dispose();
        }
    }

    // Lets go of the reference without giving it back and returns it: a call has ended the
    // interface, or the caller takes the reference over.
    T* Forget() noexcept { return std::exchange(FInterface, nullptr); }

private:
    T* FInterface = nullptr;
};
