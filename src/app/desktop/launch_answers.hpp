// The first screen's reads, answered before the page asks: the entry page
// is served with them, so the page's first screen waits on no round trip.
// The reads are the ones the page sends at launch, with the same arguments
// and in the same order (a later read's arguments come from an earlier
// answer), and stop where the page's own choice would leave them unused:
// a start-up failure, an encrypted or not yet onboarded journal, a restored
// last page. The page takes each answer at most once, before its first
// screen is out, and asks the rest as ever.
#pragma once

#include <string>
#include <string_view>

#include "command/dispatch.hpp"

namespace desktop {

// The answers as one JSON text: {"date": today's date or null, "answers":
// [{"cmd", "args" (null for none), "value"}...]}. Failed reads are left out.
std::string gather_launch_answers(command::Dispatcher& dispatcher);

// The entry page with `answers` in a data block (never run) at the end of
// its head; a page without a head is returned as it was.
std::string with_launch_answers(std::string html, std::string_view answers);

// The data block's id, as the page reads it.
inline constexpr std::string_view kLaunchAnswersId = "quorvel-launch-answers";

}  // namespace desktop
