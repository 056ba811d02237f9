#pragma once
// Decoded cells kept within a byte budget: inserting past the budget drops the cells used longest
// ago. One thread uses it (the window's); the workers hand their cells over to that thread.
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "viewer/cell_key.hpp"

namespace tessaro::viewer {

inline constexpr std::int64_t defaultCacheBudget = std::int64_t{256} << 20;

template <class Value>
class CellCache {
public:
    explicit CellCache(std::int64_t budget = defaultCacheBudget) : budget_(budget) {}

    std::int64_t budget() const { return budget_; }
    std::int64_t bytes() const { return bytes_; }
    std::size_t size() const { return index_.size(); }
    // The most bytes ever held at once since the cache was made or cleared.
    std::int64_t peakBytes() const { return peak_; }

    // Drops the oldest cells until the rest fits the new budget.
    void setBudget(std::int64_t budget)
    {
        budget_ = budget;
        shrinkTo(budget_);
    }

    // The value, or null; does not count as a use.
    const Value* find(const CellKey& key) const
    {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->value;
    }
    bool contains(const CellKey& key) const { return index_.count(key) != 0; }

    // Marks the cell as used now, so it is dropped after every cell used before it.
    void touch(const CellKey& key)
    {
        const auto it = index_.find(key);
        if (it != index_.end()) entries_.splice(entries_.begin(), entries_, it->second);
    }

    // Stores the value as the newest cell, replacing one of the same key, and drops the oldest cells
    // until the whole fits the budget. A value that alone passes the budget is not stored: false.
    bool insert(const CellKey& key, Value value, std::int64_t cost)
    {
        erase(key);
        if (cost > budget_) return false;
        shrinkTo(budget_ - cost);
        entries_.push_front({key, std::move(value), cost});
        index_[key] = entries_.begin();
        bytes_ += cost;
        if (bytes_ > peak_) peak_ = bytes_;
        return true;
    }

    void erase(const CellKey& key)
    {
        const auto it = index_.find(key);
        if (it == index_.end()) return;
        bytes_ -= it->second->cost;
        entries_.erase(it->second);
        index_.erase(it);
    }

    void clear()
    {
        entries_.clear();
        index_.clear();
        bytes_ = 0;
        peak_ = 0;
    }

private:
    struct Entry {
        CellKey key;
        Value value;
        std::int64_t cost;
    };

    void shrinkTo(std::int64_t limit)
    {
        while (bytes_ > limit && !entries_.empty()) {
            bytes_ -= entries_.back().cost;
            index_.erase(entries_.back().key);
            entries_.pop_back();
        }
    }

    std::int64_t budget_;
    std::int64_t bytes_ = 0;
    std::int64_t peak_ = 0;
    std::list<Entry> entries_;  // newest first
    std::unordered_map<CellKey, typename std::list<Entry>::iterator, CellKeyHash> index_;
};

}  // namespace tessaro::viewer
