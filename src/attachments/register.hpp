// The attachment area's rows of the command table. The application handle
// (data directory, opener) comes in as a hook over the request's state, so
// this library never includes the application layer.
#pragma once

#include <functional>

#include "attachments/commands.hpp"
#include "command/dispatch.hpp"

namespace attachments {

struct AttachmentHooks {
  // The running application's handle. Unset: commands that need the data
  // directory fail with "no application data directory".
  std::function<AppHandle(command::StateSource& state)> app;
};

// attachment_add, _add_bytes, _gc, _list, _local_bytes, _local_src, _open,
// _set_sync. The two adds and the collection are refused while the journal
// is locked or not open.
void register_attachments(command::CommandTable& table, AttachmentHooks hooks);

}  // namespace attachments
