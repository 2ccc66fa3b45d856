/*
 * Fills the command table with the attachment commands, tying each handler to binders that take
 * its arguments from application state or from named arguments of the call. The caller's hooks
 * move into one shared constant object held by the application-handle binder, so the hook runs
 * when a call is bound, not during registration.
 */
#include "attachments/register.hpp"

#include <memory>
#include <optional>
#include <string>

#include "command/binder.hpp"

namespace attachments {
namespace {

using Hooks = std::shared_ptr<const AttachmentHooks>;

// Copies of this binder share one hooks object through the shared pointer, which keeps the hooks
// alive after register_attachments has returned.
struct AppParam {
  Hooks hooks;
  using Value = AppHandle;
  base::Result<Value> bind(command::Call& c) const {
    // An unset hook is not a binding error: the command receives a default AppHandle and has to
    // notice that itself.
    if (!hooks->app) return AppHandle{};
    return hooks->app(c.state);
  }
  static Value& pass(Value& v) { return v; }
  const char* byte_key() const { return nullptr; }
};

}  // namespace

void register_attachments(command::CommandTable& t, AttachmentHooks given) {
  using command::arg;
  using command::command;
  using command::Mode;
  using command::source_path;
  using command::state;
  using command::stored_text;
  using command::writing;
  using OptText = std::optional<std::string>;
  using OptBool = std::optional<bool>;
  const Hooks hooks = std::make_shared<const AttachmentHooks>(std::move(given));
  const AppParam app_param{hooks};

  t.add(writing(command("attachment_add", Mode::Sync, commands::attachment_add, app_param, state<db::Db>("db"),
                        state<op_log::OpLogEngine>("engine"), source_path("sourcePath"), arg<OptBool>("sync"))));
  t.add(writing(command("attachment_add_bytes", Mode::Sync, commands::attachment_add_bytes, app_param,
                        state<db::Db>("db"), state<op_log::OpLogEngine>("engine"), arg<command::Bytes>("bytes"),
                        stored_text("filename"), stored_text<OptText>("mimeType"), arg<OptBool>("sync"))));
  t.add(writing(command("attachment_gc", Mode::Sync, commands::attachment_gc, app_param, state<db::Db>("db"))));
  // The rows from here on are not wrapped in writing, so they stay outside the journal refusal,
  // attachment_set_sync included, although it receives the engine.
  t.add(command("attachment_list", Mode::Sync, commands::attachment_list, state<db::Db>("db")));
  t.add(command("attachment_local_bytes", Mode::Sync, commands::attachment_local_bytes, state<db::Db>("db")));
  t.add(command("attachment_local_src", Mode::Sync, commands::attachment_local_src, app_param,
                arg<std::string>("blobHash")));
  t.add(command("attachment_open", Mode::Sync, commands::attachment_open, app_param, arg<std::string>("blobHash"),
                arg<std::string>("filename")));
  t.add(command("attachment_set_sync", Mode::Sync, commands::attachment_set_sync_inner, state<db::Db>("db"),
                state<op_log::OpLogEngine>("engine"), state<sync::worker::WorkerSlot>("workerSlot"),
                arg<std::string>("blobHash"), arg<bool>("sync")));
}

}  // namespace attachments
