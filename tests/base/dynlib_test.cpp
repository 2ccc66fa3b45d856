// Opening a library on first use: the texts a missing library or symbol
// gives, and the refusal tests use to stand for a library that is not there.
#include "base/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using base::dynlib::Library;

TEST(Dynlib, OpensAndBindsOrSaysWhatIsMissing) {
  auto libc = Library::open("libc.so.6", "the test");
  ASSERT_TRUE(libc.ok()) << libc.error();
  decltype(&std::strlen) len = nullptr;
  libc->bind(len, "strlen");
  ASSERT_TRUE(libc->status().ok());
  EXPECT_EQ(len("four"), 4u);

  void (*none)() = nullptr;
  libc->bind(none, "quorvel_no_such_symbol");
  libc->bind(len, "strlen");  // a later find does not hide the first miss
  EXPECT_EQ(none, nullptr);
  ASSERT_FALSE(libc->status().ok());
  EXPECT_EQ(libc->status().error(), "libc.so.6 has no quorvel_no_such_symbol (needed for the test)");

  auto missing = Library::open("libquorvel-not-installed.so.0", "the test");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("could not load libquorvel-not-installed.so.0 (needed for the test): "))
      << missing.error();
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST(Dynlib, ARefusalStandsForAMissingLibraryUntilLifted) {
  base::dynlib::refuse_for_tests("libc.so");
  auto refused = Library::open("libc.so.6", "the test");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("could not load libc.so.6 (needed for the test): ")) << refused.error();
  EXPECT_TRUE(Library::open("libm.so.6", "the test").ok());
  base::dynlib::refuse_for_tests("");
  EXPECT_TRUE(Library::open("libc.so.6", "the test").ok());
}

}  // namespace
