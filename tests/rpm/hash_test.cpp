// SHA256HexForFile against known digests and the system's sha256sum.
#include "crypt/hash.hpp"

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "stderr_capture.hpp"
#include "testsupport.hpp"

namespace orv::crypt {
namespace {

TEST(SHA256HexForFile, KnownDigests) {
  testsupport::TempDir dir;
  struct Case {
    std::string content, hex;
  };
  // The 56-byte input is a padding edge: with the 0x80 byte and the 8-byte length it needs 65
  // bytes, one more than a SHA-256 block, so a second block is hashed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    // The same name is reused each round, so the digest also depends on the earlier content being
    // replaced.
    testsupport::WriteFile(dir.file("f"), c.content);
    auto h = SHA256HexForFile(dir.file("f"));
    ASSERT_TRUE(h.ok()) << h.error().Text();
    EXPECT_EQ(*h, c.hex) << c.content;
  }
}

TEST(SHA256HexForFile, LargeFileMatchesSha256sum) {
  testsupport::TempDir dir;
  // Several read blocks and a partial last one, with varying bytes.
  std::string data;
  data.reserve(3 * 65536 + 123);
  // The cast keeps the low byte: i = 1 gives 7919 >> 3 = 989, stored as 0xDD, and i = 2 gives
  // 1979, stored as 0xBB.
  for (size_t i = 0; i < 3 * 65536 + 123; ++i) data.push_back(static_cast<char>((i * 7919) >> 3));
  testsupport::WriteFile(dir.file("big"), data);
  const std::string out = testsupport::MustRun({"sha256sum", dir.file("big")}).stdout_text;
  auto h = SHA256HexForFile(dir.file("big"));
  ASSERT_TRUE(h.ok());
  // sha256sum prints the digest before the file name; 32 bytes in hex are the first 64 characters.
  EXPECT_EQ(*h, out.substr(0, 64));
  EXPECT_EQ(h->size(), 64u);
}

TEST(SHA256HexForFile, ErrorsAreLoggedAndReturned) {
  testsupport::TempDir dir;
  {
    testing::StderrCapture cap;
    auto h = SHA256HexForFile(dir.file("missing"));
    // The capture ends before its text is read, and each block has its own, so the second cannot
    // match the first one's log.
    cap.Stop();
    const std::string log = cap.Text();
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Text(), "open " + dir.file("missing") + ": no such file or directory");
    EXPECT_NE(log.find("[ERROR] "), std::string::npos) << log;
    // The log line carries the returned error text behind a prefix naming the failed step.
    EXPECT_NE(log.find("ERROR: Failed to open file: open " + dir.file("missing") + ": no such file or directory"),
              std::string::npos)
        << log;
  }
  {
    testing::StderrCapture cap;
    auto h = SHA256HexForFile(dir.path());  // a directory opens but cannot be read
    cap.Stop();
    const std::string log = cap.Text();
    ASSERT_FALSE(h.ok());
    // Opening succeeded, so the error starts with "read" rather than "open", which shows that the
    // failure came from the later step.
    EXPECT_EQ(h.error().Text(), "read " + dir.path() + ": is a directory");
    EXPECT_NE(log.find("ERROR: Failed to hash file: read " + dir.path() + ": is a directory"), std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace orv::crypt
