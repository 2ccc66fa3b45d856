// The failures the page tells apart carry their code beside the text they
// always had, through the real table: the page reads the code, the user the
// text. One row per failure, over a fresh journal and a scratch folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/bridge.hpp"
#include "app_fixture.hpp"
#include "base/failure_code.hpp"

namespace {

using app_testing::AppFixture;
using base::json;

class FailureCodes : public ::testing::Test, public AppFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start().ok()); }
};

TEST_F(FailureCodes, EachFailureCarriesItsCodeBesideItsText) {
  const std::filesystem::path full = dir.path() / "full", file = dir.path() / "a-file";
  std::filesystem::create_directories(full);
  std::ofstream(full / "kept.md") << "x";
  std::ofstream(file) << "x";
  ok("create_lineage", json{{"name", "Work"}}.dump());
  const std::string kSecret = "00112233-44556677-8899aabb-ccddeeff";
  const std::string kToken = "11111111-1111-4111-8111-111111111111";
  const std::string kUid = "22222222-2222-4222-8222-222222222222";
  auto payload = [&](const std::string& relay, const std::string& uid, const std::string& tok) {
    return json{{"qrPayload", json{{"relay", relay}, {"uid", uid}, {"tok", tok}, {"sec", kSecret}}.dump()}}.dump();
  };

  struct Case {
    const char* command;
    std::string args;
    std::string text;  // the whole text, or its start when it ends in ": "
    const char* code;
  };
  const std::vector<Case> cases = {
      // a write to a page, pin or trail that is not there
      {"save_page_content", json{{"pageId", "nope"}, {"contentJson", R"({"type":"doc"})"}}.dump(),
       "Query returned no rows", base::code::kPageNotFound},
      {"update_what_matters_now", json{{"pageId", "nope"}, {"text", "x"}}.dump(), "page_not_found",
       base::code::kPageNotFound},
      {"update_pin_status", json{{"id", "nope"}, {"status", "closed"}}.dump(), "pin_not_found", base::code::kPinNotFound},
      {"rename_lineage", json{{"lineageId", "nope"}, {"newName", "x"}}.dump(), "lineage_not_found",
       base::code::kLineageNotFound},
      {"create_lineage", json{{"name", "Work"}}.dump(), "lineage_name_taken", base::code::kLineageNameTaken},
      // the folder export's refusals
      {"export_trail_folder_prepare", json{{"targetDir", full.string()}, {"overwrite", false}}.dump(),
       "folder is not empty", base::code::kFolderNotEmpty},
      {"export_trail_folder_prepare", json{{"targetDir", file.string()}, {"overwrite", false}}.dump(),
       "target exists and is not a folder", base::code::kNotAFolder},
      // an attachment this device does not hold
      {"attachment_open", json{{"blobHash", std::string(64, 'a')}, {"filename", "a.txt"}}.dump(),
       "file not on this device", base::code::kAttachmentOpenFailed},
      // sync set-up and pairing, refused before any relay is asked
      {"sync_init", json{{"phrase", "not a phrase"}, {"relayUrl", "https://relay.invalid"}, {"deviceLabel", "d"}}.dump(),
       "invalid bip39 phrase: ", base::code::kInvalidPhrase},
      {"sync_relay_health", json{{"relayUrl", "ftp://relay.invalid"}}.dump(), "relay url must start with https://",
       base::code::kBadRelayUrl},
      {"sync_relay_health", json{{"relayUrl", "http://127.0.0.1:1"}}.dump(), "can't reach http://127.0.0.1:1: ",
       base::code::kRelayUnreachable},
      {"pair_existing_start", json{{"ttlSeconds", 60}}.dump(), "device not configured",
       base::code::kDeviceNotConfigured},
      {"pair_new_join", json{{"qrPayload", "not json"}}.dump(), "qr payload not JSON: ", base::code::kNotAPairingCode},
      {"pair_new_join", payload("https://relay.invalid", "u", kToken), "user_id not a uuid: ", base::code::kBadUserId},
      {"pair_new_join", payload("https://relay.invalid", kUid, "t"), "pair token not a uuid: ",
       base::code::kBadPairToken},
      {"pair_new_join", payload("http://relay.invalid", kUid, kToken),
       "relay url must use https:// (plain http:// is allowed only for localhost)", base::code::kBadRelayUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    command::Answer a = call(c.command, c.args);
    ASSERT_FALSE(a.ok());
    const bool prefix = c.text.size() >= 2 && c.text.compare(c.text.size() - 2, 2, ": ") == 0;
    if (prefix)
      EXPECT_EQ(a.error().rfind(c.text, 0), 0u) << a.error();
    else
      EXPECT_EQ(a.error(), c.text);
    EXPECT_EQ(a.code(), c.code);
  }
}

// The bridge hands the page the code beside the same text.
TEST_F(FailureCodes, TheBridgeSendsTheCode) {
  EXPECT_EQ(desktop::reply_text(call("update_pin_status", R"({"id":"nope","status":"closed"})")),
            R"({"ok":false,"error":"pin_not_found","code":"pin_not_found"})");
}

// Every code the page may name is printed into its union once.
TEST(FailureCodeList, EachCodeOnce) {
  std::set<std::string_view> seen;
  for (std::string_view c : base::code::kLocal) EXPECT_TRUE(seen.insert(c).second) << c;
  for (std::string_view c : base::code::kRelay) EXPECT_TRUE(seen.insert(c).second) << c;
}

}  // namespace
