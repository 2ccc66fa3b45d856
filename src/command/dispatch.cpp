/*
 * Takes a command name and its arguments to a row of the table and carries the answer back as a
 * JSON tree or as text. Sync rows run on the calling thread; async rows pass through a queue under
 * mu_ to a pool that grows when queued tasks outnumber waiting threads. Both go through guarded(),
 * which checks for a write refusal, prepares the arguments and turns a handler's exception into an
 * error answer. On destruction the queue is drained before the threads are joined.
 */
#include "command/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace command {
namespace {

auto logger() { return base::log::get("quorvel_lib::dispatch"); }

}  // namespace

void CommandTable::add(CommandRow row) {
  // Copied first, because the row is moved into the map and the abort message still needs its
  // name.
  std::string name = row.name;
  if (!rows_.emplace(name, std::move(row)).second) {
    std::fprintf(stderr, "command %s registered twice\n", name.c_str());
    std::abort();
  }
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [name, _] : rows_) out.push_back(name);
  return out;
}

Dispatcher::Dispatcher(const CommandTable& table, StateSource& state, size_t async_threads,
                       size_t max_async_threads)
    : table_(table), state_(state) {
  if (async_threads == 0) async_threads = 1;
  // A maximum below the starting count is raised to it: 8 starting threads with a maximum of 4
  // give a limit of 8.
  max_threads_ = std::max(max_async_threads, async_threads);
  std::lock_guard lock(mu_);
  threads_.reserve(async_threads);
  for (size_t i = 0; i < async_threads; ++i) threads_.emplace_back([this] { worker(); });
}

Dispatcher::~Dispatcher() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Moved out so that the joins happen without mu_, which each worker needs to leave its wait.
    // With stopping_ set under the same lock, submit() adds no thread to the emptied vector.
    threads = std::move(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t Dispatcher::async_thread_count() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::string answer_text(const base::ordered_json& value) {
  // Bytes that are not valid UTF-8 come out as U+FFFD instead of making dump() throw.
  return value.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

TextAnswer answer_text(const Answer& answer) {
  if (!answer.ok()) return answer.take_error();
  return answer_text(*answer);
}

template <class R, class Go>
R Dispatcher::guarded(const CommandRow& row, Payload::Kind kind, std::string_view text,
                      std::vector<std::pair<std::string, Bytes>>* byte_args, Go go) {
  if (row.writes) {
    if (auto refusal = state_.write_refusal()) return std::move(*refusal);
  }
  Args args = kind == Payload::Kind::Bytes ? Args::bytes_payload() : Args::parse(text, row.byte_keys);
  // Bytes beside malformed text are left unused, so a JSON argument that binds reports the parse
  // error.
  if (byte_args && args.source() == Args::Source::Json) {
    for (auto& [key, bytes] : *byte_args) {
      if (std::find(row.byte_keys.begin(), row.byte_keys.end(), key) == row.byte_keys.end())
        return base::Err{invalid_args(key, row.name, "invalid type: byte array, expected another type")};
      args.give_bytes(key, std::move(bytes));
    }
  }
  // The call refers to the local args, so go must not keep it after returning.
  Call call{state_, args, row.name};
  try {
    return go(call);
  } catch (const std::exception& e) {
    // A handler that threw while holding the database lock poisoned it.
    if (auto poisoned = state_.poisoned()) return base::Err{std::move(*poisoned)};
    logger()->error("command {} failed: {}", row.name, e.what());
    return base::Err{fmt::format("command {} failed: {}", row.name, e.what())};
  } catch (...) {
    if (auto poisoned = state_.poisoned()) return base::Err{std::move(*poisoned)};
    return base::Err{fmt::format("command {} failed", row.name)};
  }
}

Answer Dispatcher::run(const CommandRow& row, Payload::Kind kind, std::string_view text,
                       std::vector<std::pair<std::string, Bytes>>* byte_args) {
  return guarded<Answer>(row, kind, text, byte_args, [&](Call& call) { return row.run(call); });
}

TextAnswer Dispatcher::run_text(const CommandRow& row, Payload::Kind kind, std::string_view text,
                                std::vector<std::pair<std::string, Bytes>>* byte_args) {
  return guarded<TextAnswer>(row, kind, text, byte_args, [&](Call& call) -> TextAnswer {
    if (row.run_text) return row.run_text(call);
    // Printed inside the guard: a value that cannot be printed is this
    // command's failure, not the caller's.
    return answer_text(row.run(call));
  });
}

template <class R, class Run>
void Dispatcher::submit(std::string name, Payload payload, std::function<void(R)> done, Run run_row) {
  const CommandRow* row = table_.find(name);
  if (!row) {
    done(base::Err{fmt::format("Command {} not found", name)});
    return;
  }
  if (row->mode == Mode::Sync) {
    done(run_row(*row, payload));
    return;
  }
  // The task keeps a pointer to the row. It stays valid because the table outlives the dispatcher
  // and a std::map does not move its entries on insertion.
  auto task = [row, run_row, payload = std::move(payload), done = std::move(done)]() mutable {
    R answer = run_row(*row, payload);
    // Releases the request before done runs, so a large one is not held while its answer is
    // delivered. Clearing a string keeps its capacity, hence the shrink.
    payload.byte_args.clear();
    payload.data.clear();
    payload.data.shrink_to_fit();
    done(std::move(answer));
  };
  {
    std::lock_guard lock(mu_);
    // The new task counts itself: with 2 threads waiting, a second queued task starts no thread
    // and a third does. A notified thread stays in idle_ until it wakes, but its task is still in
    // queue_ too, so the comparison holds.
    queue_.push_back(std::move(task));
    // A waiting command never holds up another: with no thread free, start one.
    if (!stopping_ && queue_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { worker(); });
      } catch (const std::system_error& e) {
        // The task is already queued, so it waits for an existing thread instead of failing.
        logger()->warn("dispatcher: could not start another pool thread: {}", e.what());
      }
    }
  }
  cv_.notify_one();
}

