// The binder's rules, over a table of probe commands that echo what they got.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "command/binder.hpp"
#include "command/dispatch.hpp"
#include "command/record_answer.hpp"
#include "app/platform.hpp"
#include "app/state.hpp"
#include "store/lock_state.hpp"
#include "store/open.hpp"

namespace {

using command::Answer;
using command::arg;
using command::Bytes;
using command::command;
using command::Mode;
using base::ordered_json;

// A record with one optional field, bound from an object or a 3-array.
struct Probe {
  std::string text;
  std::string state;
  // Empty when the key is missing or null. The array form cannot leave it out and has to carry a
  // null in third place.
  std::optional<int64_t> pause;
};

}  // namespace

// A specialization must be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before this and reopened after it.
template <>
struct command::ArgReader<Probe> {
  // Each QV_ASSIGN returns at once on an error, so the fields are checked in this order and the
  // first bad one is reported: an empty object complains about `text` and says nothing of `state`.
  static base::Result<Probe> read(const base::json& v) {
    // The 3 is the exact length the array form must have; ["a","s"] is refused with "invalid
    // length 2", even though the last field is optional.
    RecordReader r(v, "Probe", 3);
    QV_ASSIGN(std::string text, r.field<std::string>(0, "text"));
    QV_ASSIGN(std::string state, r.field<std::string>(1, "state"));
    // The index finds the field in the array form and the key finds it in the object form. The key
    // on the wire is longer than the member's name.
    QV_ASSIGN(std::optional<int64_t> pause, r.field<std::optional<int64_t>>(2, "pause_duration_ms"));
    return Probe{std::move(text), std::move(state), pause};
  }
};

namespace {

// Counts handler runs, so a test can tell a refusal before the handler from one inside it. It is
// atomic because async handlers increment it on pool threads.
std::atomic<int> g_runs{0};

// Builds a fresh table and dispatcher for each test, as the framework makes a new fixture object
// every time. dispatcher_ is declared last and so destroyed first, while the state and table it
// was built from still exist.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : state_(app::fixed_platform("/nonexistent")) {
    g_runs = 0;
    // Generic, so one lambda serves all the plain types: it returns the bound value as JSON, which
    // shows exactly what the binder made of the argument.
    auto echo = [](auto v) {
      ++g_runs;
      return ordered_json(v);
    };
    table_.add(command("text", Mode::Sync, echo, arg<std::string>("value")));
    table_.add(command("i64", Mode::Sync, echo, arg<int64_t>("value")));
    table_.add(command("u32", Mode::Sync, echo, arg<uint32_t>("value")));
    table_.add(command("flag", Mode::Sync, echo, arg<bool>("value")));
    table_.add(command("list", Mode::Sync, echo, arg<std::vector<std::string>>("value")));
    table_.add(command("bytes", Mode::Sync, echo, arg<Bytes>("value")));
    table_.add(command(
        "maybe", Mode::Sync,
        [](const std::optional<int64_t>& v) {
          ++g_runs;
          return v ? ordered_json(*v) : ordered_json("absent");
        },
        arg<std::optional<int64_t>>("value")));
    // Answers the number of bytes and not the bytes themselves, so [9,9] gives 2 and a missing or
    // null argument gives "absent".
    table_.add(command(
        "maybe_bytes", Mode::Sync,
        [](const std::optional<Bytes>& v) {
          ++g_runs;
          return v ? ordered_json(v->size()) : ordered_json("absent");
        },
        arg<std::optional<Bytes>>("yjsState")));
    table_.add(command(
        "record", Mode::Sync,
        [](const Probe& p) {
          ++g_runs;
          return ordered_json::array({p.text, p.state, p.pause ? ordered_json(*p.pause) : ordered_json(nullptr)});
        },
        arg<Probe>("input")));
    table_.add(command(
        "pair", Mode::Sync,
        [](const std::string& a, int64_t b) {
          ++g_runs;
          return ordered_json::array({a, b});
        },
        arg<std::string>("first"), arg<int64_t>("second")));
    // The first parameter is filled from the app state and takes no JSON key. The fixture
    // publishes no database, so this row serves to show the refusal for missing state.
    table_.add(command(
        "needs_db", Mode::Sync,
        [](db::Db&, const std::string&) {
          ++g_runs;
          return base::Status();
        },
        command::state<db::Db>("db"), arg<std::string>("key")));
    table_.add(command(
        "none", Mode::Sync,
        [] {
          ++g_runs;
          return base::Status();
        }));
    // This row returns an error and the next one throws; the two reach the caller with different
    // texts.
    table_.add(command(
        "fails", Mode::Sync, []() -> base::Result<int64_t> { return base::Err{"handler said no"}; }));
    table_.add(command(
        "throws", Mode::Sync, []() -> base::Status { throw std::runtime_error("boom"); }));
    // Returns the value along with a hash of the thread it ran on, so a test can compare that
    // thread with its own.
    table_.add(command(
        "slow", Mode::Async,
        [](int64_t v) {
          ++g_runs;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return ordered_json::array({v, std::hash<std::thread::id>()(std::this_thread::get_id())});
        },
        arg<int64_t>("value")));
    // Made last, once every row is in the table.
    dispatcher_ = std::make_unique<command::Dispatcher>(table_, state_, 2);
  }

  Answer call(std::string_view name, std::string_view args) { return dispatcher_->dispatch(name, args); }

  app::AppState state_;
  command::CommandTable table_;
  std::unique_ptr<command::Dispatcher> dispatcher_;
};

