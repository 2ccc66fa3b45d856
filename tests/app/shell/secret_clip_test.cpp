// The secret copy of the shell's clipboard facility, on a real X display
// (Xvfb): the secret target is offered, the copy is cleared after its delay
// when unchanged, and a later copy is never cleared by an earlier timer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/shell/internal.hpp"

namespace {

// Set by `main` before the tests run; without a display each test of the fixture is skipped
// instead of failing.
bool have_display = false;

// Timers and X events are handled only while the main context is iterated, so a plain sleep would
// hold back the clearing under test. The iterations do not block, which lets the loop end on time
// when nothing is pending.
void spin(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

GtkClipboard* clip() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// No text on the clipboard gives nullopt, which keeps a cleared clipboard apart from an empty
// string.
std::optional<std::string> text_now() {
  gchar* t = gtk_clipboard_wait_for_text(clip());
  if (!t) return std::nullopt;
  std::string s(t);
  g_free(t);
  return s;
}

class SecretClip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display) GTEST_SKIP() << "no X display";
    // The clipboard outlives a single test, so what an earlier one left is removed first.
    gtk_clipboard_clear(clip());
    spin(50);
  }
};

TEST_F(SecretClip, OffersTheSecretHintAndClearsWhenUnchanged) {
  ASSERT_TRUE(shell::copy_secret(clip(), "alpha beta gamma", 300).ok());
  EXPECT_EQ(text_now(), "alpha beta gamma");
  GtkSelectionData* hint =
      gtk_clipboard_wait_for_contents(clip(), gdk_atom_intern_static_string("x-kde-passwordManagerHint"));
  ASSERT_NE(hint, nullptr);
  gint len = 0;
  const guchar* data = gtk_selection_data_get_data_with_length(hint, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)), "secret");
  gtk_selection_data_free(hint);
  spin(600);
  EXPECT_EQ(text_now(), std::nullopt);
}

TEST_F(SecretClip, KeepsWhatWasCopiedAfterIt) {
  ASSERT_TRUE(shell::copy_secret(clip(), "the phrase", 300).ok());
  gtk_clipboard_set_text(clip(), "something else", -1);
  spin(600);
  EXPECT_EQ(text_now(), "something else");
}

// The first timer is due at 200 ms and the second at 1500. The look after about 500 ms falls
// between them, and the one after about 1800 ms comes past both.
TEST_F(SecretClip, AnEarlierTimerLeavesALaterSecret) {
  ASSERT_TRUE(shell::copy_secret(clip(), "first", 200).ok());
  ASSERT_TRUE(shell::copy_secret(clip(), "second", 1500).ok());
  spin(500);
  EXPECT_EQ(text_now(), "second");
  spin(1300);
  EXPECT_EQ(text_now(), std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Unlike `gtk_init`, this returns false without a display instead of ending the process.
  have_display = gtk_init_check(&argc, &argv);
  return RUN_ALL_TESTS();
}
