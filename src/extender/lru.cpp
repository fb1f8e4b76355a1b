#include "extender/lru.hpp"

namespace orv::extender {

UdpSocketTable::UdpSocketTable(size_t capacity, std::function<void(const std::string&)> onLeave)
    : capacity_(capacity), onLeave_(std::move(onLeave)) {}

void UdpSocketTable::leave(std::list<Entry>& gone) {
  for (auto& e : gone) {
    if (e.close) e.close();
    if (onLeave_) onLeave_(e.key);
  }
}

void UdpSocketTable::Add(const std::string& key, CloseFn close) {
  std::list<Entry> gone;
  {
    std::lock_guard lk(m_);
    if (auto it = index_.find(key); it != index_.end()) {
      gone.splice(gone.end(), order_, it->second);
      index_.erase(it);
    }
    while (capacity_ > 0 && order_.size() >= capacity_) {
      index_.erase(order_.back().key);
      gone.splice(gone.end(), order_, std::prev(order_.end()));
    }
    order_.push_front(Entry{key, std::move(close)});
    index_[key] = order_.begin();
  }
  leave(gone);
}

void UdpSocketTable::Touch(const std::string& key) {
  std::lock_guard lk(m_);
  if (auto it = index_.find(key); it != index_.end()) order_.splice(order_.begin(), order_, it->second);
}

bool UdpSocketTable::Remove(const std::string& key) {
  std::list<Entry> gone;
  {
    std::lock_guard lk(m_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    gone.splice(gone.end(), order_, it->second);
    index_.erase(it);
  }
  leave(gone);
  return true;
}

bool UdpSocketTable::RemoveOldest() {
  std::list<Entry> gone;
  {
    std::lock_guard lk(m_);
    if (order_.empty()) return false;
    index_.erase(order_.back().key);
    gone.splice(gone.end(), order_, std::prev(order_.end()));
  }
  leave(gone);
  return true;
}

size_t UdpSocketTable::Size() {
  std::lock_guard lk(m_);
  return order_.size();
}

}  // namespace orv::extender
