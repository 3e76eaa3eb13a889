#include "ui/background.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/util/logging.hpp"
#include "platform/system.hpp"

namespace nordvella {

struct BackgroundLane::State {
    std::string name;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    int pending = 0;  // queued plus running
    bool thread_running = false;
    bool abandoned = false;
};

namespace {

void run_job(const std::string& name, const std::function<void()>& job) {
    try {
        job();
    } catch (...) {
        // Every job catches its own failures; this only keeps a surprise from ending the program.
        log_with_details(get_logger("nordvella.app"), spdlog::level::err, name + " の処理に失敗");
    }
}

}  // namespace

BackgroundLane::BackgroundLane(std::string thread_name) : state_(std::make_shared<State>()) {
    state_->name = std::move(thread_name);
}

BackgroundLane::~BackgroundLane() {
    {
        std::lock_guard lock(state_->mu);
        state_->abandoned = true;
    }
    state_->cv.notify_all();
}

void BackgroundLane::post(std::function<void()> job) {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    ++state_->pending;
    if (state_->thread_running) {
        state_->cv.notify_all();
        return;
    }
    state_->thread_running = true;
    // The thread holds the state, not the lane, and ends once it has nothing left to do.
    std::thread([st = state_] {
        set_current_thread_name(st->name);
        std::unique_lock lock(st->mu);
        while (true) {
            if (st->jobs.empty()) {
                // Idle for a while, or abandoned: the thread ends; the next post starts a new one.
                if (st->abandoned ||
                    !st->cv.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return !st->jobs.empty() || st->abandoned; }) ||
                    st->jobs.empty()) {
                    st->thread_running = false;
                    return;
                }
            }
            auto job = std::move(st->jobs.front());
            st->jobs.pop_front();
            lock.unlock();
            run_job(st->name, job);
            job = nullptr;  // what the job holds is released on this thread, before it counts as done
            lock.lock();
            --st->pending;
            st->cv.notify_all();
        }
    }).detach();
}

int BackgroundLane::pending() const {
    std::lock_guard lock(state_->mu);
    return state_->pending;
}

bool BackgroundLane::wait_idle(int timeout_ms) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state_->pending == 0; });
}

void run_detached(std::string thread_name, std::function<void()> job) {
    std::thread([name = std::move(thread_name), job = std::move(job)] {
        set_current_thread_name(name);
        run_job(name, job);
    }).detach();
}

}  // namespace nordvella
