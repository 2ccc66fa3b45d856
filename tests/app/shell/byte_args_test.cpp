// Byte arguments handed over beside the JSON text, as the bridge passes the
// page's typed arrays.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "app_fixture.hpp"

namespace {

app::Answer invoke(app_testing::AppFixture& app, const std::string& cmd, const std::string& json,
                   std::vector<std::pair<std::string, app::Bytes>> bytes) {
  app::Payload payload = app::Payload::json(json);
  payload.byte_args = std::move(bytes);
  std::promise<app::Answer> answer;
  app.dispatcher->invoke(cmd, std::move(payload), [&](app::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

TEST(ByteArgs, BytesBesideTheTextReachTheCommand) {
  app_testing::AppFixture app;
  ASSERT_TRUE(app.start().ok());
  const app::Bytes png = {0x89, 'P', 'N', 'G', 0, 255, 7};
  // The text's own array for the key is replaced by the bytes handed over.
  app::Answer a = invoke(app, "save_image_bytes", R"({"bytes":[1,2],"ext":"png"})", {{"bytes", png}});
  ASSERT_TRUE(a.ok()) << a.error();
  std::ifstream f(a->get<std::string>(), std::ios::binary);
  const app::Bytes written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, png);
  // Without bytes the number-array form still works.
  app::Answer b = invoke(app, "save_image_bytes", R"({"bytes":[1,2],"ext":"png"})", {});
  ASSERT_TRUE(b.ok()) << b.error();
}

TEST(ByteArgs, BytesForAKeyThatIsNoByteArgumentAreRefused) {
  app_testing::AppFixture app;
  ASSERT_TRUE(app.start().ok());
  app::Answer a = invoke(app, "get_setting", R"({})", {{"key", {'k'}}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "invalid args `key` for command `get_setting`: invalid type: byte array, expected another type");
}

}  // namespace
