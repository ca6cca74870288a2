#include "ksGuiThreadCalls.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace {

// The GUI thread's end: an object of the GUI thread, woken by one bare event per call, which
// it never reads, and running the calls it takes from FCalls. Lives as long as the program.
class TGuiCallReceiver : public QObject {
public:
    struct TCall {
        bool HasContext = false;
        QPointer<QObject> Context;
        std::function<void()> Call;
        bool* Ended = nullptr; // a waited call: set under FLock once it ran
    };

    void Post(TCall Call)
    {
        {
            std::lock_guard lock(FLock);
            FCalls.push_back(std::move(Call));
        }
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }

    void WaitEnd(const bool& Ended)
    {
        std::unique_lock lock(FLock);
        FEnded.wait(lock, [&Ended] { return Ended; });
    }

protected:
    void customEvent(QEvent*) override;

private:
    std::mutex FLock; // guards FCalls and the Ended flags of waited calls
    std::condition_variable FEnded;
    std::deque<TCall> FCalls;
};

TGuiCallReceiver& Receiver()
{
    static TGuiCallReceiver* const receiver = [] {
        auto* made = new TGuiCallReceiver;
        made->moveToThread(QCoreApplication::instance()->thread());
        return made;
    }();
    return *receiver;
}

void TGuiCallReceiver::customEvent(QEvent*)
{
    // Through Receiver(), not this: a worker may have made this object, and the guard of its
    // making is what orders that before the GUI thread's first use of it.
    TGuiCallReceiver& self = Receiver();
    for (;;) {
        TCall call;
        {
            std::lock_guard lock(self.FLock);
            if (self.FCalls.empty()) {
                return;
            }
            call = std::move(self.FCalls.front());
            self.FCalls.pop_front();
        }
        // The waiting thread is released however the call ends.
        struct TEndNotice {
            TGuiCallReceiver& Owner;
            bool* Ended;
            ~TEndNotice()
            {
                if (Ended != nullptr) {
                    std::lock_guard lock(Owner.FLock);
                    *Ended = true;
                    Owner.FEnded.notify_all();
                }
            }
        } endNotice{self, call.Ended};
        if (!call.HasContext || !call.Context.isNull()) {
            call.Call();
        }
    }
}

} // namespace

void PostToGuiThread(QObject* Context, std::function<void()> Call)
{
    Receiver().Post({Context != nullptr, Context, std::move(Call), nullptr});
}

void RunOnGuiThread(const std::function<void()>& Call)
{
    TGuiCallReceiver& receiver = Receiver();
    if (QThread::currentThread() == receiver.thread()) {
        Call();
        return;
    }
    bool ended = false;
    receiver.Post({false, nullptr, Call, &ended});
    receiver.WaitEnd(ended);
}
