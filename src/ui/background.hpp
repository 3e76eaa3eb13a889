// Work that must not hold up the interface thread (the network, child processes, page builds): it runs on a thread
// of its own and hands its result back to the interface thread.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace nordvella {

// One thread that runs its jobs one after the other, in the order they were posted. The jobs outlive the lane:
// destroying it leaves the queued ones to finish on their own thread, which then ends.
class BackgroundLane {
public:
    explicit BackgroundLane(std::string thread_name);
    ~BackgroundLane();
    BackgroundLane(const BackgroundLane&) = delete;
    BackgroundLane& operator=(const BackgroundLane&) = delete;

    void post(std::function<void()> job);
    // Jobs posted and not yet finished.
    int pending() const;
    // Waits at most `timeout_ms` until every posted job has finished; true when they have.
    bool wait_idle(int timeout_ms) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `fn` on the interface thread soon, unless `guard` has been destroyed by then (a result that arrives after its
// window closed is dropped). Callable from any thread.
template <class Fn>
void deliver_to_ui(const QPointer<QObject>& guard, Fn fn) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, fn = std::move(fn)]() mutable {
            if (guard) fn();
        },
        Qt::QueuedConnection);
}

// Runs one job on a thread of its own that ends with it.
void run_detached(std::string thread_name, std::function<void()> job);

}  // namespace nordvella
