#include "base/json.hpp"

namespace base {

Result<json> parse_json(std::string_view text, int max_depth) {
  bool too_deep = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
      throw std::runtime_error("depth");
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    if (too_deep) return err("json nesting deeper than " + std::to_string(max_depth));
    return err(e.what());
  }
}

std::string canonical_dump(const json& value) {
  // nlohmann::json keeps object keys in a std::map<std::string>, whose order
  // is the byte order of the key texts; dump() with no indent is compact.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace base
