// Helpers of the sync crypto tests: hex, deterministic bytes, files and the
// external oracles (age, b3sum, Debian's python3-mnemonic and python3-nacl).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "sync/secret.hpp"
#include "testing/support.hpp"

namespace sync_test {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time. An odd digit at the end is dropped, so "abc" gives the single byte
// 0xab, and a pair that does not start with a hex digit makes std::stoi throw.
inline Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Short input leaves zeros at the end of the array and long input is cut at N bytes, so a test
// vector of the wrong length does not fail here.
template <std::size_t N>
std::array<uint8_t, N> unhex_array(std::string_view hex) {
  Bytes b = unhex(hex);
  std::array<uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(sync::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reproducible pseudo-random bytes.
inline Bytes pseudo_random(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  // Keeps the low 8 bits of each output. The standard fixes the sequence of mt19937, so one seed
  // gives the same bytes on every platform.
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Replaces an existing file. The stream is closed on return, so a program started afterwards sees
// the whole content.
inline void write_file(const std::filesystem::path& p, sync::ByteView data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

struct Run {
  // Exit code of the shell, or -1 when it did not end by a normal exit.
  int rc;
  std::string out;
  std::string err;
};

// Runs `cmd` through the shell with `input` on its standard input.
inline Run run(const std::string& cmd, std::string_view input = {}) {
  testing_support::TempDir dir;
  const auto in = dir.path() / "in", out = dir.path() / "out", err = dir.path() / "err";
  write_file(in, bytes_of(input));
  // Files instead of pipes mean that large input and output cannot block each other. The paths are
  // quoted but `cmd` is not, so it may hold a program and its arguments.
  const std::string full = cmd + " < '" + in.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
  const int status = std::system(full.c_str());
  // std::system returns a wait status, not an exit code: exit code 3 has to be unpacked with
  // WEXITSTATUS. Both output files are read while `dir` still exists.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text_of(read_file(out)), text_of(read_file(err))};
}

inline const char* kPython = "/usr/bin/python3";

inline std::string oracle_script(const char* name) {
  return (testing_support::source_dir() / "tests" / "sync" / name).string();
}

// Fails the test when an oracle program is not installed.
inline ::testing::AssertionResult have_program(const char* path) {
  if (std::filesystem::exists(path)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " is not installed (the test oracles come with `make test`)";
}

}  // namespace sync_test
