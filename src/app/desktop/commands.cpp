/*
 * Connects the desktop commands to their handlers. The login handlers find the Host attached to
 * the state and ask its login item, while the JSON adapters turn shortcut states into the form the
 * command table answers with. register_commands binds each handler's parameters in order, first
 * the state or pending actions, then the named arguments.
 */
#include "app/desktop/commands.hpp"

#include "app/handle.hpp"
#include "command/binder.hpp"
#include "app/desktop/actions.hpp"
#include "app/desktop/host.hpp"
#include "app/desktop/shortcut.hpp"

namespace desktop {
namespace {

constexpr const char* kNoLoginItem = "start at login is not available without the desktop shell";

// The returned pointer belongs to the Host, so the caller's keep must live as long as the pointer
// is used; otherwise a detach could destroy both. No host and a host without a login item both
// give null.
LoginItem* login_item(app::AppState& app, std::shared_ptr<Host>& keep) {
  keep = host_of(app);
  return keep ? keep->login_item() : nullptr;
}

base::Result<base::ordered_json> get_shortcut_json(app::AppState& app) { return to_json(get_global_shortcut(app)); }

base::Result<base::ordered_json> set_shortcut_json(app::AppState& app, const std::string& accel) {
  QV_ASSIGN(ShortcutState state, set_global_shortcut(app, accel));
  return to_json(state);
}

base::Result<base::ordered_json> take_json(PendingActions& pending) { return take_desktop_actions(pending); }

}  // namespace

bool get_start_at_login(app::AppState& app) {
  std::shared_ptr<Host> keep;
  LoginItem* item = login_item(app, keep);
  if (!item) return false;
  auto on = item->is_enabled();
  return on.ok() && *on;
}

base::Result<bool> set_start_at_login(app::AppState& app, bool enabled) {
  std::shared_ptr<Host> keep;
  LoginItem* item = login_item(app, keep);
  if (!item) return base::Err{kNoLoginItem};
  // The answer is asked anew after the change, so it reports what the login item now says and not
  // merely the requested value.
  QV_TRY(item->set_enabled(enabled));
  return item->is_enabled();
}

void register_commands(command::CommandTable& t) {
  using command::arg;
  using command::command;
  using command::Mode;
  t.add(command("take_desktop_actions", Mode::Sync, take_json, command::state<PendingActions>("pending")));
  t.add(command("get_global_shortcut", Mode::Sync, command::answers_as<ShortcutState>(get_shortcut_json),
                app::app_handle()));
  t.add(writing(command("set_global_shortcut", Mode::Sync, command::answers_as<ShortcutState>(set_shortcut_json),
                        app::app_handle(), arg<std::string>("accel"))));
  t.add(command("get_start_at_login", Mode::Sync, get_start_at_login, app::app_handle()));
  t.add(command("set_start_at_login", Mode::Sync, set_start_at_login, app::app_handle(), arg<bool>("enabled")));
}

}  // namespace desktop
