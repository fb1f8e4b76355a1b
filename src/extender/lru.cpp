#include "extender/lru.hpp"

namespace orv::extender {

namespace {

// The callable is taken by value so that the coroutine frame owns it until it has run.
awaitable<void> runClose(UdpSocketTable::CloseFn close) {
  if (close) close();
  co_return;
}

}  // namespace

UdpSocketTable::UdpSocketTable(size_t capacity, std::function<void(const std::string&)> onLeave)
    : capacity_(capacity), onLeave_(std::move(onLeave)) {}

void UdpSocketTable::leave(std::list<Entry>& gone) {
  for (auto& e : gone) {
    if (e.close) {
      if (e.owner) {
        asio::post(e.owner, std::move(e.close));
      } else {
        e.close();
      }
    }
    if (onLeave_) onLeave_(e.key);
  }
}

void UdpSocketTable::Add(const std::string& key, asio::any_io_executor owner, CloseFn close) {
  std::list<Entry> gone;
  {
    misc::MutexLock lk(m_);
    if (auto it = index_.find(key); it != index_.end()) {
      gone.splice(gone.end(), order_, it->second);
      index_.erase(it);
    }
    while (capacity_ > 0 && order_.size() >= capacity_) {
      index_.erase(order_.back().key);
      gone.splice(gone.end(), order_, std::prev(order_.end()));
    }
    order_.push_front(Entry{key, std::move(owner), std::move(close)});
    index_[key] = order_.begin();
  }
  leave(gone);
}

void UdpSocketTable::Touch(const std::string& key) {
  misc::MutexLock lk(m_);
  if (auto it = index_.find(key); it != index_.end()) order_.splice(order_.begin(), order_, it->second);
}

bool UdpSocketTable::Remove(const std::string& key) {
  std::list<Entry> gone;
  {
    misc::MutexLock lk(m_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    gone.splice(gone.end(), order_, it->second);
    index_.erase(it);
  }
  leave(gone);
  return true;
}

awaitable<bool> UdpSocketTable::RemoveOldest() {
  Entry e;
  {
    misc::MutexLock lk(m_);
    if (order_.empty()) co_return false;
    e = std::move(order_.back());
    index_.erase(e.key);
    order_.pop_back();
  }
  if (e.owner) {
    // run on the owner and come back: the caller's own strand is free while
    // it waits, so the owner may be that strand
    co_await asio::co_spawn(e.owner, runClose(std::move(e.close)), asio::use_awaitable);
  } else if (e.close) {
    e.close();
  }
  if (onLeave_) onLeave_(e.key);
  co_return true;
}

}  // namespace orv::extender
