// The queue between the engine's threads and the page, without a window:
// scripts are captured and decoded back into the events they deliver.
#include "shell/event_queue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace trovella::shell {
namespace {

using nlohmann::json;

constexpr char kSecret[] = "s3cret";

class EventQueueTest : public ::testing::Test {
 protected:
  // The events of one delivered script, as [name, payload] pairs.
  static json decode(const std::string& script) {
    const std::string head =
        "window.__trovella_deliver&&window.__trovella_deliver('" + std::string(kSecret) + "',";
    EXPECT_TRUE(script.starts_with(head)) << script;
    EXPECT_TRUE(script.ends_with(");")) << script;
    return json::parse(script.substr(head.size(), script.size() - head.size() - 2));
  }

  // Every payload's "n" across all delivered scripts, in delivery order.
  std::vector<int> delivered_numbers() const {
    std::vector<int> out;
    for (const std::string& script : scripts) {
      for (const json& pair : decode(script)) out.push_back(pair[1]["n"].get<int>());
    }
    return out;
  }

  static std::string payload(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

  std::vector<std::string> scripts;
  int schedules = 0;
  EventQueue queue{kSecret, [this](const std::string& script) { scripts.push_back(script); },
                   [this] { ++schedules; }};
};

TEST_F(EventQueueTest, NothingReachesThePageBeforeItIsReady) {
  ASSERT_TRUE(queue.push("progress", payload(1)));
  EXPECT_EQ(schedules, 0);
  EXPECT_FALSE(queue.deliver_batch());
  queue.flush();
  EXPECT_TRUE(scripts.empty());

  queue.set_ready(true);
  EXPECT_EQ(schedules, 1);
  EXPECT_FALSE(queue.deliver_batch());
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(decode(scripts[0]), json::parse(R"([["progress",{"n":1}]])"));

  // A new load: events wait for its commit instead of running in the
  // outgoing document.
  queue.set_ready(false);
  ASSERT_TRUE(queue.push("progress", payload(2)));
  EXPECT_FALSE(queue.deliver_batch());
  EXPECT_EQ(scripts.size(), 1u);
  queue.set_ready(true);
  EXPECT_FALSE(queue.deliver_batch());
  EXPECT_EQ(delivered_numbers(), (std::vector<int>{1, 2}));
}

TEST_F(EventQueueTest, BatchesAreCappedInOrderAndNoneIsDropped) {
  queue.set_ready(true);
  const int total = static_cast<int>(2 * EventQueue::kMaxBatch) + 5;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(queue.push("size", payload(i)));
  // One wait for the whole flood, not one per event.
  EXPECT_EQ(schedules, 1);

  EXPECT_TRUE(queue.deliver_batch());
  EXPECT_TRUE(queue.deliver_batch());
  EXPECT_FALSE(queue.deliver_batch());
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(decode(scripts[0]).size(), EventQueue::kMaxBatch);
  EXPECT_EQ(decode(scripts[2]).size(), 5u);
  std::vector<int> expected(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(delivered_numbers(), expected);

  // Once drained, the next event waits again.
  ASSERT_TRUE(queue.push("size", payload(total)));
  EXPECT_EQ(schedules, 2);
}

TEST_F(EventQueueTest, NamesAreJsonStrings) {
  queue.set_ready(true);
  ASSERT_TRUE(queue.push("say \"hi\"\\", "null"));
  queue.flush();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(decode(scripts[0])[0][0], "say \"hi\"\\");
}

TEST_F(EventQueueTest, AnAnswerFollowsEveryEventQueuedBeforeIt) {
  std::vector<std::string> log;  // scripts and answers, as the page sees them
  EventQueue ordered(
      kSecret, [&log](const std::string& script) { log.push_back(script); }, [] {});
  ordered.set_ready(true);
  const int total = static_cast<int>(EventQueue::kMaxBatch) + 1;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(ordered.push("size", payload(i)));

  Answer answer = ordered.answer_after_events(Answer([&log](Reply reply) {
    log.push_back((reply.kind == Reply::Kind::kValue ? "resolved " : "rejected ") + reply.text);
  }));
  answer.resolve("{}");

  // Flushed in capped batches, then the answer.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(decode(log[0]).size(), EventQueue::kMaxBatch);
  EXPECT_EQ(decode(log[1]).size(), 1u);
  EXPECT_EQ(log[2], "resolved {}");
  // Nothing is left for the timer.
  EXPECT_FALSE(ordered.deliver_batch());
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(EventQueueTest, EventsFromManyThreadsKeepEachThreadsOrder) {
  queue.set_ready(true);
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) queue.push("size", payload(t * kEach + i));
    });
  }
  // The UI thread delivers while they push.
  for (int turns = 0; turns < 50; ++turns) (void)queue.deliver_batch();
  for (std::thread& thread : threads) thread.join();
  queue.flush();

  const std::vector<int> got = delivered_numbers();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> last(kThreads, -1);
  for (int n : got) {
    const int t = n / kEach;
    EXPECT_GT(n, last[static_cast<std::size_t>(t)]);
    last[static_cast<std::size_t>(t)] = n;
  }
}

TEST_F(EventQueueTest, ClosedQueueTakesAndDeliversNothing) {
  queue.set_ready(true);
  ASSERT_TRUE(queue.push("size", payload(1)));
  queue.close();
  EXPECT_FALSE(queue.push("size", payload(2)));
  queue.flush();
  EXPECT_FALSE(queue.deliver_batch());
  EXPECT_TRUE(scripts.empty());
}

}  // namespace
}  // namespace trovella::shell
