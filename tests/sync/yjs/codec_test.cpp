#include <gtest/gtest.h>
#include "sync/yjs/yjs.hpp"
TEST(Yjs, Placeholder) {}
