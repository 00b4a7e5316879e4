#pragma once
// A small map that forgets its oldest insertion when it grows past its capacity. A lookup does
// not refresh an entry: the cache holds decoded pictures whose keys include the file's
// modification time, so a changed file is a new entry and stale ones simply age out.
#include <cstddef>
#include <deque>
#include <map>
#include <utility>

namespace fragtide::desktop::notice {

template <class Key, class Value>
class InsertionCache {
 public:
  explicit InsertionCache(std::size_t capacity) : capacity_(capacity) {}

  const Value* find(const Key& key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Stores the value (replacing one under the same key in place) and drops the earliest
  // insertions beyond the capacity.
  const Value& insert(const Key& key, Value value) {
    auto [it, added] = entries_.insert_or_assign(key, std::move(value));
    if (added) order_.push_back(key);
    while (entries_.size() > capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    return entries_.at(key);
  }

  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t capacity_;
  std::map<Key, Value> entries_;
  std::deque<Key> order_;
};

}  // namespace fragtide::desktop::notice
