// bench_attachments: the peak heap of adding a 100 MiB attachment through
// the dispatcher, against the bare work in the same run:
//   attachment_add_bytes (the request text holds the bytes as a JSON array)
//   against decoding that array into a byte vector and writing it to a
//   file (write, fsync, rename);
//   attachment_add (a file path) against reading the file into a vector and
//   writing it to another file the same way.
// Heap is counted through operator new above what was live before the call
// (so the request text is not counted); each side runs twice, alternating
// which goes first, and its larger peak is reported. The goal for the
// commands is at most 2.5x the file size.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "command/dispatch.hpp"

#include "common/heap_counter.hpp"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPayload = 100u << 20;
constexpr double kLimit = 2.5;

struct Peak {
  int64_t heap = 0;
  double seconds = 0;
  bool ok = false;
};

// The heap one call adds at its peak above what was live before it.
Peak measure(const std::function<bool()>& f) {
  const int64_t before = bench_heap::start();
  const auto t0 = std::chrono::steady_clock::now();
  Peak p;
  p.ok = f();
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.heap = bench_heap::peak_since(before);
  return p;
}

// The bare write: the bytes to a temporary file, flushed, renamed into place.
bool write_file(const fs::path& target, const std::vector<uint8_t>& bytes) {
  const fs::path part = target.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced && ::rename(part.c_str(), target.c_str()) == 0;
}

// The bare decoding of the request's byte array: digits between "[" and "]".
bool decode_array(const std::string& text, std::vector<uint8_t>& out) {
  const size_t open = text.find('[');
  const size_t close = text.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return false;
  out.reserve(std::count(text.begin() + open, text.begin() + close, ',') + 1);
  unsigned v = 0;
  for (size_t i = open + 1; i < close; ++i) {
    const char c = text[i];
    if (c == ',') {
      out.push_back(static_cast<uint8_t>(v));
      v = 0;
    } else {
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
  }
  out.push_back(static_cast<uint8_t>(v));
  return true;
}

bool read_file(const fs::path& path, std::vector<uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

void row(const char* name, const Peak& ours, const Peak& ref) {
  std::printf("%-22s ours %7.1f MiB (%5.2fx file, %6.2f s)   bare %7.1f MiB (%5.2fx file, %6.2f s)   ours/bare %.2fx\n",
              name, ours.heap / 1048576.0, static_cast<double>(ours.heap) / kPayload, ours.seconds,
              ref.heap / 1048576.0, static_cast<double>(ref.heap) / kPayload, ref.seconds,
              static_cast<double>(ours.heap) / static_cast<double>(std::max<int64_t>(ref.heap, 1)));
  std::fflush(stdout);
}

Peak larger(const Peak& a, const Peak& b) {
  Peak p = a.heap >= b.heap ? a : b;
  p.ok = a.ok && b.ok;
  p.seconds = std::min(a.seconds, b.seconds);
  return p;
}

// Each side twice, the order alternating.
std::pair<Peak, Peak> side_by_side(const std::function<bool()>& ours, const std::function<bool()>& ref) {
  const Peak o1 = measure(ours);
  const Peak r1 = measure(ref);
  const Peak r2 = measure(ref);
  const Peak o2 = measure(ours);
  return {larger(o1, o2), larger(r1, r2)};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path data = dir / "data";

  std::vector<uint8_t> payload(kPayload);
  {
    std::mt19937 rng(11);
    for (auto& b : payload) b = static_cast<uint8_t>(rng() & 0xFF);
  }
  std::string text;
  text.reserve(kPayload * 4 + 64);
  text += "{\"bytes\":[";
  for (size_t i = 0; i < kPayload; ++i) {
    if (i) text += ',';
    text += std::to_string(payload[i]);
  }
  text += "],\"filename\":\"big.bin\"}";
  const fs::path source = dir / "big.bin";
  if (!write_file(source, payload)) return 1;
  payload.clear();
  payload.shrink_to_fit();

  app::AppState state(app::fixed_platform(data));
  app::StartupHooks hooks;
  hooks.start_backfill = [](db::DbRef, op_log::EngineRef) {};
  if (auto st = app::run_startup(state, hooks); !st.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", st.error().c_str());
    return 1;
  }
  command::Dispatcher dispatcher(app::command_table(), state, 1);

  std::string failure;
  auto command = [&](const char* name, const std::string& args) {
    return [&, name, args = &args] {
      command::Answer a = dispatcher.dispatch(name, *args);
      if (!a.ok()) failure = std::string(name) + ": " + a.error();
      return a.ok() && (*a)["size_bytes"] == kPayload;
    };
  };

  std::printf("payload %zu bytes (request text %zu bytes); peak heap added above what was live before\n", kPayload,
              text.size());
  auto [bytes_ours, bytes_ref] = side_by_side(command("attachment_add_bytes", text), [&] {
    std::vector<uint8_t> bytes;
    return decode_array(text, bytes) && bytes.size() == kPayload && write_file(dir / "bare-bytes", bytes);
  });
  row("attachment_add_bytes", bytes_ours, bytes_ref);

  const std::string path_args = "{\"sourcePath\":\"" + source.string() + "\"}";
  auto [path_ours, path_ref] = side_by_side(command("attachment_add", path_args), [&] {
    std::vector<uint8_t> bytes;
    return read_file(source, bytes) && write_file(dir / "bare-path", bytes);
  });
  row("attachment_add", path_ours, path_ref);

  fs::remove_all(dir);
  if (!bytes_ours.ok || !bytes_ref.ok || !path_ours.ok || !path_ref.ok) {
    std::fprintf(stderr, "failed: %s\n", failure.c_str());
    return 1;
  }
  const bool within = static_cast<double>(bytes_ours.heap) / kPayload <= kLimit &&
                      static_cast<double>(path_ours.heap) / kPayload <= kLimit;
  std::printf("%s (goal: at most %.1fx the file size)\n", within ? "ok" : "OVER THE GOAL", kLimit);
  return within ? 0 : 1;
}
