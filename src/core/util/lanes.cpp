#include "core/util/lanes.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include "core/util/logging.hpp"
#include "platform/system.hpp"

namespace nordvella {

Lane::Lane(std::string name) : name_(std::move(name)) {}

Lane::~Lane() { close(); }

bool Lane::post(std::function<void()> job) { return enqueue(Job{std::string(), std::move(job)}); }

bool Lane::post_once(const std::string& key, std::function<void()> job) { return enqueue(Job{key, std::move(job)}); }

bool Lane::enqueue(Job job) {
    std::lock_guard lock(mu_);
    if (!closing_ && !job.key.empty())
        for (const Job& waiting : jobs_)
            if (waiting.key == job.key) return true;
    if (closing_) {
        get_logger("nordvella.app")->debug("{}: 終了処理中のため処理を受け付けません", name_);
        return false;
    }
    jobs_.push_back(std::move(job));
    ++pending_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
    return true;
}

void Lane::run() {
    set_current_thread_name(name_);
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return !jobs_.empty() || closing_; });
        if (jobs_.empty()) return;  // closing, and nothing left to do
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job.fn();
        } catch (...) {
            // Every job handles its own failures; this only keeps a surprise from ending the program.
            log_with_details(get_logger("nordvella.app"), spdlog::level::err, name_ + " の処理に失敗");
        }
        job.fn = nullptr;  // what the job holds is released here, before it counts as done
        lock.lock();
        --pending_;
        cv_.notify_all();
    }
}

int Lane::pending() const {
    std::lock_guard lock(mu_);
    return pending_;
}

bool Lane::wait_idle(double seconds) const {
    std::unique_lock lock(mu_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    return cv_.wait_until(lock, deadline, [this] { return pending_ == 0; });
}

void Lane::close() {
    std::thread thread;
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        thread.swap(thread_);
    }
    cv_.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // A job closing its own lane would wait for itself for ever: a fault in the program, not in the world.
        get_logger("nordvella.app")->critical("{}: 自分自身の終了を待とうとしました", name_);
        std::terminate();
    }
    thread.join();
}

void parallel_for(size_t n, size_t workers, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    workers = std::max<size_t>(1, std::min(workers, n));
    std::atomic<size_t> next{0};
    std::vector<std::exception_ptr> errors(workers);
    auto work = [&](size_t w) {
        try {
            for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        } catch (...) {
            errors[w] = std::current_exception();
            next = n;  // the others stop after their current index
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace nordvella
