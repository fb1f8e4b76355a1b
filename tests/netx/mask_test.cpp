// WebSocket masking (our replacement of the library's byte-wise loop): the
// same bytes as the definition, for every length and alignment, and the key
// carried correctly from one piece of a frame to the next.
#include <gtest/gtest.h>

#include <boost/beast/websocket/detail/mask.hpp>

#include <string>
#include <vector>

namespace {

namespace wsd = boost::beast::websocket::detail;

// The definition: byte i of the payload is XORed with byte (i mod 4) of the key.
std::string reference(std::string data, const unsigned char key[4], size_t start) {
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ key[(start + i) % 4]);
  return data;
}

TEST(Masking, MatchesTheDefinitionForEveryLengthAlignmentAndSplit) {
  const unsigned char key[4] = {0x12, 0xa5, 0xff, 0x00};
  const uint32_t packed = key[0] | key[1] << 8 | key[2] << 16 | static_cast<uint32_t>(key[3]) << 24;
  std::string payload(300, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 37 + 11);

  for (size_t align = 0; align < 8; ++align) {
    for (size_t len : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255}) {
      // one piece, then the same bytes cut into two pieces at every point
      for (size_t cut = 0; cut <= std::min<size_t>(len, 20); ++cut) {
        std::vector<char> storage(align + len);
        std::copy(payload.begin(), payload.begin() + len, storage.begin() + align);
        char* p = storage.data() + align;
        wsd::prepared_key k;
        wsd::prepare_key(k, packed);
        wsd::mask_inplace(boost::asio::mutable_buffer(p, cut), k);
        wsd::mask_inplace(boost::asio::mutable_buffer(p + cut, len - cut), k);
        ASSERT_EQ(std::string(p, len), reference(payload.substr(0, len), key, 0))
            << "align " << align << " len " << len << " cut " << cut;
      }
    }
  }
}

}  // namespace
