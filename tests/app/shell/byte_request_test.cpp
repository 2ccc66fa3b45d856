// The byte calls under way: requests read off their body streams, a call
// in pieces, and the requests that are refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/shell/internal.hpp"

namespace {

using Got = base::Result<std::optional<shell::ByteRequest>>;

// Runs one request body through the asynchronous read and turns the main loop until the callback
// has filled `got`. The callback holds `got` by reference, so returning before it has run would
// leave it writing to a dead local. The test's own reference to the stream is dropped as soon as
// the read has started, so the read has to keep the stream alive itself.
Got feed(shell::ByteCalls& calls, const std::string& body) {
  GBytes* data = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  std::optional<Got> got;
  calls.read(stream, [&](Got r) { got = std::move(r); });
  g_object_unref(stream);
  while (!got) g_main_context_iteration(nullptr, TRUE);
  return std::move(*got);
}

std::string text_of(const command::Bytes& b) { return std::string(b.begin(), b.end()); }

// Declares 3 + 0 + 2 = 5 bytes for three arguments. The empty one in the middle gets no bytes of
// its own, so the copy has to step over it to reach `x`.
const std::string kStart =
    R"({"call":"1","cmd":"save_page_content","args":"{\"pageId\":\"p\"}","bin":[{"key":"yjsState","size":3},{"key":"e","size":0},{"key":"x","size":2}]})";

// Both ways of sending the `kStart` call end here, so one request and several pieces must give the
// same result. The first argument holds a newline: only the first newline of a body ends the head,
// later ones are data. A failed ASSERT leaves this helper only, not the test that called it.
void expect_whole(const Got& r) {
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  const shell::ByteRequest& c = **r;
  EXPECT_EQ(c.cmd, "save_page_content");
  EXPECT_EQ(c.args, R"({"pageId":"p"})");
  ASSERT_EQ(c.byte_args.size(), 3u);
  EXPECT_EQ(c.byte_args[0].first, "yjsState");
  EXPECT_EQ(text_of(c.byte_args[0].second), "a\nb");
  EXPECT_EQ(c.byte_args[1].first, "e");
  EXPECT_EQ(text_of(c.byte_args[1].second), "");
  EXPECT_EQ(text_of(c.byte_args[2].second), "cd");
}

TEST(ByteCalls, AWholeCallInOneRequest) {
  // The cap of 5 equals the declared sum, so a call exactly at the cap is accepted.
  shell::ByteCalls calls(5, 4);
  expect_whole(feed(calls, kStart + "\n" + "a\nb" + "cd"));
  EXPECT_EQ(calls.open_count(), 0u);
}

// Follows the 5 bytes through three requests: `a\n` leaves the first argument one short, `bc`
// finishes it, passes the empty one and begins `x`, and `d` completes `x`. A piece's `at` is the
// count of bytes already received over all arguments, here 2 and then 4.
TEST(ByteCalls, ACallInPiecesAcrossItsArguments) {
  shell::ByteCalls calls(5, 4);
  const Got first = feed(calls, kStart + "\na\n");
  ASSERT_TRUE(first.ok()) << first.error();
  // An ok result without a value means the piece was taken and the call still waits for more.
  EXPECT_FALSE(first->has_value());
  const Got second = feed(calls, R"({"call":"1","at":2})" "\nbc");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(calls.open_count(), 1u);
  expect_whole(feed(calls, R"({"call":"1","at":4})" "\nd"));
  EXPECT_EQ(calls.open_count(), 0u);
}

