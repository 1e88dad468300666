// The one-timer deadline watch: a deadline moved later is not taken for the earlier one, an
// earlier deadline than the timer's is still kept, and entries that go away are left alone.
#include "net/deadline_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace {
using namespace std::chrono_literals;
using orvalin::net::DeadlineWatch;
using Clock = std::chrono::steady_clock;

// Runs `f` on the loop after `d`.
template <class F>
void after(boost::asio::io_context& ioc, Clock::duration d, F f) {
  auto t = std::make_shared<boost::asio::steady_timer>(ioc, d);
  t->async_wait([t, f](const boost::system::error_code&) { f(); });
}

TEST(DeadlineWatch, ADeadlineMovedLaterOutlivesTheEarlierOne) {
  boost::asio::io_context ioc;
  DeadlineWatch watch(ioc.get_executor());
  int closed = 0;
  DeadlineWatch::Entry e(watch, [&] { ++closed; });
  e.expires_after(50ms);
  e.expires_after(30s);  // a busy connection: each request moves its deadline on
  bool checked = false;
  after(ioc, 400ms, [&] {
    EXPECT_EQ(closed, 0) << "closed at the deadline it no longer has";
    EXPECT_FALSE(e.expired());
    checked = true;
    e.expires_after(0ms);
  });
  ioc.run_for(20s);
  EXPECT_TRUE(checked);
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(e.expired());
  e.expires_after(30s);
  EXPECT_FALSE(e.expired()) << "a new deadline clears the old time-out";
}

TEST(DeadlineWatch, AnEarlierDeadlineThanTheTimersIsKeptAndOthersAreLeft) {
  boost::asio::io_context ioc;
  DeadlineWatch watch(ioc.get_executor());
  std::optional<Clock::duration> late_closed_after;
  int early_closed = 0, never_closed = 0, gone_closed = 0;
  const auto began = Clock::now();
  DeadlineWatch::Entry late(watch, [&] { late_closed_after = Clock::now() - began; });
  DeadlineWatch::Entry never(watch, [&] { ++never_closed; });
  auto gone = std::make_unique<DeadlineWatch::Entry>(watch, [&] { ++gone_closed; });
  never.expires_after(1h);
  never.expires_never();
  late.expires_after(600ms);  // the timer is armed for this one first
  gone->expires_after(100ms);
  DeadlineWatch::Entry early(watch, [&] { ++early_closed; });
  early.expires_after(200ms);
  gone.reset();  // a connection that ended before its deadline
  bool early_seen = false;
  after(ioc, 500ms, [&] {
    // Under load the loop may be late; all that matters is that the earlier one went first.
    if (!late_closed_after) {
      EXPECT_EQ(early_closed, 1) << "the earlier deadline waited for the later one";
    }
    early_seen = true;
  });
  ioc.run_for(20s);  // returns once nothing has a deadline left
  EXPECT_TRUE(early_seen);
  EXPECT_EQ(early_closed, 1);
  ASSERT_TRUE(late_closed_after);
  EXPECT_GE(*late_closed_after, 600ms);
  EXPECT_EQ(never_closed, 0);
  EXPECT_EQ(gone_closed, 0);
}

}  // namespace

// A server stopping closes its connections and then waits for its loop to run out of work; a wait
// left armed for a connection that is gone would hold it up to the longest time-out.
TEST(DeadlineWatch, TheLastEntryGoneLeavesNothingForTheLoopToWaitFor) {
  boost::asio::io_context ioc;
  DeadlineWatch watch(ioc.get_executor());
  auto first = std::make_unique<DeadlineWatch::Entry>(watch, [] {});
  auto second = std::make_unique<DeadlineWatch::Entry>(watch, [] {});
  first->expires_after(30s);
  second->expires_after(20s);
  after(ioc, 50ms, [&] { first.reset(); });
  after(ioc, 100ms, [&] { second.reset(); });
  ioc.run_for(10s);
  EXPECT_TRUE(ioc.stopped()) << "the loop still had a wait after the last connection went";
}
