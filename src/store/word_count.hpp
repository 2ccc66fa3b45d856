// The words of a stored page document, as the page's editor counts them:
// the text with a space at every block, day markers left out, split at the
// page's white space (JavaScript's `\s`). The index keeps this count beside
// each page's full-text row (table page_words), so a report of the
// journal's words reads no document. Pure; nothing here touches a database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// Nesting past which the page's writer reads no document: it counts none.
inline constexpr int kDocumentParseDepth = 2 * 500 + 64;

// The count of the document as the page loads it: only each node's type,
// text and content list are read, and of the load normalisation only what
// moves text or blocks (a node or a list wrapped as a document, Q&A pairing
// and its "Q: " / "A: " prefixes). 0 for a text that is not JSON, starts
// with a byte-order mark, holds a NUL or nests past kDocumentParseDepth.
int64_t document_word_count(std::string_view content_json);

// The same count, from the events of a walk of the text that reads it for
// something else too (the search text's scan): the text is read once. Every
// event of the walk goes to the counter (nlohmann's SAX interface); it
// answers false once nothing more can change its count (a text it counts
// as 0), and the walk may stop for it then.
class WordCounter {
 public:
  explicit WordCounter(std::string_view text);
  ~WordCounter();
  WordCounter(const WordCounter&) = delete;
  WordCounter& operator=(const WordCounter&) = delete;

  bool null();
  bool boolean(bool);
  bool number_integer(int64_t);
  bool number_unsigned(uint64_t);
  bool number_float(double, const std::string&);
  bool binary(std::vector<std::uint8_t>&) { return true; }
  bool string(std::string& s);
  bool key(std::string& k);
  bool start_object(std::size_t n);
  bool end_object();
  bool start_array(std::size_t n);
  bool end_array();

  // The count, once the walk is over; read_whole: it read the text to its
  // end (a text that is not JSON counts 0).
  int64_t words(bool read_whole);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace search
