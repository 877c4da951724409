// The answer to one message: at most one reply reaches the sink, however it
// is moved, answered again or dropped.
#include "shell/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace trovella::shell {
namespace {

struct Heard {
  std::vector<Reply> replies;
  Answer answer() {
    return Answer([this](Reply reply) { replies.push_back(std::move(reply)); });
  }
};

TEST(Answer, OnlyTheFirstReplyReachesThePage) {
  Heard heard;
  Answer answer = heard.answer();
  EXPECT_TRUE(answer);
  answer.resolve("{}");
  EXPECT_FALSE(answer);
  answer.reject("late");
  answer.send(Reply::null());
  EXPECT_EQ(heard.replies, (std::vector<Reply>{Reply::value("{}")}));

  // A reply given from inside the sink is a second one too.
  Heard nested;
  Answer again;
  again = Answer([&](Reply reply) {
    nested.replies.push_back(reply);
    if (nested.replies.size() == 1) again.reject("from inside");
  });
  again.reject("first");
  EXPECT_EQ(nested.replies, (std::vector<Reply>{Reply::error("first")}));
}

TEST(Answer, AMovedFromAnswerIsSilentAndTheMovedToOneAnswers) {
  Heard heard;
  Answer first = heard.answer();
  Answer second = std::move(first);
  first.reject("from the moved-from one");
  EXPECT_FALSE(first);
  EXPECT_TRUE(heard.replies.empty());
  second.resolve("null");
  EXPECT_EQ(heard.replies, (std::vector<Reply>{Reply::value("null")}));
}

TEST(Answer, DroppedOrOverwrittenUnansweredItAnswersNothing) {
  Heard heard;
  { Answer dropped = heard.answer(); }
  Answer overwritten = heard.answer();
  overwritten = Answer();
  overwritten.resolve("{}");
  EXPECT_TRUE(heard.replies.empty());
}

}  // namespace
}  // namespace trovella::shell