// Pieces of many MiB, each one many blocks of the copy, ending mid-argument
// and mid-block: the arguments hold exactly their bytes in order.
TEST(ByteCalls, LargePiecesAcrossArgumentsKeepEveryByte) {
  // The last argument starts at 3 MiB + 6, so the first piece fills the first three arguments and
  // both inner cuts fall inside the fourth. The total is 12 MiB + 9 bytes.
  const std::vector<size_t> sizes = {(3u << 20) + 5, 0, 1, (9u << 20) + 3};
  size_t total = 0;
  for (size_t n : sizes) total += n;
  std::string all(total, '\0');
  // A scattered pattern, beginning 0, 187, 119, so that bytes shifted or swapped by a little no
  // longer compare equal, as they would in a constant fill.
  for (size_t i = 0; i < total; ++i) all[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string bin;
  for (size_t k = 0; k < sizes.size(); ++k)
    bin += (k ? "," : "") + std::string(R"({"key":"a)") + std::to_string(k) + R"(","size":)" +
           std::to_string(sizes[k]) + "}";
  shell::ByteCalls calls(total, 4);
  const std::string start = R"({"call":"7","cmd":"c","args":"{}","bin":[)" + bin + "]}";
  // Neighbouring entries bound one piece: four cuts make three requests, and the last cut must be
  // `total` for the call to complete.
  const size_t cuts[] = {0, (5u << 20) + 11, (11u << 20) + 1, total};
  std::optional<Got> got;
  for (size_t p = 0; p + 1 < std::size(cuts); ++p) {
    // Only the first piece carries the full head; the later ones name the call and the offset
    // where they go on.
    const std::string head = p ? R"({"call":"7","at":)" + std::to_string(cuts[p]) + "}" : start;
    got.emplace(feed(calls, head + "\n" + all.substr(cuts[p], cuts[p + 1] - cuts[p])));
    ASSERT_TRUE(got->ok()) << got->error();
    // True only for p = 2, the last of the three pieces; an earlier value would mean the call was
    // handed on with bytes missing.
    EXPECT_EQ((*got)->has_value(), p + 2 == std::size(cuts));
  }
  const Got& r = *got;
  ASSERT_TRUE(r->has_value());
  size_t at = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    const auto& [key, bytes] = (*r)->byte_args[k];
    EXPECT_EQ(key, "a" + std::to_string(k));
    ASSERT_EQ(bytes.size(), sizes[k]);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, many MiB of them, on
    // a mismatch.
    EXPECT_TRUE(text_of(bytes) == all.substr(at, sizes[k])) << key;
    at += sizes[k];
  }
  EXPECT_EQ(calls.open_count(), 0u);
}

TEST(ByteCalls, AHeadLongerThanOneReadBlock) {
  // The cap is 5 while the head alone passes 200000 bytes: the cap counts the declared argument
  // bytes, not the head.
  shell::ByteCalls calls(5, 4);
  const std::string text(200000, 'w');
  const std::string head = R"({"call":"9","cmd":"c","args":")" + text + R"(","bin":[{"key":"b","size":2}]})";
  const Got r = feed(calls, head + "\nhi");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->args, text);
  EXPECT_EQ(text_of((*r)->byte_args[0].second), "hi");
}

