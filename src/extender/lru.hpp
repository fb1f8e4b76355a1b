// A least-recently-used table of UDP target sockets shared by every UDP
// relay of a client. Entries are keyed by the socket's local address text;
// an entry that leaves the table (evicted or removed) has its close action
// run. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orv::extender {

class UdpSocketTable {
 public:
  using CloseFn = std::function<void()>;
  // `onLeave` is called (outside the lock) with the key of every entry that
  // leaves the table, after its close action.
  UdpSocketTable(size_t capacity, std::function<void(const std::string&)> onLeave);

  // Adds (or replaces) an entry, evicting the least recently used one when full.
  void Add(const std::string& key, CloseFn close);
  // Marks an entry as recently used.
  void Touch(const std::string& key);
  // Removes an entry (closing its socket); false when absent.
  bool Remove(const std::string& key);
  // Removes the least recently used entry; false when empty.
  bool RemoveOldest();
  size_t Size();

 private:
  struct Entry {
    std::string key;
    CloseFn close;
  };
  void leave(std::list<Entry>& gone);

  size_t capacity_;
  std::function<void(const std::string&)> onLeave_;
  std::mutex m_;
  std::list<Entry> order_;  // front: most recently used
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace orv::extender
