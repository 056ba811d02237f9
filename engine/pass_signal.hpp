#pragma once
// What a thread of a pass sleeps on, one thread to a signal. The running thread's: the workers (the
// oldest run finished), the reads ahead (more of the source is in) and the streamed cell (it took
// rows, or ended) each notify it, and it sleeps until one of them has, or until it is time to pump
// the window's messages. The streamed cell's thread's: the running thread notifies it as rows come
// in and when the pass stops, and it sleeps until then.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tessaro::engine {

class PassSignal {
public:
    // The notices so far: take it before looking at what may have changed, then wait after it.
    std::uint64_t seen()
    {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    void notify()
    {
        {
            std::lock_guard lock(mutex_);
            ++notices_;
        }
        changed_.notify_one();
    }
    // Returns once a notice came after `seen`.
    void waitAfter(std::uint64_t seen)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return notices_ != seen; });
    }
    // Returns once a notice came after `seen`, or after `timeout`.
    void waitAfter(std::uint64_t seen, std::chrono::steady_clock::duration timeout)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return notices_ != seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t notices_ = 0;
};

}  // namespace tessaro::engine
