// Work that must not hold up the interface thread (the network, child processes, page builds): it runs on one of
// the program's lanes and hands its result back to the interface thread.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <type_traits>
#include <utility>

#include "core/util/lanes.hpp"

namespace nordvella {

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

// Runs `work` on `lane`, then `then(result)` on the interface thread, only if `context` still lives by then. `work`
// handles its own failures. False when the lane no longer takes work (the program is ending).
template <class Work, class Then>
bool run_then_callback(Lane& lane, QObject* context, Work work, Then then) {
    return lane.post([guard = QPointer<QObject>(context), work = std::move(work), then = std::move(then)]() mutable {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            deliver_to_ui(guard, std::move(then));
        } else {
            deliver_to_ui(guard, [then = std::move(then), result = work()]() mutable { then(std::move(result)); });
        }
    });
}

}  // namespace nordvella
