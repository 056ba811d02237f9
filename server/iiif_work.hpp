#pragma once
// What bounds the work of made images: a cache of their bytes, a count of the bytes of made images
// alive anywhere (in the cache or on their way to a client), and a pool of a few threads with a
// bounded queue that decodes and encodes them, away from the threads that answer the connections.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessaro::web {

// Bytes of made images alive at once: each is counted from its making until its last holder lets go.
class ByteBudget {
public:
    explicit ByteBudget(std::int64_t limit) : limit_(limit) {}
    // The bytes as a shared buffer counted against the budget while it lives; the budget must
    // outlive it.
    std::shared_ptr<const std::string> keep(std::string bytes);
    bool full() const;
    std::int64_t used() const;

private:
    const std::int64_t limit_;
    mutable std::mutex mutex_;
    std::int64_t used_ = 0;
};

// Made images by key, the least recently used dropped first past `capacity` bytes.
class TileCache {
public:
    explicit TileCache(std::int64_t capacity) : capacity_(capacity) {}
    std::shared_ptr<const std::string> find(const std::string& key);
    void put(const std::string& key, std::shared_ptr<const std::string> bytes);

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const std::string> bytes;
    };
    const std::int64_t capacity_;
    std::mutex mutex_;
    std::list<Entry> entries_;  // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::int64_t held_ = 0;
};

// A fixed number of threads taking jobs from a queue of bounded length. A place in the queue is
// reserved first, so a caller knows before it commits to waiting whether its job will run.
class WorkPool {
public:
    WorkPool(int threads, int queueLength);
    ~WorkPool();  // runs the jobs queued, then ends the threads
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // A place for one job; false when the queue and the threads are all taken.
    bool reserve();
    // Gives back a place reserved and not used.
    void release();
    // Queues a job on a place reserved.
    void run(std::function<void()> job);
    // Waits until no job is queued or running.
    void drain();

private:
    void work();
    const int capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    int reserved_ = 0;  // places taken: reserved, queued or running
    int running_ = 0;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tessaro::web