// One call and its expected outcome. Set either answer or error and leave the other null: a null
// answer is what selects the error branch. Answers are compared as compact JSON text, so a list is
// written [0,1,255] without spaces.
struct Case {
  const char* command;
  const char* args;
  const char* answer;  // JSON text, or null when an error is expected
  const char* error;
};

void run_cases(DispatchTest* t, const std::vector<Case>& cases,
               const std::function<Answer(std::string_view, std::string_view)>& call) {
  (void)t;
  for (const auto& c : cases) {
    // Taken before each call because successful cases raise the counter as well. An error case
    // must leave it unchanged, so rows whose handler itself returns the error do not belong in
    // these tables.
    const int before = g_runs;
    Answer a = call(c.command, c.args);
    if (c.answer) {
      // A failed ASSERT returns from run_cases, so the cases after it are skipped; a failed EXPECT
      // lets the loop go on.
      ASSERT_TRUE(a.ok()) << c.command << " " << c.args << ": " << a.error();
      EXPECT_EQ(a->dump(), c.answer) << c.command << " " << c.args;
    } else {
      ASSERT_FALSE(a.ok()) << c.command << " " << c.args << " answered " << a->dump();
      EXPECT_EQ(a.error(), c.error) << c.command << " " << c.args;
      EXPECT_EQ(g_runs, before) << "handler ran for " << c.command << " " << c.args;
    }
  }
}

TEST_F(DispatchTest, TypeRules) {
  // Numbers are tried at both edges of their range: 4294967295 fits u32, while 4294967296 and -1
  // do not. Nothing is converted, so 1.0 is no i64, "7" is no number and 1 is no boolean. Keys
  // match by exact case, extra keys are ignored, and the last of two equal keys wins. A payload
  // that is a list, a string or empty text is answered as if the key were missing.
  const std::vector<Case> cases = {
      {"text", R"({"value":"hé"})", R"("hé")", nullptr},
      {"text", R"({"value":5})", nullptr, "invalid args `value` for command `text`: invalid type: integer, expected a string"},
      {"text", R"({"value":null})", nullptr, "invalid args `value` for command `text`: invalid type: null, expected a string"},
      {"text", R"({})", nullptr, "invalid args `value` for command `text`: command text missing required key value"},
      {"text", R"(["x"])", nullptr, "invalid args `value` for command `text`: command text missing required key value"},
      {"text", R"("x")", nullptr, "invalid args `value` for command `text`: command text missing required key value"},
      {"text", "", nullptr, "invalid args `value` for command `text`: command text missing required key value"},
      {"text", R"({"Value":"x"})", nullptr, "invalid args `value` for command `text`: command text missing required key value"},
      {"text", R"({"value":"a","extra":1})", R"("a")", nullptr},
      {"text", R"({"value":"a","value":"b"})", R"("b")", nullptr},
      {"i64", R"({"value":-9223372036854775808})", "-9223372036854775808", nullptr},
      {"i64", R"({"value":9223372036854775807})", "9223372036854775807", nullptr},
      {"i64", R"({"value":9223372036854775808})", nullptr, "invalid args `value` for command `i64`: invalid value: integer out of range, expected i64"},
      {"i64", R"({"value":1.0})", nullptr, "invalid args `value` for command `i64`: invalid type: floating point, expected i64"},
      {"i64", R"({"value":"7"})", nullptr, "invalid args `value` for command `i64`: invalid type: string, expected i64"},
      {"u32", R"({"value":0})", "0", nullptr},
      {"u32", R"({"value":4294967295})", "4294967295", nullptr},
      {"u32", R"({"value":4294967296})", nullptr, "invalid args `value` for command `u32`: invalid value: integer out of range, expected u32"},
      {"u32", R"({"value":-1})", nullptr, "invalid args `value` for command `u32`: invalid value: integer out of range, expected u32"},
      {"flag", R"({"value":true})", "true", nullptr},
      {"flag", R"({"value":1})", nullptr, "invalid args `value` for command `flag`: invalid type: integer, expected a boolean"},
      {"flag", R"({"value":"true"})", nullptr, "invalid args `value` for command `flag`: invalid type: string, expected a boolean"},
      {"list", R"({"value":["a","b"]})", R"(["a","b"])", nullptr},
      {"list", R"({"value":[]})", "[]", nullptr},
      {"list", R"({"value":["a",1]})", nullptr, "invalid args `value` for command `list`: invalid type: integer, expected a string"},
      {"list", R"({"value":{"a":1}})", nullptr, "invalid args `value` for command `list`: invalid type: map, expected a sequence"},
      {"maybe", R"({})", R"("absent")", nullptr},
      {"maybe", R"({"value":null})", R"("absent")", nullptr},
      {"maybe", R"({"value":3})", "3", nullptr},
      {"maybe", R"({"value":true})", nullptr, "invalid args `value` for command `maybe`: invalid type: boolean, expected i64"},
  };
  run_cases(this, cases, [this](auto n, auto a) { return call(n, a); });
}