void Dispatcher::invoke(std::string name, Payload payload, Completion done) {
  // Running a row may move the byte arguments out of the payload, so a payload serves one run.
  submit<Answer>(std::move(name), std::move(payload), std::move(done), [this](const CommandRow& row, Payload& p) {
    return run(row, p.kind, p.data, &p.byte_args);
  });
}

void Dispatcher::invoke_text(std::string name, Payload payload, TextCompletion done) {
  submit<TextAnswer>(std::move(name), std::move(payload), std::move(done), [this](const CommandRow& row, Payload& p) {
    return run_text(row, p.kind, p.data, &p.byte_args);
  });
}

Answer Dispatcher::dispatch(std::string_view name, std::string_view args_json) {
  const CommandRow* row = table_.find(name);
  if (!row) return base::Err{fmt::format("Command {} not found", name)};
  if (row->mode == Mode::Sync) return run(*row, Payload::Kind::Json, args_json);
  std::promise<Answer> answer;
  auto future = answer.get_future();
  invoke(std::string(name), Payload::json(std::string(args_json)),
         [&answer](Answer a) { answer.set_value(std::move(a)); });
  // Waits for a pool thread to set the promise. On a pool thread this would occupy one worker
  // while needing another, and with the pool full it could wait forever.
  return future.get();
}

TextAnswer Dispatcher::dispatch_text(std::string_view name, std::string_view args_json) {
  const CommandRow* row = table_.find(name);
  if (!row) return base::Err{fmt::format("Command {} not found", name)};
  if (row->mode == Mode::Sync) return run_text(*row, Payload::Kind::Json, args_json);
  std::promise<TextAnswer> answer;
  auto future = answer.get_future();
  invoke_text(std::string(name), Payload::json(std::string(args_json)),
              [&answer](TextAnswer a) { answer.set_value(std::move(a)); });
  return future.get();
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(mu_);
  // A task leaves queue_ and enters running_ under one lock, so it is never missing from both.
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void Dispatcher::worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and everything started has run
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    // Runs without mu_, so other workers can take tasks and this one may invoke further commands.
    // The completion runs here too and must not throw: an exception leaving a thread ends the
    // process.
    task();
    {
      std::lock_guard lock(mu_);
      // Lowered only after the completion has returned, so wait_idle() covers callbacks as well as
      // handlers.
      --running_;
    }
    idle_cv_.notify_all();
  }
}

}  // namespace command