TEST(ByteCalls, RefusedRequests) {
  const std::string one = R"({"call":"1","cmd":"c","args":"","bin":[{"key":"bytes","size":4}]})";
  // Each row feeds the `before` bodies, which must be accepted, then `body`, which must fail with
  // exactly `error`. The cap in the expected text is a fixed number and does not follow `max`. In
  // the wrapping row, 18446744073709551615 + 2 would come to 1 in 64 bits and pass a cap of 100.
  const struct {
    const char* name;
    std::vector<std::string> before;  // accepted first
    std::string body;
    uint64_t max;
    std::string error;
    // A piece that is out of order or too long ends its call, which leaves 0. A second start under
    // the same id is refused but leaves the first call open, hence the 1.
    size_t open_after;
  } cases[] = {
      {"longer than declared", {}, one + "\nabcde", 100, "more bytes came than the byte arguments declare", 0},
      {"longer than declared, in a later piece", {one + "\nab"}, R"({"call":"1","at":2})" "\ncde", 100,
       "more bytes came than the byte arguments declare", 0},
      {"no head line", {}, one, 100, "byte arguments cut short", 0},
      {"empty", {}, "", 100, "byte arguments cut short", 0},
      {"above the cap, before a byte is read", {}, one + "\n", 3,
       "file is 4 bytes; v0.4 caps attachments at 104857600", 0},
      {"a sum that would wrap", {},
       R"({"call":"1","cmd":"c","args":"","bin":[{"key":"a","size":18446744073709551615},{"key":"b","size":2}]})" "\nab",
       100, "file is 18446744073709551615 bytes; v0.4 caps attachments at 104857600", 0},
      {"a key twice", {}, R"({"call":"1","cmd":"c","args":"","bin":[{"key":"a","size":1},{"key":"a","size":1}]})" "\nab",
       100, "the byte argument `a` comes twice", 0},
      {"not the head's form", {}, R"({"call":"1","cmd":"c","bin":[]})" "\n", 100,
       R"(a byte request starts with {"call", "cmd", "args", "bin"} or {"call", "at"})", 0},
      {"no call id", {}, R"({"cmd":"c","args":"","bin":[]})" "\n", 100,
       R"(a byte request starts with {"call", "cmd", "args", "bin"} or {"call", "at"})", 0},
      {"a size that is no count", {}, R"({"call":"1","cmd":"c","args":"","bin":[{"key":"a","size":-1}]})" "\n", 100,
       R"(a byte argument is named by {"key", "size"})", 0},
      {"a piece of no call under way", {}, R"({"call":"1","at":0})" "\nab", 100,
       "no byte call of that id is under way", 0},
      {"a piece out of order ends its call", {one + "\nab"}, R"({"call":"1","at":1})" "\nbc", 100,
       "the bytes of a byte call came out of order", 0},
      {"a second start of a call under way", {one + "\nab"}, one + "\nab", 100,
       "a byte call of that id is under way", 1},
  };
  for (const auto& c : cases) {
    // A new object for each row, since a call left open by one row would change the count in the
    // next.
    shell::ByteCalls calls(c.max, 4);
    for (const auto& b : c.before) ASSERT_TRUE(feed(calls, b).ok()) << c.name;
    const Got r = feed(calls, c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(calls.open_count(), c.open_after) << c.name;
  }
}

// Every start sends one of its two declared bytes and so stays open. With room for two, the start
// of call 3 drops call 1, while call 2 keeps its `x` and can still be completed.
TEST(ByteCalls, AStartBeyondTheOpenCallsEndsTheOldest) {
  shell::ByteCalls calls(100, 2);
  auto start = [](int id) {
    return R"({"call":")" + std::to_string(id) + R"(","cmd":"c","args":"","bin":[{"key":"b","size":2}]})" "\nx";
  };
  for (int id : {1, 2, 3}) ASSERT_TRUE(feed(calls, start(id)).ok());
  EXPECT_EQ(calls.open_count(), 2u);
  const Got gone = feed(calls, R"({"call":"1","at":1})" "\ny");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "no byte call of that id is under way");
  const Got kept = feed(calls, R"({"call":"2","at":1})" "\ny");
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(text_of((*kept)->byte_args[0].second), "xy");
  // Call 2 left when it completed; call 3 is still half sent, so it takes `clear` to bring the
  // count to 0.
  calls.clear();
  EXPECT_EQ(calls.open_count(), 0u);
}

// The caller owns the returned stream and must unref it; the stream holds its own reference to the
// bytes.
GInputStream* stream_of(const std::string& body) {
  GBytes* data = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  return stream;
}

// Calls the form reader directly, without a thread or the main loop. The head comes as a separate
// argument rather than in the body, and the boundary is given without the leading dashes that the
// body's lines carry.
base::Result<shell::ByteRequest> read_form(const std::string& head, const std::string& body, uint64_t max = 100) {
  GInputStream* stream = stream_of(body);
  auto r = shell::read_form_body(stream, head, "XyZ", max);
  g_object_unref(stream);
  return r;
}

// A part as WebKit writes one for a file.
std::string part(const std::string& name, const std::string& bytes) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"f.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
}
const std::string kFormEnd = "--XyZ--\r\n";