TEST_F(DispatchTest, ByteArrays) {
  // Elements must be whole numbers from 0 to 255, and one bad element refuses the whole argument.
  // A string is never taken as bytes, whatever it holds. With a repeated key the later value
  // replaces the earlier one completely: [1,2] then [3] gives [3], and a good list followed by "x"
  // is refused.
  const std::vector<Case> cases = {
      {"bytes", R"({"value":[0,1,255]})", "[0,1,255]", nullptr},
      {"bytes", R"({"value":[]})", "[]", nullptr},
      {"bytes", R"({"value":[1,256]})", nullptr, "invalid args `value` for command `bytes`: invalid value: integer out of range, expected u8"},
      {"bytes", R"({"value":[-1]})", nullptr, "invalid args `value` for command `bytes`: invalid value: integer out of range, expected u8"},
      {"bytes", R"({"value":[1.5]})", nullptr, "invalid args `value` for command `bytes`: invalid type: floating point, expected u8"},
      {"bytes", R"({"value":[1,[2],3]})", nullptr, "invalid args `value` for command `bytes`: invalid type: sequence, expected u8"},
      {"bytes", R"({"value":[{"a":[1]}]})", nullptr, "invalid args `value` for command `bytes`: invalid type: map, expected u8"},
      {"bytes", R"({"value":["1"]})", nullptr, "invalid args `value` for command `bytes`: invalid type: string, expected u8"},
      {"bytes", R"({"value":"AAE="})", nullptr, "invalid args `value` for command `bytes`: invalid type: string, expected a sequence"},
      {"bytes", R"({"value":null})", nullptr, "invalid args `value` for command `bytes`: invalid type: null, expected a sequence"},
      {"bytes", R"({"value":[1,2],"value":[3]})", "[3]", nullptr},
      {"bytes", R"({"value":[1,2],"value":"x"})", nullptr, "invalid args `value` for command `bytes`: invalid type: string, expected a sequence"},
      {"bytes", R"({"other":[1,2]})", nullptr, "invalid args `value` for command `bytes`: command bytes missing required key value"},
      {"maybe_bytes", R"({"yjsState":null})", R"("absent")", nullptr},
      {"maybe_bytes", R"({})", R"("absent")", nullptr},
      {"maybe_bytes", R"({"yjsState":[9,9]})", "2", nullptr},
  };
  run_cases(this, cases, [this](auto n, auto a) { return call(n, a); });
}

