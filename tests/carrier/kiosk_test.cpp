// Kiosk password questions and answers, on a fake clock.
#include "carrier/kiosk.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/use_future.hpp>

#include "extender_protocol/extender_protocol.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "secsh/marshal.hpp"

namespace orv::carrier {
namespace {

namespace proto = extender_protocol;

class Kiosk : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockForTesting(&clock_); }
  void TearDown() override { platform::SetClockForTesting(nullptr); }

  // Starts a question for `session`; the sender records what it sent.
  std::future<Result<std::string>> Ask(const std::string& session, Error sendError = Error()) {
    return asio::co_spawn(platform::IoExecutor(),
                          ResolveKioskPassword(cache_, session,
                                               [this, sendError](std::string record) -> awaitable<Error> {
                                                 std::lock_guard lk(m_);
                                                 sent_.push_back(std::move(record));
                                                 co_return sendError;
                                               }),
                          asio::use_future);
  }
  void Answer(const std::string& session, const std::string& password) {
    proto::CarrierKioskPasswordResponse r;
    r.SessionID = session;
    r.Password = password;
    ProcessKioskPasswordResponse(cache_, r);
  }
  static bool Ready(std::future<Result<std::string>>& f) {
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  platform::FakeClock clock_;
  CredRequestsCache cache_;
  std::mutex m_;
  std::vector<std::string> sent_;
};

TEST_F(Kiosk, AnswerWithinTheWaitIsReturnedAndTheEntryGoes) {
  auto f = Ask("cs1");
  // Once a sleeper is registered, the question has reached its timed wait. Answering or advancing
  // earlier would race with the coroutine still starting up.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  {
    std::lock_guard lk(m_);
    ASSERT_EQ(sent_.size(), 1u);
    proto::CarrierKioskPasswordRequest req;
    ASSERT_FALSE(secsh::Unmarshal(sent_[0], req));
    EXPECT_EQ(req.Version, 102u);
    EXPECT_EQ(req.SessionID, "cs1");
  }
  clock_.Advance(std::chrono::seconds(10));
  Answer("other", "no");  // unknown session: nothing changes
  EXPECT_EQ(cache_.Size(), 1u);
  Answer("cs1", "secret");
  Answer("cs1", "second");  // dropped, never blocks
  ASSERT_TRUE(Ready(f));
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "secret");
  EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(Kiosk, EmptyPasswordIsAValidAnswer) {
  auto f = Ask("cs1");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // An empty string has to arrive as a successful result, distinct from the error that a missing
  // answer gives.
  Answer("cs1", "");
  ASSERT_TRUE(Ready(f));
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST_F(Kiosk, NoAnswerFailsAfterThirtySecondsAndLateAnswersAreDropped) {
  auto f = Ask("cs1");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(29));
  // The short real wait gives a wrongly early timeout the chance to show at 29 s; the next second
  // completes the 30.
  EXPECT_NE(f.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Ready(f));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unable to resolve kiosk credentials");
  EXPECT_EQ(cache_.Size(), 0u);
  Answer("cs1", "late");  // 31 s after the question
  EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(Kiosk, ControlConnectionDownFailsAtOnce) {
  auto f = Ask("cs1", Error::New("use of closed network connection"));
  ASSERT_TRUE(Ready(f));  // no time passes on the fake clock
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to send kiosk password message: use of closed network connection");
  EXPECT_EQ(cache_.Size(), 0u);
  // A failed send must leave no timed wait behind, just as it leaves no cache entry.
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

TEST_F(Kiosk, AWaiterThatGivesUpLeavesALaterQuestionsEntry) {
  auto first = Ask("cs1");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The first question starts at 0 s and is due at 30 s; the second starts at 20 s and is due at
  // 50 s. Advancing to 30 s therefore ends just the first.
  clock_.Advance(std::chrono::seconds(20));
  auto second = Ask("cs1");  // replaces the first entry
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(std::chrono::seconds(10));  // the first gives up
  ASSERT_TRUE(Ready(first));
  EXPECT_FALSE(first.get());
  // A waiter may remove just the entry it put in. Were it to erase by session ID alone, the second
  // question would lose its entry here and the answer below would be dropped.
  EXPECT_EQ(cache_.Size(), 1u);  // the second's entry is still there
  Answer("cs1", "pw2");
  ASSERT_TRUE(Ready(second));
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "pw2");
  EXPECT_EQ(cache_.Size(), 0u);
}

}  // namespace
}  // namespace orv::carrier
