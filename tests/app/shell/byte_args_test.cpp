// Byte arguments handed over beside the JSON text, as the bridge passes the
// page's typed arrays.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "app_fixture.hpp"

namespace {

command::Answer invoke(app_testing::AppFixture& app, const std::string& cmd, const std::string& json,
                   std::vector<std::pair<std::string, command::Bytes>> bytes) {
  command::Payload payload = command::Payload::json(json);
  payload.byte_args = std::move(bytes);
  std::promise<command::Answer> answer;
  app.dispatcher->invoke(cmd, std::move(payload), [&](command::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

TEST(ByteArgs, BytesBesideTheTextReachTheCommand) {
  app_testing::AppFixture app;
  ASSERT_TRUE(app.start().ok());
  const command::Bytes png = {0x89, 'P', 'N', 'G', 0, 255, 7};
  // The text's own array for the key is replaced by the bytes handed over.
  command::Answer a = invoke(app, "save_image_bytes", R"({"bytes":[1,2],"ext":"png"})", {{"bytes", png}});
  ASSERT_TRUE(a.ok()) << a.error();
  std::ifstream f(a->get<std::string>(), std::ios::binary);
  const command::Bytes written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, png);
  // Without bytes the number-array form still works.
  command::Answer b = invoke(app, "save_image_bytes", R"({"bytes":[1,2],"ext":"png"})", {});
  ASSERT_TRUE(b.ok()) << b.error();
}

TEST(ByteArgs, BytesForAKeyThatIsNoByteArgumentAreRefused) {
  app_testing::AppFixture app;
  ASSERT_TRUE(app.start().ok());
  command::Answer a = invoke(app, "get_setting", R"({})", {{"key", {'k'}}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "invalid args `key` for command `get_setting`: invalid type: byte array, expected another type");
}

}  // namespace