TEST_F(DispatchTest, Records) {
  // The object form ignores unknown keys and may omit the optional field, while the array form
  // goes by position. Errors inside a record name the outer argument `input`; a missing field is
  // named in the rest of the message, but a wrong type is reported without its field.
  const std::vector<Case> cases = {
      {"record", R"({"input":{"text":"a","state":"settled"}})", R"(["a","settled",null])", nullptr},
      {"record", R"({"input":{"text":"a","state":"s","pause_duration_ms":40,"x":1}})", R"(["a","s",40])", nullptr},
      {"record", R"({"input":["a","s",null]})", R"(["a","s",null])", nullptr},
      {"record", R"({"input":["a","s",7]})", R"(["a","s",7])", nullptr},
      {"record", R"({"input":{"text":"a","state":"s","pause_duration_ms":1.5}})", nullptr,
       "invalid args `input` for command `record`: invalid type: floating point, expected i64"},
      {"record", R"({"input":{}})", nullptr, "invalid args `input` for command `record`: missing field `text`"},
      {"record", R"({"input":["a","s"]})", nullptr,
       "invalid args `input` for command `record`: invalid length 2, expected struct Probe with 3 elements"},
      {"record", R"({"input":"a"})", nullptr,
       "invalid args `input` for command `record`: invalid type: string, expected struct Probe"},
  };
  run_cases(this, cases, [this](auto n, auto a) { return call(n, a); });
}

TEST_F(DispatchTest, BindingStopsAtFirstFailureInDeclarationOrder) {
  // The second pair case has two faults, a missing first and a string for second, and only the
  // first is reported. For needs_db the state comes before the key, so its refusal hides the
  // missing key. A command without arguments runs even when its payload is not JSON.
  const std::vector<Case> cases = {
      {"pair", R"({"first":"a","second":2})", R"(["a",2])", nullptr},
      {"pair", R"({"second":"x"})", nullptr, "invalid args `first` for command `pair`: command pair missing required key first"},
      {"pair", R"({"first":"a","second":"x"})", nullptr, "invalid args `second` for command `pair`: invalid type: string, expected i64"},
      {"needs_db", R"({})", nullptr, "state not managed for field `db` on command `needs_db`"},
      {"none", "not json at all", "null", nullptr},
  };
  run_cases(this, cases, [this](auto n, auto a) { return call(n, a); });
  // A malformed payload answers only where it broke, never the text read.
  Answer malformed = call("text", R"({"value":"a")");
  // Only the start of the message is checked here, since the rest depends on how the parser words
  // the place where it broke.
  ASSERT_FALSE(malformed.ok());
  EXPECT_TRUE(malformed.error().starts_with("invalid args `value` for command `text`: ")) << malformed.error();
  // The byte FF cannot occur in valid UTF-8, so this string is refused although its quotes and
  // braces are in order.
  Answer bad_utf8 = call("text", "{\"value\":\"\xFF\"}");
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_TRUE(bad_utf8.error().starts_with("invalid args `value` for command `text`: ")) << bad_utf8.error();
  // The 200 open brackets are never closed, yet the answer is about depth: the limit of 128 is
  // passed before the reader gets to the end of the text.
  std::string deep(200, '[');
  Answer too_deep = call("text", R"({"value":)" + deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "invalid args `value` for command `text`: json nesting deeper than 128");
  EXPECT_EQ(g_runs, 2);  // the good "pair" and "none"
}

TEST_F(DispatchTest, NamesMatchExactly) {
  // Wrong case, a space at either end, one letter short, one letter over, and empty. For the empty
  // name the expected message has two spaces in a row.
  for (const char* name : {"Text", "text ", " text", "tex", "texts", ""}) {
    Answer a = call(name, R"({"value":"a"})");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), std::string("Command ") + name + " not found");
  }
  EXPECT_EQ(g_runs, 0);
}

TEST_F(DispatchTest, BytesPayloadIsRefusedPerKey) {
  // invoke answers through a callback, so the promise carries the answer out and get() blocks
  // until it is there.
  std::promise<Answer> answer;
  dispatcher_->invoke("text", command::Payload::bytes("\x01\x02"), [&](Answer a) { answer.set_value(std::move(a)); });
  Answer a = answer.get_future().get();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(),
            "invalid args `value` for command `text`: command text expected a value for key value but the IPC call "
            "used a bytes payload");
  // An optional argument accepts a missing key, but a bytes payload has no keys to look in and is
  // refused even so.
  std::promise<Answer> optional_answer;
  dispatcher_->invoke("maybe", command::Payload::bytes("x"),
                      [&](Answer a) { optional_answer.set_value(std::move(a)); });
  EXPECT_FALSE(optional_answer.get_future().get().ok());
  EXPECT_EQ(g_runs, 0);
}

