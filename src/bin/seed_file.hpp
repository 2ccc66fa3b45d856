// The seed file of quorvel-cli, read strictly: a listed key given twice is
// an error, so is a value of the wrong type; unknown keys are skipped; null
// counts as absent where a field may be null. Every error names the field
// and its line and column (1-based, columns in characters).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qcli::seed {

struct SeedTrail {
  std::string slug;
  std::string name;
  std::string mode = "discrete";
  std::optional<std::string> parent;
};

struct SeedPage {
  std::string date;
  std::optional<std::string> trail;
  int64_t page_number = 1;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> content;
  std::optional<base::json> doc;
};

struct SeedPin {
  std::string page_date;
  std::string label;
  std::string kind = "note";
  std::optional<std::string> id;
  std::optional<std::string> content;
  std::optional<std::string> trail;
};

struct Seed {
  std::vector<SeedTrail> trails;
  std::vector<SeedPage> pages;
  std::vector<SeedPin> pins;
};

// Parses the whole text; the error is the reader's message alone.
base::Result<Seed> parse_seed(std::string_view text);

}  // namespace qcli::seed
