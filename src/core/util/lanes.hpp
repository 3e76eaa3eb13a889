// Background work. Every thread the program starts for its own work is a Lane: a named thread that runs the jobs
// posted to it one after the other, and that is joined when the lane closes. run_main creates the fixed set once
// (Application::lanes); nothing is left running after the shutdown.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nordvella {

class Lane {
public:
    explicit Lane(std::string name);
    // Closes the lane: what was posted is still run, then the thread is joined.
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Queues `job` behind the ones already posted. False, with nothing queued, once the lane is closing.
    bool post(std::function<void()> job);
    // Queues `job` unless a job posted under the same `key` is still waiting to start: a request repeated while an
    // earlier one waits is the same request ("a copy is wanted"). True when the request is (or already was) queued.
    bool post_once(const std::string& key, std::function<void()> job);
    // Jobs posted and not yet finished.
    int pending() const;
    // Waits at most `seconds` until every posted job has finished; true when they have.
    bool wait_idle(double seconds) const;
    // Takes no more jobs, lets the queued and the running ones finish and joins the thread. The jobs bound their own
    // time (every request and child process has a time limit, which the shutdown shortens), so this ends. Must not
    // be called from a job of this lane.
    void close();
    const std::string& name() const { return name_; }

private:
    struct Job {
        std::string key;  // empty: not coalesced
        std::function<void()> fn;
    };
    bool enqueue(Job job);
    void run();

    const std::string name_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<Job> jobs_;
    int pending_ = 0;  // queued plus running
    bool closing_ = false;
    std::thread thread_;  // started by the first post
};

// Calls fn(i) for every i in [0, n) on up to `workers` threads, the caller's among them, and returns when all are
// done. The first exception a call throws is rethrown here, after the others stopped taking new indices.
void parallel_for(size_t n, size_t workers, const std::function<void(size_t)>& fn);

}  // namespace nordvella
