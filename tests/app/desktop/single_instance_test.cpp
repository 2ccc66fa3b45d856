// Single instance over a real Unix socket in a temp directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "app/desktop/single_instance.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::Handover;
using desktop::InstanceClaim;

// Plays the first and the later launches of one app inside a single process, mostly against a
// socket path in a fresh temp directory. A claim on that path ends in one of two ways: it holds a
// listener that takes messages from later launches, or it reports that its arguments were handed
// over. Handovers reach the test through a callback that may run on another thread, so Inbox
// stores them under a mutex and wakes the waiter. Tests wait for the expected count before they
// read the stored entries without the lock.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  void put(Handover h) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  }
  // The count is tested under the lock before sleeping, so a handover that came in before this
  // call is not missed. After five seconds without n entries it returns false, so the test fails
  // instead of hanging.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

TEST(SingleInstance, HandoverRoundTripsAndBadLinesAreRefused) {
  // The third argument holds quotes and a newline, characters that would clash with JSON quoting
  // and with the newline that ends a message if they were not escaped.
  const Handover h{{"/usr/bin/quorvel", "--capture", "a \"b\"\n", "quorvel://today"}, "/home/u"};
  const std::string line = desktop::encode_handover(h);
  ASSERT_EQ(line.back(), '\n');
  // The decoder takes the message without its closing newline, so that last character is cut off
  // first.
  auto back = desktop::decode_handover(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  // In order: empty text, a list instead of an object, argv as a string, a number inside argv, no
  // cwd, and an object that is never closed.
  for (const char* bad : {"", "[]", R"({"argv":"x","cwd":""})", R"({"argv":[1],"cwd":""})", R"({"argv":[]})", "{"})
    EXPECT_FALSE(desktop::decode_handover(bad).ok()) << bad;
}

TEST(SingleInstance, SocketLivesInTheRuntimeDirElseBesideTheDataDir) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(desktop::instance_socket_path("/h/.local/share/app.quorvel.Quorvel"),
            fs::path("/run/user/7/app.quorvel.Quorvel.sock"));
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without the variable the socket becomes a hidden sibling of the data directory: its last
  // component gains a leading dot and the .sock ending.
  EXPECT_EQ(desktop::instance_socket_path("/h/.local/share/app.quorvel.Quorvel"),
            fs::path("/h/.local/share/.app.quorvel.Quorvel.sock"));
}

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  testing_support::TempDir dir;
  const fs::path sock = dir.path() / "q.sock";
  Inbox inbox;
  // The callback keeps a reference to inbox, which is declared before first and so outlives the
  // listener.
  auto first = InstanceClaim::claim(sock, {{"quorvel"}, "/"}, [&](Handover h) { inbox.put(std::move(h)); });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->listener);
  EXPECT_FALSE(first->handed_over);

  const Handover second{{"quorvel", "--new-page"}, "/tmp"};
  auto again = InstanceClaim::claim(sock, second, nullptr);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->handed_over);
  EXPECT_FALSE(again->listener);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0], second);

  // Once the first is gone, the next launch is the first again.
  first->listener.reset();
  // Dropping the listener has to remove the socket file as well.
  EXPECT_FALSE(fs::exists(sock));
  auto next = InstanceClaim::claim(sock, second, nullptr);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->listener);
}

TEST(SingleInstance, HandOverOnlyReachesARunningInstanceAndCreatesNothing) {
  testing_support::TempDir dir;
  const fs::path sock = dir.path() / "q.sock";
  // Nobody listening is an ordinary answer, ok with false inside, and not an error.
  auto none = InstanceClaim::hand_over(sock, {{"quorvel", "quorvel://x"}, "/"});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  Inbox inbox;
  auto first = InstanceClaim::claim(sock, {{"quorvel"}, "/"}, [&](Handover h) { inbox.put(std::move(h)); });
  ASSERT_TRUE(first.ok());
  auto delivered = InstanceClaim::hand_over(sock, {{"quorvel", "quorvel://x"}, "/"});
  ASSERT_TRUE(delivered.ok());
  EXPECT_TRUE(*delivered);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].argv.back(), "quorvel://x");

  first->listener.reset();  // the lock file stays, but nobody holds it
  auto after = InstanceClaim::hand_over(sock, {{"quorvel"}, "/"});
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after);
}

TEST(SingleInstance, AStaleSocketFileDoesNotBlockTheFirstLaunch) {
  testing_support::TempDir dir;
  const fs::path sock = dir.path() / "q.sock";
  // A plain file sits where the socket should go. The temporary stream closes at the end of this
  // statement, so the file is complete before the claim.
  std::ofstream(sock) << "left over";
  auto first = InstanceClaim::claim(sock, {{"quorvel"}, "/"}, nullptr);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->listener);
}

TEST(SingleInstance, AMalformedMessageIsRefusedAndTheListenerGoesOn) {
  testing_support::TempDir dir;
  const fs::path sock = dir.path() / "q.sock";
  Inbox inbox;
  auto first = InstanceClaim::claim(sock, {{"quorvel"}, "/"}, [&](Handover h) { inbox.put(std::move(h)); });
  ASSERT_TRUE(first.ok());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_GT(::write(fd, "not json\n", 9), 0);
  // Zero filled and read one byte short of its size, so the reply is a terminated string.
  char buf[16] = {};
  ASSERT_GT(::read(fd, buf, sizeof buf - 1), 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf), "refused\n");

  auto again = InstanceClaim::claim(sock, {{"quorvel", "--toggle"}, "/"}, nullptr);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(inbox.wait_for(1));
  // Exactly one entry, the proper handover, shows that the malformed line never reached the
  // callback.
  EXPECT_EQ(inbox.got.size(), 1u);
}

}  // namespace
