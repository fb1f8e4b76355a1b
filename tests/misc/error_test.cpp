// Error values: identity of sentinels through chains of causes, close codes,
// and results.
#include <gtest/gtest.h>

#include <string>

#include "misc/error.hpp"

namespace orv {
namespace {

TEST(Error, EmptyMeansNoError) {
  const Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(none.Cause());
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(none.Is(ErrEOF()));
  EXPECT_EQ(none.CloseCode(), -1);

  const Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_FALSE(e.Is(Error()));  // an error is not "no error"
}

TEST(Error, IsFollowsTheWholeChain) {
  const Error sentinel = Error::New("mismatching appID");
  Error chain = sentinel;
  for (int i = 0; i < 5; ++i) chain = Error::Wrap("level " + std::to_string(i) + ": " + chain.Text(), chain);
  EXPECT_TRUE(chain.Is(sentinel));
  EXPECT_FALSE(sentinel.Is(chain));  // a cause does not know what wraps it
  EXPECT_FALSE(chain.Is(Error::New("mismatching appID")));

  // copies share the identity
  const Error copy = sentinel;
  EXPECT_TRUE(chain.Is(copy));
  EXPECT_EQ(copy, sentinel);
  EXPECT_FALSE(Error::New("x") == Error::New("x"));

  // the process-wide sentinels are the same object on every call
  EXPECT_EQ(ErrEOF(), ErrEOF());
  EXPECT_EQ(ErrEOF().Text(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF().Text(), "unexpected EOF");
  EXPECT_FALSE(ErrEOF() == ErrUnexpectedEOF());
}

TEST(Error, CloseCodesAnywhereInTheChain) {
  struct Case {
    int code;
    std::string reason;
    const char* text;
  };
  const Case cases[] = {
      {1000, "", "websocket: close 1000 (normal closure)"},
      {1001, "bye", "websocket: close 1001 (going away): bye"},
      {1006, "", "websocket: close 1006 (abnormal closure)"},
      {4000, "custom", "websocket: close 4000: custom"},
  };
  for (const auto& c : cases) {
    const Error e = Error::Close(c.code, c.reason);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.CloseCode(), c.code);
    const Error wrapped = Error::Wrap("read: " + e.Text(), e);
    EXPECT_EQ(wrapped.CloseCode(), c.code);
    EXPECT_TRUE(wrapped.Is(e));
  }
  EXPECT_EQ(Error::New("plain").CloseCode(), -1);
}

TEST(Result, ValueOrError) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  EXPECT_FALSE(ok.error());

  Result<std::string> bad = Error::New("failed");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed");
}

}  // namespace
}  // namespace orv
