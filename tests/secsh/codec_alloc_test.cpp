// Allocation behaviour of the codec on the paths the relays use: encoding
// allocates the output once, decoding allocates only for the contents it
// stores (one allocation for a large byte field, none for short texts).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "secsh/marshal.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace orv::secsh {
namespace {

struct Datagram {
  uint32_t Version = 5;
  std::string Addr;
  Bytes Payload;
  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.Addr);
    v(s.Payload);
  }
};

struct Dial {
  uint32_t Version = 1;
  std::string ID, Network, Address;
  bool Flag = false;
  Word W;
  static void Fields(auto& s, auto& v) {
    v(s.Version);
    v(s.ID);
    v(s.Network);
    v(s.Address);
    v(s.Flag);
    v(s.W);
  }
};

class Counter {
 public:
  Counter() {
    g_allocations = 0;
    g_counting = true;
  }
  long Stop() {
    g_counting = false;
    return g_allocations.load();
  }
};

TEST(SecshAllocations, LargeByteFieldIsOneAllocationEachWay) {
  Datagram d;
  d.Addr = "10.1.2.3:5353";  // fits the string's inline buffer
  d.Payload.assign(64 * 1024, 0x5A);

  Counter enc;
  Result<Bytes> wire = Marshal(d);
  EXPECT_EQ(enc.Stop(), 1);  // the output, sized before writing
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire->capacity(), wire->size());
  EXPECT_EQ(wire->size(), 4u + 4 + d.Addr.size() + 4 + d.Payload.size());

  Datagram back;
  Counter dec;
  ASSERT_FALSE(Unmarshal(*wire, back));
  EXPECT_EQ(dec.Stop(), 1);  // the payload, copied in one piece
  EXPECT_EQ(back.Payload, d.Payload);
  EXPECT_EQ(back.Addr, d.Addr);
}

TEST(SecshAllocations, ShortRecordDecodesWithoutAllocating) {
  Dial d{1, "c1", "tcp", "host:22", true, Word(7)};
  Result<Bytes> wire = Marshal(d);
  ASSERT_TRUE(wire.ok());
  Dial back;
  Counter dec;
  ASSERT_FALSE(Unmarshal(*wire, back));
  EXPECT_EQ(dec.Stop(), 0);
  EXPECT_EQ(back.Address, "host:22");

  // Appending to a buffer with room allocates nothing either.
  Bytes out;
  out.reserve(256);
  Counter enc;
  ASSERT_FALSE(MarshalAppend(out, d));
  EXPECT_EQ(enc.Stop(), 0);
  EXPECT_EQ(out, *wire);
}

}  // namespace
}  // namespace orv::secsh
