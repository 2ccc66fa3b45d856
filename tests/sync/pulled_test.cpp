// What a pull's event names for each kind of merged op, and its payload.
#include <gtest/gtest.h>

#include "sync/pulled.hpp"

using nlohmann::json;
using sync::PulledChanges;

namespace {

// Feeds the ops in order into one fresh PulledChanges, so a case checks what they add up to and
// not each op alone.
PulledChanges noted(const std::vector<std::pair<std::string, json>>& ops) {
  PulledChanges c;
  for (const auto& [kind, payload] : ops) c.note(kind, payload);
  return c;
}

}  // namespace

TEST(PulledChanges, EachKindNamesWhatItChanges) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, json>> ops;
    std::optional<std::string> payload;  // none: "all"
  };
  // Payloads are compared as text, so key order and id order count: saving p2, p1 and p2 again
  // must give p1, p2, sorted and without the repeat. Page ops also set pins, though that case has
  // no pin op. In the unknown-kind case the pin noted first is lost, since one op that can't be
  // placed turns the whole payload into none.
  const std::vector<Case> cases = {
      {"nothing", {}, R"({"pages":[],"pins":false,"settings":false,"trails":[]})"},
      {"page saves, one page twice",
       {{"page_blob", {{"op", "save_page_content"}, {"page_id", "p2"}}},
        {"page_yjs", {{"page_id", "p1"}}},
        {"page_blob", {{"op", "save_page_content"}, {"page_id", "p2"}}}},
       R"({"pages":["p1","p2"],"pins":true,"settings":false,"trails":[]})"},
      {"a trail and a pin",
       {{"lineage_op", {{"op", "rename_lineage"}, {"lineage_id", "t1"}}}, {"pin_op", {{"pin_id", "x"}}}},
       R"({"pages":[],"pins":true,"settings":false,"trails":["t1"]})"},
      {"a setting and an attachment",
       {{"setting_op", {{"key", "k"}}}, {"attachment_blob", {{"blob_hash", "h"}}}},
       R"({"pages":[],"pins":false,"settings":true,"trails":[]})"},
      {"removals",
       {{"tombstone", {{"op", "delete_page"}, {"page_id", "p1"}}},
        {"tombstone", {{"op", "delete_lineage"}, {"lineage_id", "t1"}, {"target_lineage_id", "t2"}}},
        {"tombstone", {{"op", "delete_pin"}, {"pin_id", "x"}}}},
       R"({"pages":["p1"],"pins":true,"settings":false,"trails":["t1","t2"]})"},
      {"an unknown kind", {{"pin_op", {{"pin_id", "x"}}}, {"future_op", json::object()}}, std::nullopt},
      {"an unknown removal", {{"tombstone", {{"op", "delete_everything"}}}}, std::nullopt},
      {"a page op naming no page", {{"page_blob", {{"op", "save_page_content"}}}}, std::nullopt},
      {"a payload that is no object", {{"setting_op", json::array()}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(noted(c.ops).payload(), c.payload);
  }
}

TEST(PulledChanges, SumsAndTooManyIdsSayAll) {
  // The payload has no op field here; the page id alone is enough for the page to be noted.
  PulledChanges a = noted({{"page_blob", {{"page_id", "p1"}}}});
  const PulledChanges b = noted({{"setting_op", {{"key", "k"}}}, {"lineage_op", {{"lineage_id", "t1"}}}});
  a.add(b);
  EXPECT_EQ(a.payload(), R"({"pages":["p1"],"pins":true,"settings":true,"trails":["t1"]})");
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(PulledChanges{}.empty());

  PulledChanges many;
  // The ids have to differ, as repeats are merged and would not fill the limit.
  for (std::size_t i = 0; i < PulledChanges::kMaxIds; ++i) many.note("page_yjs", {{"page_id", std::to_string(i)}});
  EXPECT_TRUE(many.payload().has_value());
  // Pages and trails share one limit: kMaxIds pages still fit, and a single trail on top goes over
  // it.
  many.note("lineage_op", {{"lineage_id", "one more"}});
  EXPECT_EQ(many.payload(), std::nullopt);
  PulledChanges sum;
  sum.add(many);
  // Adding must carry the overflow along, or a sum would name only part of what changed.
  EXPECT_TRUE(sum.all);
}
