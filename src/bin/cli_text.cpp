/*
 * Forwards to the base library's trimmer, so one rule serves both.
 */
#include "bin/cli_text.hpp"

#include "base/text.hpp"

namespace qcli {

std::string_view trim_white_space(std::string_view text) { return base::text::trim_white_space(text); }

}  // namespace qcli