TEST_F(DispatchTest, HandlerResults) {
  // A handler that returns a plain success status has no value to give and answers JSON null.
  EXPECT_EQ(call("none", "{}")->dump(), "null");
  Answer failed = call("fails", "{}");
  ASSERT_FALSE(failed.ok());
  // The handler's own text arrives unchanged, without the "invalid args" prefix that binding
  // errors carry.
  EXPECT_EQ(failed.error(), "handler said no");
  Answer thrown = call("throws", "{}");
  ASSERT_FALSE(thrown.ok());
  // An exception does not escape the dispatcher. It becomes an error that names the command and
  // ends with the exception's what() text.
  EXPECT_EQ(thrown.error(), "command throws failed: boom");
}

// A refusal with a code keeps it, and its text, on every way to the caller:
// handed on by the layers between, answered as a tree or as text, at once
// or from the pool. A refusal without one answers no code.
TEST_F(DispatchTest, CodedRefusalsKeepTheirCodeAndText) {
  const std::string text = "relay returned 409 pair_token_consumed: ephemeral_pub already deposited";
  // The second member of Err is the code; the Err in the fixture's "fails" row gives none, and its
  // answer has an empty code.
  auto refuse = [text]() -> base::Result<int64_t> { return base::Err{text, "pair_token_consumed"}; };
  auto hands_on = [refuse]() -> base::Status {
    // The error passes from a Result<int64_t> into a Status here, and the code has to survive that
    // change of type.
    QV_ASSIGN(int64_t v, refuse());
    (void)v;
    return {};
  };
  command::CommandTable table;
  table.add(command("refuses", Mode::Sync, refuse));
  // Async, while "refuses" is Sync, so the loop below checks both modes with the same
  // expectations.
  table.add(command("hands_on", Mode::Async, hands_on));
  // Its handler would refuse with a code, but the call below leaves out `value`, so binding fails
  // first and the answer has no code.
  table.add(command(
      "binds_first", Mode::Sync, [refuse](int64_t) { return refuse(); }, arg<int64_t>("value")));
  command::Dispatcher dispatcher(table, state_, 1);
  for (const char* name : {"refuses", "hands_on"}) {
    Answer a = dispatcher.dispatch(name, "{}");
    ASSERT_FALSE(a.ok()) << name;
    EXPECT_EQ(a.error(), text) << name;
    EXPECT_EQ(a.code(), "pair_token_consumed") << name;
    command::TextAnswer t = dispatcher.dispatch_text(name, "{}");
    ASSERT_FALSE(t.ok()) << name;
    EXPECT_EQ(t.error(), text) << name;
    EXPECT_EQ(t.code(), "pair_token_consumed") << name;
    // A new promise for each name, since a promise can be fulfilled only once.
    std::promise<command::TextAnswer> later;
    dispatcher.invoke_text(name, command::Payload::json("{}"),
                           [&](command::TextAnswer a) { later.set_value(std::move(a)); });
    command::TextAnswer l = later.get_future().get();
    ASSERT_FALSE(l.ok()) << name;
    EXPECT_EQ(l.code(), "pair_token_consumed") << name;
  }
  Answer unbound = dispatcher.dispatch("binds_first", "{}");
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.code(), "");
  EXPECT_EQ(call("fails", "{}").code(), "");
  EXPECT_EQ(dispatcher.dispatch("nope", "{}").code(), "");
}

TEST_F(DispatchTest, PoisonedDatabaseAfterAThrowInsideTheLock) {
  auto db = db::init_placeholder();
  ASSERT_TRUE(db.ok());
  // Publishing the database lets the state argument bind; without it the call would be refused
  // before the handler ran and the lock would never be taken.
  state_.db.publish(*db);
  command::CommandTable table;
  table.add(command(
      "dies_locked", Mode::Sync,
      [](db::Db& d) -> base::Status {
        // The guard is still held when the exception leaves the handler. The caller is then told
        // about the poisoned lock and does not get the usual "command dies_locked failed: died".
        auto guard = d.lock();
        throw std::runtime_error("died");
      },
      command::state<db::Db>("db")));
  command::Dispatcher dispatcher(table, state_, 1);
  Answer a = dispatcher.dispatch("dies_locked", "{}");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "poisoned lock: another task failed inside");
}

