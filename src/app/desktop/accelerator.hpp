// The accelerator grammar of the global shortcut: '+'-joined tokens,
// modifiers first and one key last ("super+shift+w"). Pure; the shell turns
// a parsed accelerator into its key-grab form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace desktop {

enum Modifier : uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Accelerator {
  uint8_t modifiers = 0;
  std::string keysym;  // the X keysym name of the key ("w", "F5", "Page_Up")

  // "<Super><Shift>w": the form GTK's accelerator parser reads.
  std::string grab_string() const;
  bool operator==(const Accelerator&) const = default;
};

// Parses ASCII case-insensitively. The error is the reason, such as
// "no key after the modifiers".
base::Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace desktop
