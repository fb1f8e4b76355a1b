// The one translation unit that compiles Beast and Boost.URL's header parts.
//
// WebSocket masking is compiled here too, but from our own definition: the
// library's masks a byte at a time, which cost a fifth of the agent's CPU on
// uploads. This one masks eight bytes at a time (and the compiler widens it
// further); the result is the same bytes.
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#include <boost/beast/src.hpp>
#include <boost/beast/websocket/detail/mask.hpp>

#include <cstring>

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
  prepared[0] = (key >> 0) & 0xff;
  prepared[1] = (key >> 8) & 0xff;
  prepared[2] = (key >> 16) & 0xff;
  prepared[3] = (key >> 24) & 0xff;
}

void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  size_t n = b.size();
  auto* p = static_cast<unsigned char*>(b.data());
  const prepared_key k = key;
  unsigned char k8[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
  std::uint64_t m;
  std::memcpy(&m, k8, 8);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= m;
    std::memcpy(p, &w, 8);
    p += 8;
    n -= 8;
  }
  for (size_t i = 0; i < n; ++i) p[i] ^= k8[i];
  // the key continues where this piece ended (8 is a multiple of 4)
  const size_t r = n % 4;
  if (r != 0) {
    for (size_t i = 0; i < 4; ++i) key[i] = k[(i + r) % 4];
  }
}

}  // namespace boost::beast::websocket::detail
