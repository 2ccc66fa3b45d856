// Shared fixtures of the op-log tests: the in-memory journal with an op-log
// engine beside it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "op_log/op_log.hpp"
#include "testing/mem_journal.hpp"

namespace op_log_test {

using testing_support::FixedClock;
using testing_support::kT;

inline int64_t packed(uint64_t physical, uint32_t logical) { return op_log::Hlc{physical, logical}.packed(); }

struct Journal : testing_support::MemJournal {
  op_log::EngineRef engine = std::make_shared<op_log::OpLogEngine>(op_log::HlcGenerator());
};

}  // namespace op_log_test
