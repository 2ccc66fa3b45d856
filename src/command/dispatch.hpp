// The command dispatcher: one table from command name to a binder that
// binds the handler's parameters (shared state by type, JSON arguments by
// key) and runs it. Synchronous commands run on the calling thread, in
// order; asynchronous ones on a small pool, answering through a callback.
// Callers: the shell's bridge, the developer tool, in-process tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <memory>
#include <optional>
#include <typeindex>

#include "base/json.hpp"
#include "base/ts_type.hpp"
#include "command/args.hpp"
#include "base/result.hpp"

namespace command {

// The shared state commands are bound from, as the table sees it: pieces
// found by type, so the table needs to know none of them. The application
// implements it.
class StateSource {
 public:
  virtual ~StateSource() = default;

  // The published piece of type T, null while it is not published.
  template <class T>
  std::shared_ptr<T> find() const {
    return std::static_pointer_cast<T>(find_piece(typeid(T)));
  }

  // The answer for a handler that threw: the poisoned-lock text when the
  // thread died holding a lock of the shared state, else none.
  virtual std::optional<std::string> poisoned() const = 0;

  // Why a command that changes the journal must not run now (the live file
  // is closed and something stands in for it), else none.
  virtual std::optional<base::Err> write_refusal() const { return std::nullopt; }

 protected:
  virtual std::shared_ptr<void> find_piece(std::type_index type) const = 0;
};

// A command's answer: its JSON value, or one error string.
using Answer = base::Result<base::ordered_json>;
// The same answer as the JSON text of its value (what the bridge sends).
using TextAnswer = base::Result<std::string>;

// The one text form of an answer's value: every consumer that prints an
// answer writes this, and a row answering text writes the same bytes.
std::string answer_text(const base::ordered_json& value);
TextAnswer answer_text(const Answer& answer);

enum class Mode { Sync, Async };

// What a binder sees of one request.
struct Call {
  StateSource& state;
  Args& args;
  std::string_view command;
};

// One JSON argument as the page sends it.
struct WireArg {
  std::string key;
  std::string type;  // its TypeScript type, without `| null`
  bool optional = false;
  bool bytes = false;
};
// A row as the page calls it: its arguments in order and its answer's type.
struct WireShape {
  std::vector<WireArg> args;
  std::string answer;
};

struct CommandRow {
  std::string name;
  Mode mode = Mode::Sync;
  std::vector<std::string> byte_keys;  // JSON arguments decoded as bytes
  bool writes = false;                 // changes the journal: refused while it is not open
  std::function<Answer(Call&)> run;    // binds, then runs the handler
  // Set where the answer's tree would only be printed: binds, runs the
  // handler and writes its answer's text straight, the very bytes
  // answer_text(run(...)) gives.
  std::function<TextAnswer(Call&)> run_text;
  // The row's arguments and answer as TypeScript types, the named shapes
  // they use added to the declarations (the page's typed calls).
  std::function<WireShape(base::ts::Decls&)> wire;
};

class CommandTable {
 public:
  // Adds a row; a name added twice is a programming error and aborts.
  void add(CommandRow row);
  const CommandRow* find(std::string_view name) const;
  std::vector<std::string> names() const;  // in byte order
  size_t size() const { return rows_.size(); }

 private:
  std::map<std::string, CommandRow, std::less<>> rows_;
};

class Dispatcher {
 public:
  using Completion = std::function<void(Answer)>;
  using TextCompletion = std::function<void(TextAnswer)>;

  // Asynchronous commands may wait minutes (pairing) or a minute (relay
  // calls), so a command queued while every thread is busy starts another
  // one, up to this many in all.
  static constexpr size_t kMaxAsyncThreads = 32;

  // The table and the state must outlive the dispatcher. `async_threads`
  // threads start at once; more start on demand up to `max_async_threads`.
  Dispatcher(const CommandTable& table, StateSource& state, size_t async_threads = 4,
             size_t max_async_threads = kMaxAsyncThreads);
  // Waits for the asynchronous commands already started, then stops the pool.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Answers exactly once through `done`: synchronous commands (and unknown
  // names) before this returns, asynchronous ones later from a pool thread.
  void invoke(std::string name, Payload payload, Completion done);

  // Blocking form: the answer of one command, waiting for an asynchronous
  // one. Never call it from a pool thread.
  Answer dispatch(std::string_view name, std::string_view args_json = {});

  // The same two with the answer as its text, written straight by a row
  // that answers text, else printed from its tree.
  void invoke_text(std::string name, Payload payload, TextCompletion done);
  TextAnswer dispatch_text(std::string_view name, std::string_view args_json = {});

  // Waits until no asynchronous command is queued or running.
  void wait_idle();

  // Pool threads started so far.
  size_t async_thread_count();

 private:
  Answer run(const CommandRow& row, Payload::Kind kind, std::string_view text,
             std::vector<std::pair<std::string, Bytes>>* byte_args = nullptr);
  TextAnswer run_text(const CommandRow& row, Payload::Kind kind, std::string_view text,
                      std::vector<std::pair<std::string, Bytes>>* byte_args = nullptr);
  template <class R, class Go>
  R guarded(const CommandRow& row, Payload::Kind kind, std::string_view text,
            std::vector<std::pair<std::string, Bytes>>* byte_args, Go go);
  template <class R, class Run>
  void submit(std::string name, Payload payload, std::function<void(R)> done, Run run);
  void worker();

  const CommandTable& table_;
  StateSource& state_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  size_t idle_ = 0;  // threads waiting for a task
  size_t max_threads_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace command
