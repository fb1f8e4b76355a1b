// A least-recently-used table of UDP target sockets shared by every UDP
// relay of a client. Entries are keyed by the socket's local address text;
// an entry that leaves the table (evicted or removed) has its close action
// run on the entry's owner executor (the strand of the connection that owns
// the socket). Safe to use from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "misc/mutex.hpp"
#include "platform/asio.hpp"

namespace orv::extender {

class UdpSocketTable {
 public:
  // Closes an entry's socket; it is only ever run on the entry's owner executor.
  using CloseFn = std::function<void()>;
  // `onLeave` is called with the key of every entry that leaves the table,
  // after its close action was started (RemoveOldest: after it has run).
  UdpSocketTable(size_t capacity, std::function<void(const std::string&)> onLeave);

  // Adds (or replaces) an entry, evicting the least recently used one when
  // full. The close actions of entries leaving here are posted to their owners.
  void Add(const std::string& key, asio::any_io_executor owner, CloseFn close);
  // Marks an entry as recently used.
  void Touch(const std::string& key);
  // Removes an entry, posting its close action to its owner; false when absent.
  bool Remove(const std::string& key);
  // Removes the least recently used entry and completes once its close action
  // has run on its owner (the caller may itself run on that owner); false
  // when the table is empty. Used to free a descriptor or a local port before
  // opening a new socket.
  awaitable<bool> RemoveOldest();

 private:
  struct Entry {
    std::string key;
    asio::any_io_executor owner;
    CloseFn close;
  };
  void leave(std::list<Entry>& gone);

  size_t capacity_;
  std::function<void(const std::string&)> onLeave_;
  misc::Mutex m_;
  std::list<Entry> order_ GUARDED_BY(m_);  // front: most recently used
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ GUARDED_BY(m_);
};

}  // namespace orv::extender
