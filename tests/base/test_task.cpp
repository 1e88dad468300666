// The background task: a cancel before the body began, a cancel while it waits, a wait that
// reaches its deadline, an end before the deadline, and a waiter that is itself cancelled.
#include "base/task.hpp"

#include "loop_helpers.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvalin::Task;
using orvalin::testing::await;
using orvalin::testing::run_until;

namespace {

// A body that waits on `gate` until the gate expires or the wait is cancelled (it then throws);
// it counts how far it got.
struct Body {
  asio::steady_timer& gate;
  int& began;
  int& finished;
  asio::awaitable<void> operator()() const {
    ++began;
    co_await gate.async_wait(asio::use_awaitable);
    ++finished;
  }
};

class TaskTest : public ::testing::Test {
 protected:
  asio::io_context ioc_;
  asio::steady_timer gate_{ioc_, asio::steady_timer::time_point::max()};
  Task task_{ioc_.get_executor()};
  int began_ = 0;
  int finished_ = 0;
  int ends_ = 0;
  std::exception_ptr end_error_;

  void start() {
    ASSERT_TRUE(task_.start(Body{gate_, began_, finished_}, [this](std::exception_ptr e) {
      ++ends_;
      end_error_ = e;
    }));
  }
};

TEST_F(TaskTest, CancelledBeforeItBeganNeverRunsItsBody) {
  start();
  EXPECT_TRUE(task_.running());
  task_.cancel();  // the loop has not turned yet: the body is still to begin
  await(ioc_, task_.wait());
  EXPECT_EQ(began_, 0);
  EXPECT_FALSE(task_.running());
  EXPECT_TRUE(task_.cancelled());
  EXPECT_EQ(ends_, 1);
  EXPECT_FALSE(end_error_);
}

TEST_F(TaskTest, CancelWhileRunningEndsWhatTheBodyAwaits) {
  start();
  ASSERT_TRUE(run_until(ioc_, [&] { return began_ == 1; }));
  EXPECT_FALSE(task_.start(Body{gate_, began_, finished_})) << "a second body beside the running one";
  task_.cancel();
  await(ioc_, task_.wait());
  EXPECT_EQ(finished_, 0);
  EXPECT_EQ(ends_, 1);
  EXPECT_TRUE(end_error_) << "the cancelled wait's error reaches on_end";

  // Ended, it starts again as a new run, no longer marked cancelled.
  start();
  EXPECT_FALSE(task_.cancelled());
  ASSERT_TRUE(run_until(ioc_, [&] { return began_ == 2; }));
  task_.cancel();
  await(ioc_, task_.wait());
  EXPECT_EQ(ends_, 2);
}

TEST_F(TaskTest, MarkOnlyLeavesTheBodyRunningUntilItsOwnerInterruptsIt) {
  start();
  ASSERT_TRUE(run_until(ioc_, [&] { return began_ == 1; }));
  task_.cancel(asio::cancellation_type::none);
  EXPECT_TRUE(task_.cancelled());
  EXPECT_FALSE(await(ioc_, task_.wait_for(30ms))) << "marking alone must not interrupt the body";
  EXPECT_TRUE(task_.running());
  gate_.cancel();
  EXPECT_TRUE(await(ioc_, task_.wait_for(1h)));
}

TEST_F(TaskTest, WaitForGivesUpAtItsDeadlineOrReturnsAtTheEnd) {
  gate_.expires_after(300ms);  // the body ends by itself then
  start();
  EXPECT_FALSE(await(ioc_, task_.wait_for(30ms)));
  EXPECT_TRUE(task_.running());
  EXPECT_EQ(ends_, 0);

  // The end comes long before this deadline: the wait returns with it (the loop is given far
  // less than the deadline to get there).
  EXPECT_TRUE(await(ioc_, task_.wait_for(1h), 10s));
  EXPECT_FALSE(task_.running());
  EXPECT_EQ(finished_, 1);
  EXPECT_EQ(ends_, 1);
  EXPECT_FALSE(end_error_);
  EXPECT_FALSE(task_.cancelled());
}

TEST_F(TaskTest, WaitReturnsAtOnceWhenNothingRuns) {
  await(ioc_, task_.wait(), 5s);
  EXPECT_TRUE(await(ioc_, task_.wait_for(0ms)));
  task_.cancel();
  EXPECT_FALSE(task_.cancelled()) << "cancel of a task never started";
}

TEST_F(TaskTest, AWaiterCancelledItselfStillWaitsForTheEnd) {
  start();
  ASSERT_TRUE(run_until(ioc_, [&] { return began_ == 1; }));
  asio::cancellation_signal waiter_cancel;
  std::optional<std::exception_ptr> waited;
  asio::co_spawn(ioc_, task_.wait(),
                 asio::bind_cancellation_slot(waiter_cancel.slot(), [&](std::exception_ptr e) { waited = e; }));
  orvalin::testing::run_for(ioc_, 20ms);
  waiter_cancel.emit(asio::cancellation_type::all);
  orvalin::testing::run_for(ioc_, 20ms);
  EXPECT_FALSE(waited) << "the waiter left before the body ended";
  task_.cancel();
  ASSERT_TRUE(run_until(ioc_, [&] { return waited.has_value(); }));
  EXPECT_FALSE(*waited);
}

}  // namespace
