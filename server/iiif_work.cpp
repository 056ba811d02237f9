/*
 * Holds made images and the threads that make them within fixed limits. The byte count follows
 * each shared buffer until its last holder drops it, the cache hands out shared buffers by key,
 * and the pool runs jobs on its own threads. A caller reserves a place first, then either passes a
 * job to run, whose worker gives the place back, or calls release. Each class guards its state
 * with one mutex of its own.
 */
#include "server/iiif_work.hpp"

namespace tessaro::web {

std::shared_ptr<const std::string> ByteBudget::keep(std::string bytes)
{
    const auto n = static_cast<std::int64_t>(bytes.size());
    {
        std::lock_guard lock(mutex_);
        used_ += n;
    }
    // The deleter runs on whichever thread drops the last copy, so it takes the mutex itself.
    return std::shared_ptr<const std::string>(new std::string(std::move(bytes)), [this, n](const std::string* s) {
        delete s;
        std::lock_guard lock(mutex_);
        used_ -= n;
    });
}

bool ByteBudget::full() const
{
    std::lock_guard lock(mutex_);
    return used_ >= limit_;
}

std::int64_t ByteBudget::used() const
{
    std::lock_guard lock(mutex_);
    return used_;
}

std::shared_ptr<const std::string> TileCache::find(const std::string& key)
{
    std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Moving the node copies nothing and keeps the iterator held in index_ valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->bytes;
}

void TileCache::put(const std::string& key, std::shared_ptr<const std::string> bytes)
{
    const auto n = static_cast<std::int64_t>(bytes->size() + key.size());
    if (n > capacity_ / 4) return;  // one image never pushes out a quarter of the others
    std::lock_guard lock(mutex_);
    // A key already present keeps its first bytes and its position.
    if (index_.count(key)) return;
    entries_.push_front({key, std::move(bytes)});
    index_[key] = entries_.begin();
    held_ += n;
    while (held_ > capacity_ && !entries_.empty()) {
        const Entry& last = entries_.back();
        held_ -= static_cast<std::int64_t>(last.bytes->size() + last.key.size());
        // last refers into the node, so its size and key are used before pop_back destroys it.
        index_.erase(last.key);
        entries_.pop_back();
    }
}

WorkPool::WorkPool(int threads, int queueLength) : capacity_(threads + queueLength)
{
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool WorkPool::reserve()
{
    std::lock_guard lock(mutex_);
    if (reserved_ >= capacity_) return false;
    ++reserved_;
    return true;
}

void WorkPool::release()
{
    {
        std::lock_guard lock(mutex_);
        --reserved_;
    }
    idle_.notify_all();
}

void WorkPool::run(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkPool::drain()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkPool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        if (queue_.empty()) return;  // ending, and nothing left to run
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        job();  // jobs catch what they throw
        // Destroys what the job captured, outside the lock and before the job counts as finished
        // for drain.
        job = nullptr;
        lock.lock();
        --running_;
        --reserved_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace tessaro::web
