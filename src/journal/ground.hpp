// The ground view: first date written, page count, every writing date and
// the five latest what-shifted notes, read in one lock section.
#pragma once

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/models.hpp"

namespace commands {

base::Result<models::GroundData> get_ground_data(db::Db& db);

}  // namespace commands