TEST_F(DispatchTest, AsyncCommandsAnswerFromThePool) {
  const auto caller = std::hash<std::thread::id>()(std::this_thread::get_id());
  std::vector<std::future<Answer>> answers;
  // Sized once and never resized, because the callbacks hold a reference to this vector and fulfil
  // its elements from other threads.
  std::vector<std::promise<Answer>> promises(4);
  for (int i = 0; i < 4; ++i) {
    answers.push_back(promises[i].get_future());
    // The index is captured by value, since the loop may have moved on by the time the callback
    // runs.
    dispatcher_->invoke("slow", command::Payload::json("{\"value\":" + std::to_string(i) + "}"),
                        [&promises, i](Answer a) { promises[i].set_value(std::move(a)); });
  }
  // Read in the order of the calls, whatever order the tasks finish in; each answer's first
  // element must be the number its own call sent.
  for (int i = 0; i < 4; ++i) {
    Answer a = answers[i].get();
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ((*a)[0], i);
    EXPECT_NE((*a)[1].get<size_t>(), caller);
  }
  // A missing argument is refused by the task, after invoke has returned.
  std::promise<Answer> refused;
  dispatcher_->invoke("slow", command::Payload::json("{}"), [&](Answer a) { refused.set_value(std::move(a)); });
  Answer r = refused.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid args `value` for command `slow`: command slow missing required key value");
  // The four good calls ran the handler; the refused one added nothing.
  EXPECT_EQ(g_runs, 4);
}

// A row marked as writing is refused before anything binds while the file
// is closed, whichever way it runs; other rows run as before.
TEST_F(DispatchTest, WritingRowsAreRefusedWhileTheJournalIsNotOpen) {
  command::CommandTable table;
  // Takes an integer, so a call with a string value can get past the write check and still fail at
  // binding.
  auto count = [](int64_t) {
    ++g_runs;
    return base::Status();
  };
  table.add(command::writing(command("write", Mode::Sync, count, arg<int64_t>("value"))));
  table.add(command::writing(command("write_later", Mode::Async, count, arg<int64_t>("value"))));
  table.add(command("read", Mode::Sync, count, arg<int64_t>("value")));
  command::Dispatcher dispatcher(table, state_, 1);
  // A state of the journal and the refusal it should bring. When the file is both locked and
  // failed, the request to unlock wins.
  struct Stand {
    bool locked;
    bool failed;
    const char* refusal;  // null: writes run
  };
  const Stand stands[] = {
      {false, false, nullptr},
      {true, false, "unlock the app first"},
      {true, true, "unlock the app first"},  // a launch whose file needs its passphrase
      {false, true, "the journal is not open, so nothing was written"},
  };
  for (const auto& s : stands) {
    // These two are globals and outlive a loop pass, so both are cleared before the next
    // combination is set.
    commands::LOCKED_DB_PATH.clear();
    commands::STARTUP_FAILURE.clear();
    if (s.locked) commands::LOCKED_DB_PATH.set("/tmp/journal.db");
    if (s.failed) commands::STARTUP_FAILURE.set(commands::StartupFailure{"it broke", "/tmp/journal.db", s.locked});
    for (const char* name : {"write", "write_later"}) {
      // The second payload cannot bind. Getting the journal's refusal for it, and no complaint
      // about its type, proves that the check comes before binding.
      for (const char* args : {R"({"value":1})", R"({"value":"not a number"})"}) {
        g_runs = 0;
        Answer a = dispatcher.dispatch(name, args);
        if (s.refusal) {
          ASSERT_FALSE(a.ok()) << name << " " << args;
          EXPECT_EQ(a.error(), s.refusal) << name << " " << args;
          EXPECT_EQ(g_runs, 0) << name;
        } else {
          // With the journal open the rows act like any others: the number is accepted and the
          // string fails to bind.
          EXPECT_EQ(a.ok(), std::string(args) == R"({"value":1})") << name << " " << args;
        }
      }
    }
    // The row without the writing mark has to run in all four states, even when locked or failed.
    g_runs = 0;
    EXPECT_TRUE(dispatcher.dispatch("read", R"({"value":1})").ok());
    EXPECT_EQ(g_runs, 1);
  }
  // Cleared once more so that tests run later in this process do not start with a locked or failed
  // journal.
  commands::LOCKED_DB_PATH.clear();
  commands::STARTUP_FAILURE.clear();
}