TEST(ByteCallForms, AWholeCallInOneForm) {
  // The bytes hold what looks like the form's own lines; only the sizes count.
  const std::string a = "a\nb\r\n--XyZ\r\n\r\n";
  const std::string x(300000, 'x');  // past a read-ahead block
  const std::string head = R"({"call":"3","cmd":"c","args":"{}","bin":[{"key":"a","size":)" +
                           std::to_string(a.size()) + R"(},{"key":"e","size":0},{"key":"x","size":300000}]})";
  // The three arguments add up to 14 + 0 + 300000 bytes, far above the helper's default cap of
  // 100, so the cap is raised here.
  const auto r = read_form(head, part("0", a) + part("1", "") + part("2", x) + kFormEnd, 400000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->cmd, "c");
  EXPECT_EQ(r->args, "{}");
  ASSERT_EQ(r->byte_args.size(), 3u);
  EXPECT_EQ(r->byte_args[0].first, "a");
  EXPECT_EQ(text_of(r->byte_args[0].second), a);
  EXPECT_EQ(text_of(r->byte_args[1].second), "");
  EXPECT_TRUE(text_of(r->byte_args[2].second) == x);
}

// A form has to match the declared sizes exactly. With `abc` for 4 bytes, the fourth byte taken is
// the carriage return, so the boundary no longer lines up and the answer is the one for too many
// bytes. The row with 101 bytes is one past the default cap and has an empty body, so the size is
// refused from the head alone.
TEST(ByteCallForms, RefusedForms) {
  const std::string one = R"({"call":"1","cmd":"c","args":"","bin":[{"key":"b","size":4}]})";
  const struct {
    const char* name;
    std::string head;
    std::string body;
    std::string error;
  } cases[] = {
      {"no head", "", part("0", "abcd") + kFormEnd,
       R"(a byte request starts with {"call", "cmd", "args", "bin"} or {"call", "at"})"},
      {"a continuation's head", R"({"call":"1","at":0})", part("0", "abcd") + kFormEnd,
       "no byte call of that id is under way"},
      {"above the cap, before a byte is read", R"({"call":"1","cmd":"c","args":"","bin":[{"key":"b","size":101}]})",
       "", "file is 101 bytes; v0.4 caps attachments at 104857600"},
      {"a file shorter than declared", one, part("0", "abc") + kFormEnd,
       "more bytes came than the byte arguments declare"},
      {"a file cut off", one, part("0", "abcd").substr(0, 100), "byte arguments cut short"},
      {"a file longer than declared", one, part("0", "abcde") + kFormEnd,
       "more bytes came than the byte arguments declare"},
      {"another boundary", one, "--Other\r\n\r\nabcd\r\n" + kFormEnd,
       "more bytes came than the byte arguments declare"},
      {"a part header without its end", one, "--XyZ\r\nContent-Disposition: form-data" + std::string(70000, ' '),
       "more bytes came than the byte arguments declare"},
      {"no closing boundary", one, part("0", "abcd"), "byte arguments cut short"},
      {"bytes past the closing boundary", one, part("0", "abcd") + kFormEnd + "z",
       "more bytes came than the byte arguments declare"},
      {"more parts than arguments", one, part("0", "abcd") + part("1", "ef") + kFormEnd,
       "more bytes came than the byte arguments declare"},
  };
  for (const auto& c : cases) {
    const auto r = read_form(c.head, c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// The read runs on a thread and answers on the caller's.
TEST(ByteCallForms, ReadOffThisThread) {
  shell::ByteCalls calls(100, 4);
  GInputStream* stream = stream_of(part("0", "hi") + kFormEnd);
  std::optional<base::Result<shell::ByteRequest>> got;
  // The callback runs inside the loop's iterations on this thread, which is why `got` needs no
  // lock. The stream reference is given up right after the call, so the read must hold its own
  // until it ends.
  calls.read_form(stream, R"({"call":"1","cmd":"c","args":"","bin":[{"key":"b","size":2}]})", "XyZ",
                  [&](base::Result<shell::ByteRequest> r) { got.emplace(std::move(r)); });
  g_object_unref(stream);
  while (!got) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(got->ok()) << got->error();
  EXPECT_EQ(text_of((*got)->byte_args[0].second), "hi");
  // A form brings its whole call at once, so nothing is left waiting for a further piece.
  EXPECT_EQ(calls.open_count(), 0u);
}

}  // namespace
