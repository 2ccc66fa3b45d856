// Synthetic journal text for benchmarks: words drawn with a Zipf-like
// weighting from common English, a long tail of made-up words, and some
// accented and non-Latin ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace bench_words {

using base::json;

// The vocabulary is a list ordered by rank, and an entry's place in it decides how often it is
// drawn. The generator is held by reference, so it must outlive the object, and building the list
// takes draws from it too.
class Words {
 public:
  explicit Words(std::mt19937_64& rng) : rng_(rng) {
    const char* common[] = {
        "the", "and", "to", "of", "a", "in", "is", "it", "that", "for", "on", "with", "was", "as", "i",
        "this", "be", "at", "not", "but", "have", "from", "or", "we", "my", "so", "what", "about", "today",
        "morning", "evening", "work", "meeting", "plan", "idea", "walk", "coffee", "family", "project",
        "week", "think", "feel", "write", "read", "call", "email", "remember", "tomorrow", "yesterday",
        "garden", "book", "music", "travel", "sleep", "dinner", "friend", "question", "answer", "decision",
        "café", "naïve", "résumé", "über", "déjà", "piñata", "fiancée", "Zürich", "São", "Kraków",
        "привет", "работа", "日本", "東京",
    };
    for (const char* w : common) words_.emplace_back(w);
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tor", "sa", "vel", "qui", "dan", "por", "em",
                               "lis", "ba", "nor", "zu", "fe", "ghi", "an", "tro", "wex", "ul", "ri"};
    std::uniform_int_distribution<int> syl(0, std::size(syllables) - 1), len(2, 4);
    // Made-up words join two to four syllables until the list holds 6000 entries. Repeats are
    // kept, so the entries need not be distinct.
    while (words_.size() < 6000) {
      std::string w;
      for (int n = len(rng_); n > 0; --n) w += syllables[syl(rng_)];
      words_.push_back(std::move(w));
    }
    std::vector<double> weights;
    // Rank r weighs 1/r. The 6000 weights add up to about 9.28, so the first entry, "the", comes
    // up in about 11% of draws and the second half as often.
    for (size_t r = 1; r <= words_.size(); ++r) weights.push_back(1.0 / static_cast<double>(r));
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  const std::string& next() { return words_[pick_(rng_)]; }
  // Ranks count from 0 here, and one past the end gives the last entry; no draw is taken.
  const std::string& at_rank(size_t r) const { return words_[std::min(r, words_.size() - 1)]; }

  std::string sentence(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += next();
    }
    return out;
  }

 private:
  std::mt19937_64& rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> pick_;
};

inline json text_node(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// The journal date `day` days after 2019-01-01, as YYYY-MM-DD.
inline std::string date_text(int day) {
  using namespace std::chrono;
  // Adding to the serial day count carries over months and leap years: day 59 gives 2019-03-01 and
  // day 424 gives 2020-02-29.
  year_month_day ymd{sys_days{year{2019} / January / 1} + days{day}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace bench_words
