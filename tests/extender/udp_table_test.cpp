// The UDP socket table shared by the relays of a client: RemoveOldest frees
// the least recently used socket before it completes, on the strand that owns
// the socket, whether the caller runs on that strand or on another one.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "extender/lru.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using extender::UdpSocketTable;
using Strand = asio::strand<asio::io_context::executor_type>;

// Whether `fd` is an open descriptor of this process.
bool fdOpen(int fd) {
  errno = 0;
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// One socket in the table, owned by `owner`, with a record of its close.
struct Entry {
  Entry(Strand owner, std::string key) : owner(owner), key(std::move(key)), sock(owner) {
    sock.open(asio::ip::udp::v4());
    sock.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fd = sock.native_handle();
  }
  UdpSocketTable::CloseFn closer() {
    return [this] {
      closedOnOwner = owner.running_in_this_thread();
      ++closes;
      boost::system::error_code ignore;
      sock.close(ignore);
    };
  }
  Strand owner;
  std::string key;
  asio::ip::udp::socket sock;
  int fd = -1;
  int closes = 0;
  bool closedOnOwner = false;
};

struct Case {
  const char* name;
  bool callerOnOwnerStrand;  // the caller's strand owns the evicted socket
  bool touchFirst;           // the first entry is used again after the second was added
};

TEST(UdpSocketTable, RemoveOldestClosesTheSocketBeforeItCompletes) {
  const Case cases[] = {
      {"caller on another strand", false, false},
      {"caller on the owner's strand", true, false},
      {"caller on another strand, first entry used again", false, true},
      {"caller on the owner's strand, first entry used again", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Strand owner = asio::make_strand(io);
    Strand other = asio::make_strand(io);
    std::vector<std::string> left;
    UdpSocketTable table(16, [&](const std::string& key) { left.push_back(key); });

    Entry first(owner, "first"), second(owner, "second");
    table.Add(first.key, owner, first.closer());
    table.Add(second.key, owner, second.closer());
    if (c.touchFirst) table.Touch(first.key);
    Entry& oldest = c.touchFirst ? second : first;
    Entry& kept = c.touchFirst ? first : second;

    struct Seen {
      bool done = false;
      bool removed = false;
      bool oldestOpen = true;
      bool keptOpen = false;
      std::vector<std::string> left;
    };
    Seen seen;
    auto caller = [&]() -> awaitable<void> {
      seen.removed = co_await table.RemoveOldest();
      // nothing else has run in between: this is the state RemoveOldest left
      seen.oldestOpen = fdOpen(oldest.fd);
      seen.keptOpen = fdOpen(kept.fd);
      seen.left = left;
      seen.done = true;
    };
    asio::co_spawn(c.callerOnOwnerStrand ? owner : other, caller, asio::detached);
    io.run_for(10s);

    ASSERT_TRUE(seen.done) << "RemoveOldest did not complete";
    EXPECT_TRUE(seen.removed);
    EXPECT_FALSE(seen.oldestOpen) << "descriptor " << oldest.fd << " still open after RemoveOldest";
    EXPECT_EQ(oldest.closes, 1);
    EXPECT_TRUE(oldest.closedOnOwner);
    EXPECT_EQ(seen.left, std::vector<std::string>{oldest.key});
    EXPECT_TRUE(seen.keptOpen);
    EXPECT_EQ(kept.closes, 0);
  }
}

TEST(UdpSocketTable, RemoveOldestOnAnEmptyTable) {
  asio::io_context io;
  Strand owner = asio::make_strand(io);
  int leaves = 0;
  UdpSocketTable table(16, [&](const std::string&) { ++leaves; });
  Entry only(owner, "only");
  table.Add(only.key, owner, only.closer());
  ASSERT_TRUE(table.Remove(only.key));

  std::optional<bool> removed;
  asio::co_spawn(
      owner, [&]() -> awaitable<void> { removed = co_await table.RemoveOldest(); }, asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
  // the removal above closed the socket once, on its owner, and nothing more
  EXPECT_EQ(only.closes, 1);
  EXPECT_TRUE(only.closedOnOwner);
  EXPECT_FALSE(fdOpen(only.fd));
  EXPECT_EQ(leaves, 1);
}

}  // namespace
}  // namespace orv
