/*
 * Starts the app and asks for a phrase twice, counting 24 words in the first answer and requiring
 * a different second one, so a fixed phrase would fail.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app_fixture.hpp"
#include "sync/keys.hpp"

TEST(PhraseCommand, AnswersAFreshValidPhraseEachCall) {
  app_testing::AppFixture app;
  ASSERT_TRUE(app.start().ok());
  command::Answer first = app.call("sync_generate_phrase");
  command::Answer second = app.call("sync_generate_phrase");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->is_string());
  std::istringstream words(first->get<std::string>());
  int count = 0;
  for (std::string w; words >> w;) ++count;
  EXPECT_EQ(count, 24);
  EXPECT_NE(*first, *second);
}
