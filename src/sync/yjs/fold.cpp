// The fold works on structures, not on a live document: it merges the two
// updates client by client, finds which structures a fresh document could
// integrate (the rest stays pending, as the reference library keeps it), and
// collects garbage the way that library does after a transaction: deleted
// integrated items lose their content, and everything under a deleted type
// becomes a GC range. The order of siblings is never computed; readers of the
// result integrate the structures themselves.
//
// Two clean-ups of the reference library need that order and are left to the
// reader: deleting a map entry another one overwrote, and deleting formatting
// marks made redundant next to deleted text. So an answer can keep such an
// entry's content, or such a mark live, where the library's own fold would
// have dropped it; the document read from it is the same.
//
// A fold keeps its working memory per thread from one call to the next (see
// Scratch): at these sizes most of a fold's time would otherwise go to glibc
// giving memory back and the kernel faulting it in again.
#include <algorithm>
#include <deque>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "sync/yjs/update.hpp"
#include "sync/yjs/yjs.hpp"

inline namespace quorvel {
namespace sync::yjs {

namespace {

constexpr size_t kNowhere = std::numeric_limits<size_t>::max();

constexpr size_t kRoot = kNowhere - 1;
constexpr uint64_t kNoClock = std::numeric_limits<uint64_t>::max();
constexpr uint8_t kGc = 1;           // ends up a GC range
constexpr uint8_t kDeletedType = 2;  // a live type item the delete set covers

// Working memory is kept per thread between folds: handing it back and
// faulting it in again costs many times the fold itself. Up to kAlwaysKeep
// it stays. Above that it stays only while the folds keep needing it: the
// merge folds a page's updates one after another, so after a large page the
// next fold of it finds its memory; the first fold that needs far less (its
// inputs under 1/kShrinkRatio of what is held, at kBytesPerInput) gives it
// back. kMostKept covers a fold of a 16 MiB state with a whole-state update
// as large (about 15 bytes held per input byte), beyond the states a
// journal page reaches in use; a fold needing more than that gives it all
// back at once.
constexpr size_t kAlwaysKeep = size_t(64) << 20;
constexpr size_t kMostKept = size_t(512) << 20;
constexpr size_t kBytesPerInput = 16;
constexpr size_t kShrinkRatio = 8;

template <class T>
size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// Lists of structures handed out in turn. A deque, so that handing out one
// leaves the others where they are.
class Segments {
 public:
  std::vector<Struct>& next() {
    if (used_ == lists_.size()) lists_.emplace_back();
    auto& v = lists_[used_++];
    v.clear();
    return v;
  }
  std::vector<Struct>& operator[](size_t i) { return lists_[i]; }
  size_t used() const { return used_; }
  void reset() { used_ = 0; }
  size_t bytes() const {
    size_t n = 0;
    for (const auto& v : lists_) n += bytes_of(v);
    return n;
  }

 private:
  std::deque<std::vector<Struct>> lists_;
  size_t used_ = 0;
};

// One client entry of the state or the update, as read.
struct Entry {
  uint64_t client = 0;
  size_t seq = 0;    // order read, over both inputs
  size_t begin = 0;  // structures: the segment; deletions: the first range
  size_t end = 0;    // deletions: past the last range
  uint64_t skips = 0;
  bool update = false;  // else the state
  bool deletes = false;
};

struct List {
  uint64_t client = 0;
  std::span<Struct> structs;
  std::span<const DeleteRange> deletes;  // of the inputs, sorted and merged
  size_t del_begin = 0, del_end = 0;     // deletes, in Scratch::deletes
  size_t out_begin = 0, out_end = 0;     // the answer's ranges, in Scratch::out_ranges
  size_t base = 0;                       // index of structs[0] among all structures
  size_t integrated = 0;                 // structs[0, integrated) a fresh document integrates
  uint64_t state = 0;                    // clock after the integrated ones
  bool queued = false;
  // Clients waiting for this one to pass a clock (a min-heap).
  std::vector<std::pair<uint64_t, size_t>> waiters;
  // For find(): the structure it last answered, and buckets of clocks:
  // bucket b, of clocks [b << shift, (b + 1) << shift), holds the integrated
  // structure holding its first clock.
  size_t hit = 0;
  bool bucketed = false;
  unsigned shift = 0;
  size_t bucket_base = 0;  // in Scratch::buckets
  size_t cover = 0;        // for covered(): the first delete range not wholly before the last clock asked
};

// What the fold learns of an integrated structure; together, as find() and
// resolve() read these at random.
struct Node {
  uint64_t clock;
  size_t parent;  // its parent type's index, kRoot or kNowhere
  uint8_t flags;  // kGc, kDeletedType
};

// Clocks of one client where the update's structures win over the state's.
struct Window {
  uint64_t from = 0, to = 0;
};

// One client of either input.
struct Group {
  uint64_t client = 0;
  const Entry* state = nullptr;  // its structures in each input, if any
  const Entry* update = nullptr;
  size_t del_begin = 0, del_end = 0;  // its merged ranges, in Scratch::deletes
  Window win;
  // The state's structures a fresh document integrates from the state alone.
  std::span<Struct> settled;
  // When the update does not get the state's pending structures retried:
  // those, the update's it could not integrate, and what it integrated.
  std::span<Struct> pending, rest, stored;
};

// A structure with its client, as the reference library's merge of updates
// walks them: clients descending, then clocks.
struct Tagged {
  uint64_t client = 0;
  Struct s;
};

struct Scratch {
  Pool pool;
  Segments segments;
  std::vector<Entry> entries;
  std::vector<DeleteRange> ranges;      // as read, entry after entry
  std::vector<DeleteRange> deletes;     // per list, sorted and merged
  std::vector<DeleteRange> sorting;     // clients with more than two entries of ranges
  std::vector<DeleteRange> gen;         // ranges one list's garbage collection adds
  std::vector<DeleteRange> out_ranges;  // per list, the answer's
  std::vector<Group> groups;
  std::vector<List> lists;
  size_t n_lists = 0;
  std::vector<uint64_t> clients;  // of the lists, for lookups
  std::vector<size_t> queue;
  std::vector<Node> nodes;  // per structure, written as it integrates
  std::vector<uint32_t> buckets;
  // Replaying how the reference library reads the state alone.
  std::vector<uint64_t> waits, sim_state;
  std::vector<size_t> sim_next;
  std::vector<uint8_t> sim_gone;
  std::vector<std::pair<size_t, size_t>> sim_stack;
  std::vector<Tagged> tagged[5];
  UpdateWriter writer;

  size_t tagged_bytes() const {
    size_t n = 0;
    for (const auto& v : tagged) n += bytes_of(v);
    return n;
  }
  void reset() {
    pool.clear();
    segments.reset();
    entries.clear();
    ranges.clear();
    n_lists = 0;
    writer.reset();
  }
  size_t bytes() const {
    size_t waiters = 0;
    for (const List& l : lists) waiters += bytes_of(l.waiters);
    return pool.text.capacity() * 2 + bytes_of(pool.values) + bytes_of(pool.jsons) + bytes_of(pool.keys) +
           segments.bytes() + bytes_of(entries) + bytes_of(ranges) + bytes_of(deletes) + bytes_of(sorting) +
           bytes_of(gen) + bytes_of(out_ranges) + bytes_of(groups) + bytes_of(lists) + bytes_of(clients) + waiters + bytes_of(queue) +
           bytes_of(nodes) + bytes_of(buckets) + bytes_of(waits) + bytes_of(sim_state) + bytes_of(sim_next) +
           bytes_of(sim_gone) + bytes_of(sim_stack) + tagged_bytes() + writer.capacity();
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// After a fold whose two inputs held `input_bytes`.
void settle(Scratch& s, size_t input_bytes) {
  const size_t held = s.bytes();
  if (held <= kAlwaysKeep) return;
  const bool outsized = held > kMostKept;
  const bool no_longer_needed = input_bytes * kBytesPerInput * kShrinkRatio < held;
  if (outsized || no_longer_needed) s = Scratch{};
}

// Records each entry read and hands out a segment for its structures.
class Reading final : public UpdateSink {
 public:
  Reading(Scratch& s, bool update) : s_(s), update_(update) {}

  std::vector<Struct>& structs(uint64_t client) override {
    close();
    std::vector<Struct>& v = s_.segments.next();
    s_.entries.push_back({client, s_.entries.size(), s_.segments.used() - 1, 0, 0, update_, false});
    return v;
  }
  void structs_read(uint64_t skips) override { s_.entries.back().skips = skips; }
  std::vector<DeleteRange>& deletes(uint64_t client) override {
    close();
    open_ = s_.entries.size();
    s_.entries.push_back({client, s_.entries.size(), s_.ranges.size(), 0, 0, update_, true});
    return s_.ranges;
  }
  // Ends the last entry of ranges.
  void close() {
    if (open_ != kNowhere) s_.entries[open_].end = s_.ranges.size();
    open_ = kNowhere;
  }

 private:
  Scratch& s_;
  bool update_;
  size_t open_ = kNowhere;
};

// Appends `r` to the sorted, merged ranges out[begin, end()): callers pass
// ranges in clock order, and touching or overlapping ones become one, as
// the reference library merges delete sets.
void add_range(std::vector<DeleteRange>& out, size_t begin, DeleteRange r) {
  if (out.size() > begin) {
    DeleteRange& last = out.back();
    if (last.clock + last.len >= r.clock) {
      last.len = std::max(last.len, r.clock + r.len - last.clock);
      return;
    }
  }
  out.push_back(r);
}

// Merges two runs of ranges, each in clock order, into out.
void merge_ranges(std::span<const DeleteRange> x, std::span<const DeleteRange> y, std::vector<DeleteRange>& out) {
  const size_t begin = out.size();
  size_t i = 0, j = 0;
  while (i < x.size() || j < y.size()) {
    bool from_x = j == y.size() || (i < x.size() && x[i].clock <= y[j].clock);
    add_range(out, begin, from_x ? x[i++] : y[j++]);
  }
}

// One client's structures from two updates as one list, where both cover a
// clock, as the reference library ends up with them: below `win.from` the
// state's copy (`a`), integrated before the update is read; in `win` the
// update's copy (`b`), integrated before the state's pending ones are
// retried; past `win.to` the state's copy, except that a GC beats an item
// there (it has no dependencies, so it integrates whichever came first).
// Skips are dropped; the writer puts gaps back.
void merge_lists(std::span<const Struct> a, std::span<const Struct> b, uint64_t client, Pool& pool,
                 std::vector<Struct>& out, Window win) {
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  uint64_t pos = 0;
  auto skip_done = [&pos](std::span<const Struct> v, size_t& k) {
    while (k < v.size() && (v[k].kind == StructKind::skip || v[k].end() <= pos)) ++k;
  };
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  for (;;) {
    skip_done(a, i);
    skip_done(b, j);
    const Struct* pa = i < a.size() ? &a[i] : nullptr;
    const Struct* pb = j < b.size() ? &b[j] : nullptr;
    if (!pa && !pb) break;
    pos = std::min(pa ? std::max(pa->clock, pos) : kNone, pb ? std::max(pb->clock, pos) : kNone);
    const bool ca = pa && pa->clock <= pos;
    const bool cb = pb && pb->clock <= pos;
    const bool in_win = win.from <= pos && pos < win.to;
    const bool late = pos >= win.to;
    const bool from_a =
        in_win ? !cb : ca && !(late && cb && pb->kind == StructKind::gc && pa->kind != StructKind::gc);
    const Struct& w = from_a ? *pa : *pb;
    uint64_t stop = w.end();
    if (pos < win.from) {
      stop = std::min(stop, win.from);
    } else if (in_win) {
      stop = std::min(stop, win.to);
    }
    // Where the side that wins there starts, it takes over.
    if (in_win) {
      if (from_a && pb && pb->clock < stop) stop = pb->clock;
    } else if (!from_a) {
      if (!(late && w.kind == StructKind::gc) && pa && pa->clock < stop) stop = pa->clock;
    } else if (late && w.kind != StructKind::gc) {
      for (size_t k = j; k < b.size() && b[k].clock < stop; ++k) {
        if (b[k].kind == StructKind::gc && b[k].clock > pos) {
          stop = b[k].clock;
          break;
        }
      }
    }
    if (pos == w.clock && stop == w.end()) {
      out.push_back(w);
    } else {
      out.push_back(slice(w, pos, stop, client, pool));
    }
    pos = stop;
  }
}

// Merges two runs of structures as the reference library's mergeUpdatesV2
// does, quirks included: which copy of a clock survives depends on the order
// its sort leaves the two runs in, and that order carries over. Skips in the
// answer stand for gaps.
void merge_like_yjs(std::span<const Tagged> x, std::span<const Tagged> y, Pool& pool, std::vector<Tagged>& out) {
  struct Run {
    std::span<const Tagged> v;
    size_t i = 0;
    const Tagged* curr() const { return i < v.size() ? &v[i] : nullptr; }
    const Tagged* next() {
      ++i;
      return curr();
    }
  };
  Run runs[2] = {{x}, {y}};
  size_t order[2] = {0, 1};
  size_t n = 2;
  // Its sort's comparator: negative puts `a` first.
  auto cmp = [](const Tagged& a, const Tagged& b) -> int {
    if (a.client != b.client) return a.client > b.client ? -1 : 1;
    if (a.s.clock != b.s.clock) return a.s.clock < b.s.clock ? -1 : 1;
    if (a.s.kind == b.s.kind) return 0;
    return a.s.kind == StructKind::skip ? 1 : -1;
  };
  auto merge_with = [](Struct& a, const Struct& b) {
    if (a.kind == StructKind::item || a.kind != b.kind) return false;
    a.len += b.len;
    return true;
  };
  bool writing = false;
  Tagged cw;
  for (;;) {
    size_t m = 0;
    for (size_t k = 0; k < n; ++k) {
      if (runs[order[k]].curr()) order[m++] = order[k];
    }
    n = m;
    if (n == 0) break;
    // Two elements: swapped when the second sorts strictly first.
    if (n == 2 && cmp(*runs[order[1]].curr(), *runs[order[0]].curr()) < 0) std::swap(order[0], order[1]);
    Run& run = runs[order[0]];
    const uint64_t first_client = run.curr()->client;
    if (writing) {
      const Tagged* curr = run.curr();
      bool iterated = false;
      while (curr && curr->s.end() <= cw.s.end() && curr->client >= cw.client) {
        curr = run.next();
        iterated = true;
      }
      if (!curr || curr->client != first_client || (iterated && curr->s.clock > cw.s.end())) continue;
      if (first_client != cw.client) {
        out.push_back(cw);
        cw = *curr;
        run.next();
      } else if (cw.s.end() < curr->s.clock) {
        if (cw.s.kind == StructKind::skip) {
          cw.s.len = curr->s.end() - cw.s.clock;
        } else {
          out.push_back(cw);
          Struct gap;
          gap.kind = StructKind::skip;
          gap.clock = cw.s.end();
          gap.len = curr->s.clock - gap.clock;
          cw = Tagged{first_client, gap};
        }
      } else {
        const uint64_t diff = cw.s.end() - curr->s.clock;
        Tagged c = *curr;
        if (diff > 0) {
          if (cw.s.kind == StructKind::skip) {
            cw.s.len -= std::min(diff, cw.s.len);
          } else {
            c.s = slice(c.s, c.s.clock + diff, c.s.end(), c.client, pool);
          }
        }
        if (!merge_with(cw.s, c.s)) {
          out.push_back(cw);
          cw = c;
          run.next();
        }
      }
    } else {
      cw = *run.curr();
      writing = true;
      run.next();
    }
    for (const Tagged* nx = run.curr();
         nx && nx->client == first_client && nx->s.clock == cw.s.end() && nx->s.kind != StructKind::skip;
         nx = run.next()) {
      out.push_back(cw);
      cw = *nx;
    }
  }
  if (writing) out.push_back(cw);
}

// What a list holds: the state's structures alone, the update's on what of
// the state integrated, or both as the fold answers them.
enum class Phase { state_alone, update_on_state, fold };

class Fold {
 public:
  explicit Fold(Scratch& s) : s_(s), pool_(s.pool) {}

  std::vector<uint8_t> run() {
    group();
    find_windows();
    build_lists(Phase::fold);
    integrate();
    return keep_pending_ ? encode_keeping_pending() : encode();
  }

 private:
  std::span<List> lists() { return std::span<List>(s_.lists.data(), s_.n_lists); }

  // The list of `client`, or kNowhere.
  size_t index_of(uint64_t client) {
    const uint64_t* c = s_.clients.data();
    const size_t n = s_.clients.size();
    if (n <= 8) {
      for (size_t i = 0; i < n; ++i) {
        if (c[i] == client) return i;
      }
      return kNowhere;
    }
    // Descending.
    const uint64_t* it = std::partition_point(c, c + n, [&](uint64_t x) { return x > client; });
    return it != c + n && *it == client ? size_t(it - c) : kNowhere;
  }

  List& new_list(uint64_t client) {
    if (s_.n_lists == s_.lists.size()) s_.lists.emplace_back();
    List& l = s_.lists[s_.n_lists++];
    auto waiters = std::move(l.waiters);
    l = List{};
    l.waiters = std::move(waiters);
    l.waiters.clear();
    l.client = client;
    return l;
  }

  std::span<Struct> merged(const Entry* a, const Entry* b, uint64_t client, Window win) {
    std::span<Struct> sa = a ? std::span<Struct>(s_.segments[a->begin]) : std::span<Struct>{};
    std::span<Struct> sb = b ? std::span<Struct>(s_.segments[b->begin]) : std::span<Struct>{};
    const bool clean_a = !a || a->skips == 0;
    const bool clean_b = !b || b->skips == 0;
    // The common cases need no slicing: one side only, or the update's
    // structures all after the state's.
    if (sb.empty() && clean_a) return sa;
    if (sa.empty() && clean_b) return sb;
    if (!sa.empty() && !sb.empty() && sa.back().end() <= sb.front().clock && clean_a && clean_b) {
      std::vector<Struct>& va = s_.segments[a->begin];
      va.insert(va.end(), sb.begin(), sb.end());
      return va;
    }
    std::vector<Struct>& out = s_.segments.next();
    merge_lists(sa, sb, client, pool_, out, win);
    return out;
  }

  void merge_deletes(std::span<const Entry> group) {
    const Entry* runs[2] = {nullptr, nullptr};
    size_t n = 0;
    for (const Entry& e : group) {
      if (!e.deletes) continue;
      if (n < 2) runs[n] = &e;
      ++n;
    }
    auto run = [&](const Entry* e) {
      return std::span<const DeleteRange>(s_.ranges.data() + e->begin, e->end - e->begin);
    };
    if (n == 0) return;
    if (n <= 2) {
      // Each entry's ranges are in clock order, as read.
      merge_ranges(run(runs[0]), n == 2 ? run(runs[1]) : std::span<const DeleteRange>{}, s_.deletes);
      return;
    }
    auto& all = s_.sorting;
    all.clear();
    for (const Entry& e : group) {
      if (!e.deletes) continue;
      auto from = s_.ranges.begin() + std::ptrdiff_t(e.begin);
      all.insert(all.end(), from, from + std::ptrdiff_t(e.end - e.begin));
    }
    std::sort(all.begin(), all.end(), [](const DeleteRange& x, const DeleteRange& y) { return x.clock < y.clock; });
    const size_t begin = s_.deletes.size();
    for (const DeleteRange& r : all) add_range(s_.deletes, begin, r);
  }

  // One group per client of either input, in descending client order.
  void group() {
    auto& entries = s_.entries;
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      return x.client != y.client ? x.client > y.client : x.seq < y.seq;
    });
    s_.deletes.clear();
    s_.groups.clear();
    for (size_t i = 0; i < entries.size();) {
      size_t j = i;
      while (j < entries.size() && entries[j].client == entries[i].client) ++j;
      std::span<const Entry> group(entries.data() + i, j - i);
      Group& g = s_.groups.emplace_back();
      g.client = entries[i].client;
      // Of a client read twice from one input, the last entry counts.
      for (const Entry& e : group) {
        if (!e.deletes) (e.update ? g.update : g.state) = &e;
      }
      g.del_begin = s_.deletes.size();
      merge_deletes(group);
      g.del_end = s_.deletes.size();
      i = j;
    }
  }

  std::span<Struct> structs_of(const Entry* e) {
    return e ? std::span<Struct>(s_.segments[e->begin]) : std::span<Struct>{};
  }

  // Whether both inputs hold structures of the group's client at some clock.
  bool overlaps(const Group& g) {
    std::span<Struct> a = structs_of(g.state), b = structs_of(g.update);
    return !a.empty() && !b.empty() && a.front().clock < b.back().end() && b.front().clock < a.back().end();
  }

  // Where both inputs cover a clock, the reference library keeps the copy it
  // integrates first, and cutting a string inside a surrogate pair shows:
  // the state's integrated structures come first, then the update's as far
  // as they integrate on those, then what both left pending. So where the
  // state holds pending structures the update covers, integrate the state
  // alone, then the update on what of it integrated, and let the update win
  // between the two ends.
  void find_windows() {
    bool any = false;
    for (Group& g : s_.groups) {
      g.win = Window{kNoClock, kNoClock};
      any = any || overlaps(g);
    }
    if (!any) return;
    build_lists(Phase::state_alone);
    integrate();
    bool pending = false;
    for (size_t i = 0; i < s_.groups.size(); ++i) {
      Group& g = s_.groups[i];
      const List& l = s_.lists[i];
      g.settled = l.structs.first(l.integrated);
      g.win = Window{l.state, l.state};
      pending = pending || (overlaps(g) && l.integrated < l.structs.size() &&
                            structs_of(g.update).back().end() > l.state);
    }
    if (!pending) return;
    record_waits();
    for (size_t i = 0; i < s_.groups.size(); ++i) {
      const List& l = s_.lists[i];
      s_.groups[i].pending = l.structs.subspan(l.integrated);
    }
    build_lists(Phase::update_on_state);
    integrate();
    // The reference library retries the state's pending structures only if
    // the update passes a clock the state waits on; else they stay pending
    // beside the update's copies and win over them when it writes out.
    bool retry = false;
    for (size_t i = 0; i < s_.groups.size(); ++i) {
      Group& g = s_.groups[i];
      const List& l = s_.lists[i];
      g.win.to = l.state;
      g.stored = l.structs.first(l.integrated);
      g.rest = l.structs.subspan(l.integrated);
      retry = retry || (s_.waits[i] != kNoClock && s_.waits[i] < l.state);
    }
    keep_pending_ = !retry;
  }

  // Replays how the reference library reads the state into a fresh document
  // (its integrateStructs) to learn the clocks it records as missing: per
  // list, the lowest one, or kNoClock.
  void record_waits() {
    const size_t n = s_.n_lists;
    auto& waits = s_.waits;
    auto& state = s_.sim_state;
    auto& next = s_.sim_next;
    auto& gone = s_.sim_gone;
    auto& stack = s_.sim_stack;
    waits.assign(n, kNoClock);
    state.assign(n, 0);
    next.assign(n, 0);
    gone.assign(n, 0);
    stack.clear();
    auto left = [&](size_t k) { return !gone[k] && next[k] < s_.lists[k].structs.size(); };
    auto wait = [&](size_t k, uint64_t clock) { waits[k] = std::min(waits[k], clock); };
    auto give_up = [&] {
      for (const auto& e : stack) gone[e.first] = 1;
      stack.clear();
    };
    // The list of the first dependency not there yet: kNowhere if none,
    // n if its client is in neither input.
    auto dependency = [&](const Struct& s, uint64_t client) -> size_t {
      if (s.kind != StructKind::item) return kNowhere;
      auto check = [&](Id id) -> size_t {
        if (id.client == client) return kNowhere;
        const size_t t = index_of(id.client);
        if (t == kNowhere) return n;
        return id.clock >= state[t] ? t : kNowhere;
      };
      size_t d = kNowhere;
      if (s.has_origin) d = check(s.origin);
      if (d == kNowhere && s.has_right) d = check(s.right);
      if (d == kNowhere && s.parent == ParentKind::id) d = check(s.parent_id);
      return d;
    };
    // Highest client first: lists are in descending client order.
    size_t target = 0;
    while (target < n && !left(target)) ++target;
    if (target == n) return;
    std::pair<size_t, size_t> head{target, next[target]++};
    for (;;) {
      const List& l = s_.lists[head.first];
      const Struct& s = l.structs[head.second];
      bool jumped = false;
      if (state[head.first] < s.clock) {
        stack.push_back(head);
        wait(head.first, s.clock - 1);
        give_up();
      } else {
        const size_t d = dependency(s, l.client);
        if (d != kNowhere) {
          stack.push_back(head);
          if (d == n || !left(d)) {
            if (d != n) wait(d, state[d]);
            give_up();
          } else {
            head = {d, next[d]++};
            jumped = true;
          }
        } else if (s.end() > state[head.first]) {
          state[head.first] = s.end();
        }
      }
      if (jumped) continue;
      if (!stack.empty()) {
        head = stack.back();
        stack.pop_back();
      } else if (left(target)) {
        head = {target, next[target]++};
      } else {
        while (target < n && !left(target)) ++target;
        if (target == n) break;
        head = {target, next[target]++};
      }
    }
  }

  // One list per group: the structures of the phase, in descending client order.
  void build_lists(Phase phase) {
    s_.n_lists = 0;
    for (const Group& g : s_.groups) {
      const uint64_t client = g.client;
      List& l = new_list(client);
      switch (phase) {
        case Phase::state_alone:
          l.structs = merged(g.state, nullptr, client, g.win);
          break;
        case Phase::update_on_state:
          if (g.settled.empty() || !g.update) {
            l.structs = g.update ? merged(nullptr, g.update, client, g.win) : g.settled;
          } else {
            std::vector<Struct>& out = s_.segments.next();
            merge_lists(g.settled, structs_of(g.update), client, pool_, out, Window{g.win.from, kNoClock});
            l.structs = out;
          }
          break;
        case Phase::fold:
          l.structs = keep_pending_ ? g.stored : merged(g.state, g.update, client, g.win);
          l.del_begin = g.del_begin;
          l.del_end = g.del_end;
          break;
      }
    }
    size_t base = 0;
    size_t buckets = 0;
    s_.clients.clear();
    for (List& l : lists()) {
      s_.clients.push_back(l.client);
      l.deletes = std::span<const DeleteRange>(s_.deletes.data() + l.del_begin, l.del_end - l.del_begin);
      l.base = base;
      base += l.structs.size();
      // About one bucket a structure.
      const size_t n = l.structs.size();
      if (n > 1 && n < UINT32_MAX) {
        const uint64_t span = l.structs.back().end();
        while ((span >> l.shift) > n) ++l.shift;
        l.bucketed = true;
        l.bucket_base = buckets;
        buckets += size_t(span >> l.shift) + 1;
      }
    }
    s_.buckets.resize(buckets);
    // Not cleared: resolve() writes each entry before anything reads it.
    s_.nodes.resize(base);
  }

  // The first dependency of `s` (of list `self`) that is not integrated yet:
  // its list and clock. Answers {kNowhere, 0} when none is missing and
  // {kNowhere, 1} when it can never arrive.
  std::pair<size_t, uint64_t> missing(const Struct& s, const List& self) {
    auto check = [&](Id id) -> std::pair<size_t, uint64_t> {
      if (id.client == self.client) {
        // Same-client references point backwards in a well-formed update.
        return id.clock < s.clock ? std::pair{kNowhere, uint64_t(0)} : std::pair{kNowhere, uint64_t(1)};
      }
      size_t t = index_of(id.client);
      if (t == kNowhere) return {kNowhere, 1};
      if (s_.lists[t].state > id.clock) return {kNowhere, 0};
      return {t, id.clock};
    };
    if (s.kind != StructKind::item) return {kNowhere, 0};
    if (s.has_origin) {
      auto m = check(s.origin);
      if (m != std::pair{kNowhere, uint64_t(0)}) return m;
    }
    if (s.has_right) {
      auto m = check(s.right);
      if (m != std::pair{kNowhere, uint64_t(0)}) return m;
    }
    if (s.parent == ParentKind::id) return check(s.parent_id);
    return {kNowhere, 0};
  }

  struct Found {
    size_t g = kNowhere;  // global index
    const Struct* s = nullptr;
  };

  // The integrated structure holding `id`, looked for from structure k of
  // `self` (most origins are the structure just before: typing).
  Found find(Id id, const List& self, size_t k) {
    if (k > 0 && id.client == self.client) {
      const Struct& prev = self.structs[k - 1];
      if (prev.clock <= id.clock && id.clock < prev.end()) return {self.base + k - 1, &prev};
    }
    size_t t = index_of(id.client);
    if (t == kNowhere) return {};
    List& l = s_.lists[t];
    if (id.clock >= l.state) return {};
    // The integrated structures' clocks, from 0 to l.state with no gap.
    const Node* nodes = s_.nodes.data() + l.base;
    auto holds = [&](size_t h) {
      return h < l.integrated && nodes[h].clock <= id.clock &&
             id.clock < (h + 1 < l.integrated ? nodes[h + 1].clock : l.state);
    };
    // Runs of inserts share their right origin.
    if (!holds(l.hit) && !holds(++l.hit)) {
      // The answer is in [lo, hi]: from the buckets, or all of them.
      size_t lo = 0, hi = l.integrated - 1;
      if (l.bucketed) {
        const uint32_t* buckets = s_.buckets.data() + l.bucket_base;
        uint64_t b = id.clock >> l.shift;
        lo = buckets[b];
        if (((b + 1) << l.shift) < l.state) hi = buckets[b + 1];
      }
      for (size_t n = hi - lo + 1; n > 1;) {
        size_t half = n / 2;
        lo = nodes[lo + half].clock <= id.clock ? lo + half : lo;
        n -= half;
      }
      l.hit = lo;
    }
    return {l.base + l.hit, &l.structs[l.hit]};
  }

  // Whether the delete set covers `clock`, asked in rising clock order per list.
  static bool covered(List& l, uint64_t clock) {
    auto& d = l.deletes;
    while (l.cover < d.size() && d[l.cover].clock + d[l.cover].len <= clock) ++l.cover;
    return l.cover < d.size() && d[l.cover].clock <= clock;
  }

  // For structure k of list `l`, about to be integrated (its dependencies
  // are): its parent type and whether it ends up a GC range: its origin or
  // right origin is one, its parent is not a live type, or an ancestor is
  // deleted.
  void resolve(List& l, size_t k) {
    const Struct& s = l.structs[k];
    const size_t g = l.base + k;
    Node& node = s_.nodes[g];
    node.clock = s.clock;
    node.parent = kNowhere;
    node.flags = kGc;
    if (s.kind != StructKind::item) return;
    size_t left = s.has_origin ? find(s.origin, l, k).g : kNowhere;
    size_t right = s.has_right ? find(s.right, l, k).g : kNowhere;
    const Node* nodes = s_.nodes.data();
    if ((left != kNowhere && (nodes[left].flags & kGc)) || (right != kNowhere && (nodes[right].flags & kGc))) return;
    size_t parent = kNowhere;
    if (left != kNowhere) {
      parent = nodes[left].parent;
    } else if (right != kNowhere) {
      parent = nodes[right].parent;
    } else if (s.parent == ParentKind::root) {
      parent = kRoot;
    } else if (s.parent == ParentKind::id) {
      Found p = find(s.parent_id, l, k);
      if (p.g == kNowhere || (nodes[p.g].flags & kGc) || p.s->content.kind != ContentKind::type) return;
      parent = p.g;
    }
    node.parent = parent;
    if (parent != kNowhere && parent != kRoot && (nodes[parent].flags & (kGc | kDeletedType))) return;
    node.flags = 0;
    if (s.content.kind == ContentKind::type && covered(l, s.clock)) node.flags = kDeletedType;
  }

  // Files s, the next structure of `l` to integrate, in the buckets.
  void add_to_buckets(List& l, const Struct& s) {
    if (!l.bucketed) return;
    const uint64_t mask = (uint64_t(1) << l.shift) - 1;
    uint32_t* buckets = s_.buckets.data() + l.bucket_base;
    for (uint64_t b = (s.clock + mask) >> l.shift, end = (s.end() + mask) >> l.shift; b < end; ++b) {
      buckets[b] = uint32_t(l.integrated);
    }
  }

  // Integrates as far as dependencies allow, each client in clock order from
  // clock 0; a client blocked on another waits until that one passes the
  // clock it needs. Each structure is resolved as it integrates, after its
  // dependencies.
  void integrate() {
    auto& queue = s_.queue;
    queue.clear();
    for (size_t k = 0; k < s_.n_lists; ++k) {
      queue.push_back(k);
      s_.lists[k].queued = true;
    }
    while (!queue.empty()) {
      size_t k = queue.back();
      queue.pop_back();
      List& l = s_.lists[k];
      l.queued = false;
      while (l.integrated < l.structs.size()) {
        const Struct& s = l.structs[l.integrated];
        if (s.clock != l.state) break;  // a gap: never filled
        auto [dep, clock] = missing(s, l);
        if (dep != kNowhere) {
          auto& w = s_.lists[dep].waiters;
          w.push_back({clock, k});
          std::push_heap(w.begin(), w.end(), std::greater<>{});
          break;
        }
        if (clock == 1) break;  // can never integrate
        resolve(l, l.integrated);
        add_to_buckets(l, s);
        l.state = s.end();
        ++l.integrated;
      }
      auto& w = l.waiters;
      while (!w.empty() && w.front().first < l.state) {
        size_t waiting = w.front().second;
        std::pop_heap(w.begin(), w.end(), std::greater<>{});
        w.pop_back();
        if (!s_.lists[waiting].queued) {
          s_.lists[waiting].queued = true;
          queue.push_back(waiting);
        }
      }
    }
  }

  // Writes one list's structures: gaps become skips, touching GC ranges one.
  class ListWriter {
   public:
    ListWriter(UpdateWriter& w, const Pool& pool) : w_(w), pool_(pool) {}
    void push(const Struct& s) {
      if (s.kind == StructKind::gc) {
        push_gc(s.clock, s.len);
        return;
      }
      gap(s.clock);
      flush_gc();
      w_.write(s, pool_);
      end_ = s.end();
    }
    void push_gc(uint64_t clock, uint64_t len) {
      gap(clock);
      if (gc_len_ > 0 && end_ == clock) {
        gc_len_ += len;
      } else {
        flush_gc();
        gc_len_ = len;
      }
      end_ = clock + len;
    }
    void finish() { flush_gc(); }

   private:
    void gap(uint64_t clock) {
      if (started_ && end_ < clock) {
        flush_gc();
        w_.skip(clock - end_);
      }
      started_ = true;
    }
    void flush_gc() {
      if (gc_len_ > 0) w_.gc(gc_len_);
      gc_len_ = 0;
    }
    UpdateWriter& w_;
    const Pool& pool_;
    bool started_ = false;
    uint64_t end_ = 0;
    uint64_t gc_len_ = 0;  // a GC range not written yet, ending at end_
  };

  // Rewrites the integrated structures of `l` as garbage collection leaves
  // them and writes all of them, pending ones included; collects the ranges
  // that adds to the delete set in s_.gen.
  template <class Out>
  void write_list(List& l, Out& out) {
    auto& gen = s_.gen;
    const auto& dels = l.deletes;
    size_t cursor = 0;
    for (size_t k = 0; k < l.structs.size(); ++k) {
      const Struct& s = l.structs[k];
      if (k >= l.integrated) {
        out.push(s);
        continue;
      }
      if (s_.nodes[l.base + k].flags & kGc) {
        out.push_gc(s.clock, s.len);
        gen.push_back({s.clock, s.len});
        continue;
      }
      if (s.content.kind == ContentKind::deleted) {
        out.push(s);
        gen.push_back({s.clock, s.len});
        continue;
      }
      // Split at the edges of deleted ranges; deleted pieces keep only
      // their length.
      const uint64_t end = s.end();
      while (cursor < dels.size() && dels[cursor].clock + dels[cursor].len <= s.clock) ++cursor;
      if (cursor == dels.size() || dels[cursor].clock >= end) {
        out.push(s);
        continue;
      }
      auto piece = [&](uint64_t from, uint64_t to) {
        return from == s.clock && to == end ? s : slice(s, from, to, l.client, pool_);
      };
      for (size_t it = cursor, pos = s.clock; pos < end; ++it) {
        if (it == dels.size() || dels[it].clock >= end) {
          out.push(piece(pos, end));
          break;
        }
        uint64_t from = std::max(dels[it].clock, pos), to = std::min(dels[it].clock + dels[it].len, end);
        if (from > pos) out.push(piece(pos, from));
        Struct d = piece(from, to);
        d.content = Content{};
        out.push(d);
        gen.push_back({from, to - from});
        pos = to;
      }
    }
    out.finish();
  }

  // Collects what write_list() writes, with its client.
  class Collector {
   public:
    Collector(std::vector<Tagged>& out, uint64_t client) : out_(out), client_(client) {}
    void push(const Struct& s) { out_.push_back({client_, s}); }
    void push_gc(uint64_t clock, uint64_t len) {
      Struct g;
      g.clock = clock;
      g.len = len;
      out_.push_back({client_, g});
    }
    void finish() {}

   private:
    std::vector<Tagged>& out_;
    uint64_t client_;
  };

  // Writes the delete set: the inputs' ranges and what garbage collection added.
  void write_deletes() {
    UpdateWriter& w = s_.writer;
    size_t with_ranges = 0;
    for (const List& l : lists()) with_ranges += l.out_end > l.out_begin;
    w.deletes(with_ranges);
    for (const List& l : lists()) {
      if (l.out_end > l.out_begin) {
        w.client_deletes(l.client, std::span(s_.out_ranges.data() + l.out_begin, l.out_end - l.out_begin));
      }
    }
  }

  // Writes the answer as the reference library does when the state's pending
  // structures were not retried: what it integrated (the lists), merged with
  // what stays pending, the state's merged with the update's first.
  std::vector<uint8_t> encode_keeping_pending() {
    auto& stored = s_.tagged[0];
    auto& state_pending = s_.tagged[1];
    auto& rest = s_.tagged[2];
    auto& pending = s_.tagged[3];
    auto& all = s_.tagged[4];
    for (auto& v : s_.tagged) v.clear();
    s_.out_ranges.clear();
    for (List& l : lists()) {
      s_.gen.clear();
      Collector c(stored, l.client);
      if (!l.structs.empty()) write_list(l, c);
      l.out_begin = s_.out_ranges.size();
      merge_ranges(l.deletes, s_.gen, s_.out_ranges);
      l.out_end = s_.out_ranges.size();
    }
    for (const Group& g : s_.groups) {
      for (const Struct& s : g.pending) state_pending.push_back({g.client, s});
      for (const Struct& s : g.rest) rest.push_back({g.client, s});
    }
    merge_like_yjs(state_pending, rest, pool_, pending);
    merge_like_yjs(stored, pending, pool_, all);
    UpdateWriter& w = s_.writer;
    size_t clients = 0;
    for (size_t i = 0; i < all.size(); ++i) clients += i == 0 || all[i].client != all[i - 1].client;
    w.clients(clients);
    for (size_t i = 0; i < all.size();) {
      size_t j = i;
      while (j < all.size() && all[j].client == all[i].client) ++j;
      ListWriter out(w, pool_);
      w.begin_client(all[i].client, all[i].s.clock);
      for (size_t k = i; k < j; ++k) {
        if (all[k].s.kind != StructKind::skip) out.push(all[k].s);
      }
      out.finish();
      w.end_client();
      i = j;
    }
    write_deletes();
    return w.finish();
  }

  // Writes everything, pending structures included, as one update.
  std::vector<uint8_t> encode() {
    UpdateWriter& w = s_.writer;
    size_t with_structs = 0;
    for (const List& l : lists()) with_structs += !l.structs.empty();
    w.clients(with_structs);
    s_.out_ranges.clear();
    for (List& l : lists()) {
      s_.gen.clear();
      if (!l.structs.empty()) {
        ListWriter out(w, pool_);
        w.begin_client(l.client, l.structs.front().clock);
        write_list(l, out);
        w.end_client();
      }
      l.out_begin = s_.out_ranges.size();
      merge_ranges(l.deletes, s_.gen, s_.out_ranges);
      l.out_end = s_.out_ranges.size();
    }
    write_deletes();
    return w.finish();
  }

  Scratch& s_;
  Pool& pool_;
  bool keep_pending_ = false;
};

}  // namespace

base::Result<std::vector<uint8_t>> apply_update(std::optional<std::span<const uint8_t>> state,
                                                std::span<const uint8_t> update) {
  Scratch& s = scratch();
  s.reset();
  const size_t input_bytes = (state ? state->size() : 0) + update.size();
  if (state) {
    Reading r(s, false);
    const char* e = read_update(*state, s.pool, r);
    r.close();
    if (e) {
      settle(s, input_bytes);
      return base::err(std::string("prior state decode: ") + e);
    }
  }
  Reading r(s, true);
  const char* e = read_update(update, s.pool, r);
  r.close();
  if (e) {
    settle(s, input_bytes);
    return base::err(std::string("update decode: ") + e);
  }
  auto out = Fold(s).run();
  settle(s, input_bytes);
  return out;
}

}  // namespace sync::yjs
}  // namespace quorvel