TEST_F(DispatchTest, SyncCommandsAnswerBeforeInvokeReturns) {
  // A plain bool is enough, with no promise or lock, because the callback must have run by the
  // time invoke returns.
  bool answered = false;
  dispatcher_->invoke("text", command::Payload::json(R"({"value":"a"})"), [&](Answer a) {
    // Inside the lambda a failed ASSERT leaves only the lambda; answered then stays false and the
    // check after the call fails too.
    ASSERT_TRUE(a.ok());
    answered = true;
  });
  EXPECT_TRUE(answered);
}

}  // namespace

namespace {

// A record with a declared page shape.
struct Shaped {
  std::string id;
  std::optional<int64_t> count;
  // An empty count is written as null and its key stays in the object, which matches the declared
  // type "number | null". The keys here and in ts_fields are separate lists and must be kept in
  // step.
  base::ordered_json to_json() const { return {{"id", id}, {"count", count ? ordered_json(*count) : ordered_json()}}; }
  static constexpr const char* ts_name = "Shaped";
  // Pairs each key with a member pointer, so the declared type follows from the member: the
  // optional integer is printed as "number | null".
  static auto ts_fields() {
    return std::make_tuple(base::ts::field("id", &Shaped::id), base::ts::field("count", &Shaped::count));
  }
};
// The test reads only the signatures of these three functions and never calls them, so their
// results can stay empty.
base::Result<std::vector<Shaped>> shaped_list(const std::string&) { return std::vector<Shaped>{}; }
base::Result<std::optional<Shaped>> maybe_shaped() { return std::optional<Shaped>{}; }
base::Status nothing(bool) { return {}; }

// Prints a row's shape on one line, with "?" after an optional argument and "#" after a byte
// argument, as in "(yjsState:Bytes?#,ids:string[]) => number". Calling wire also adds the record
// types it meets to d.
std::string shape_text(const command::CommandRow& row, base::ts::Decls& d) {
  command::WireShape s = row.wire(d);
  std::string out = "(";
  // The loop variable must stay a reference: its address is compared with that of the last
  // argument to leave out the final comma. With no arguments the body is skipped, so back() is not
  // called on an empty list.
  for (const auto& a : s.args)
    out += a.key + ":" + a.type + (a.optional ? "?" : "") + (a.bytes ? "#" : "") + (&a == &s.args.back() ? "" : ",");
  return out + ") => " + s.answer;
}

}  // namespace

// What the page's typed calls are printed from: the JSON arguments in order
// (state skipped), optional and byte arguments marked, and the answer's type
// found through the adapters that turn a handler's value into JSON.
TEST(WireShape, RowsDescribeTheirArgumentsAndAnswers) {
  using command::command;
  using command::state;
  using command::answer::answering_json;
  using command::answer::as_json;
  // Shared by all the rows, so record types collected from one row are still there for the next.
  base::ts::Decls d;
  struct Case {
    command::CommandRow row;
    std::string want;
  };
  // Row d has three parameters but prints two, as the database comes from state. A pair is printed
  // as a fixed list of two types, and a handler that returns raw JSON can promise no more than
  // "unknown".
  Case cases[] = {
      {command("a", Mode::Sync, as_json<shaped_list>, arg<std::string>("lineageId")), "(lineageId:string) => Shaped[]"},
      {command("b", Mode::Sync, answering_json(maybe_shaped)), "() => Shaped | null"},
      {command("c", Mode::Sync, nothing, arg<bool>("on")), "(on:boolean) => null"},
      {command("d", Mode::Sync, [](db::Db&, const std::optional<Bytes>&, const std::vector<std::string>&) { return 1; },
               state<db::Db>("db"), arg<std::optional<Bytes>>("yjsState"), arg<std::vector<std::string>>("ids")),
       "(yjsState:Bytes?#,ids:string[]) => number"},
      {command("e", Mode::Sync, [](const std::optional<std::string>&) { return std::pair<std::string, int64_t>{}; },
               command::stored_text<std::optional<std::string>>("title")),
       "(title:string?) => [string, number]"},
      {command("f", Mode::Sync, [] { return ordered_json(); }), "() => unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_text(c.row, d), c.want) << c.row.name;
  // Two rows answer with Shaped, one in a list and one as an optional, yet it is declared once.
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].first, "Shaped");
  EXPECT_EQ(d.items[0].second, "{\n  id: string;\n  count: number | null;\n}");
}
