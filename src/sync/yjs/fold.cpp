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
#include <algorithm>
#include <limits>
#include <queue>
#include <string>
#include <unordered_map>

#include "sync/yjs/update.hpp"
#include "sync/yjs/yjs.hpp"

inline namespace quorvel {
namespace sync::yjs {

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();


// One client's structures from two updates as one list: where both cover a
// clock, the first update's piece wins, except that a GC beats an item (it
// has no dependencies, so a fresh document integrates it whichever came
// first).
std::vector<Struct> merge_lists(std::vector<Struct>& a, std::vector<Struct>& b, uint64_t client, Pool& pool) {
  auto no_skips = [](const std::vector<Struct>& v) {
    return std::none_of(v.begin(), v.end(), [](const Struct& s) { return s.kind == StructKind::skip; });
  };
  // The common cases need no slicing: one side only, or the update's
  // structures all after the state's.
  if (b.empty() && no_skips(a)) return std::move(a);
  if (a.empty() && no_skips(b)) return std::move(b);
  if (!a.empty() && !b.empty() && a.back().end() <= b.front().clock && no_skips(a) && no_skips(b)) {
    a.insert(a.end(), b.begin(), b.end());
    return std::move(a);
  }
  std::vector<Struct> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  uint64_t pos = 0;
  auto skip_done = [&pos](const std::vector<Struct>& v, size_t& k) {
    while (k < v.size() && (v[k].kind == StructKind::skip || v[k].end() <= pos)) ++k;
  };
  for (;;) {
    skip_done(a, i);
    skip_done(b, j);
    const Struct* pa = i < a.size() ? &a[i] : nullptr;
    const Struct* pb = j < b.size() ? &b[j] : nullptr;
    if (!pa && !pb) break;
    pos = std::min(pa ? std::max(pa->clock, pos) : kNone, pb ? std::max(pb->clock, pos) : kNone);
    bool ca = pa && pa->clock <= pos;
    bool cb = pb && pb->clock <= pos;
    bool from_a = ca && !(cb && pb->kind == StructKind::gc && pa->kind != StructKind::gc);
    const Struct& w = from_a ? *pa : *pb;
    uint64_t stop = w.end();
    if (w.kind != StructKind::gc) {
      if (from_a) {
        for (size_t k = j; k < b.size() && b[k].clock < stop; ++k) {
          if (b[k].kind == StructKind::gc && b[k].clock > pos) {
            stop = b[k].clock;
            break;
          }
        }
      } else if (pa && pa->clock < stop) {
        stop = pa->clock;
      }
    }
    if (pos == w.clock && stop == w.end()) {
      out.push_back(w);
    } else {
      out.push_back(slice(w, pos, stop, client, pool));
    }
    pos = stop;
  }
  return out;
}

// Delete ranges of one client, sorted and merged as the reference library
// merges delete sets.
void sort_and_merge(std::vector<DeleteRange>& r) {
  std::sort(r.begin(), r.end(), [](const DeleteRange& x, const DeleteRange& y) { return x.clock < y.clock; });
  size_t j = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    if (j > 0 && r[j - 1].clock + r[j - 1].len >= r[i].clock) {
      r[j - 1].len = std::max(r[j - 1].len, r[i].clock + r[i].len - r[j - 1].clock);
    } else {
      r[j++] = r[i];
    }
  }
  r.resize(j);
}

struct List {
  uint64_t client = 0;
  std::vector<Struct> structs;
  std::vector<DeleteRange> deletes;  // of the inputs, sorted and merged
  size_t base = 0;                   // index of structs[0] among all structures
  size_t integrated = 0;             // structs[0, integrated) a fresh document integrates
  uint64_t state = 0;                // clock after the integrated ones
  bool queued = false;
  // Clients waiting for this one to pass a clock.
  std::priority_queue<std::pair<uint64_t, size_t>, std::vector<std::pair<uint64_t, size_t>>,
                      std::greater<>>
      waiters;
};

class Fold {
 public:
  explicit Fold(Pool& pool) : pool_(pool) {}

  std::vector<uint8_t> run(Update* prior, Update& update) {
    merge(prior, update);
    integrate();
    resolve_parents();
    return encode();
  }

 private:
  List* list_of(uint64_t client) {
    auto it = index_.find(client);
    return it == index_.end() ? nullptr : &lists_[it->second];
  }

  List& ensure(uint64_t client) {
    auto [it, fresh] = index_.emplace(client, lists_.size());
    if (fresh) lists_.emplace_back().client = client;
    return lists_[it->second];
  }

  void merge(Update* prior, Update& update) {
    std::unordered_map<uint64_t, std::pair<std::vector<Struct>*, std::vector<Struct>*>> by_client;
    if (prior) {
      for (auto& cs : prior->clients) by_client[cs.client].first = &cs.structs;
    }
    for (auto& cs : update.clients) by_client[cs.client].second = &cs.structs;
    lists_.reserve(by_client.size() + (prior ? prior->deletes.size() : 0) + update.deletes.size());
    std::vector<Struct> none;
    for (auto& [client, pair] : by_client) {
      List& l = ensure(client);
      l.structs = merge_lists(pair.first ? *pair.first : none, pair.second ? *pair.second : none, client, pool_);
    }
    for (const Update* u : {static_cast<const Update*>(prior), static_cast<const Update*>(&update)}) {
      if (!u) continue;
      for (const auto& cd : u->deletes) {
        auto& r = ensure(cd.client).deletes;
        r.insert(r.end(), cd.ranges.begin(), cd.ranges.end());
      }
    }
    size_t base = 0;
    for (List& l : lists_) {
      sort_and_merge(l.deletes);
      l.base = base;
      base += l.structs.size();
    }
    total_ = base;
  }

  // The global index of the integrated structure holding `id`, or kNone.
  size_t find(Id id, size_t hint = kNone) {
    // Most origins are the structure just before (typing).
    if (hint != kNone) {
      const Struct& prev = at(hint);
      if (prev.clock <= id.clock && id.clock < prev.end() && list_at(hint).client == id.client) return hint;
    }
    List* l = list_of(id.client);
    if (!l || id.clock >= l->state) return kNone;
    auto begin = l->structs.begin(), end = begin + l->integrated;
    auto it = std::upper_bound(begin, end, id.clock, [](uint64_t c, const Struct& s) { return c < s.clock; });
    return l->base + size_t(it - begin) - 1;
  }

  // The list holding global index `g` (empty lists share their base with
  // the next list, so the last list starting at or before `g` is the one).
  List& list_at(size_t g) {
    return lists_[size_t(std::upper_bound(bases_.begin(), bases_.end(), g) - bases_.begin()) - 1];
  }
  Struct& at(size_t g) {
    List& l = list_at(g);
    return l.structs[g - l.base];
  }

  static bool covers(const std::vector<DeleteRange>& r, uint64_t clock) {
    auto it = std::upper_bound(r.begin(), r.end(), clock, [](uint64_t c, const DeleteRange& d) { return c < d.clock; });
    return it != r.begin() && clock < (it - 1)->clock + (it - 1)->len;
  }

  // The first dependency of `s` (of list `self`) that is not integrated yet:
  // its list and clock. Answers {kNone, 0} when none is missing and
  // {kNone, 1} when it can never arrive.
  std::pair<size_t, uint64_t> missing(const Struct& s, const List& self) {
    auto check = [&](Id id) -> std::pair<size_t, uint64_t> {
      if (id.client == self.client) {
        // Same-client references point backwards in a well-formed update.
        return id.clock < s.clock ? std::pair{kNone, uint64_t(0)} : std::pair{kNone, uint64_t(1)};
      }
      auto it = index_.find(id.client);
      if (it == index_.end()) return {kNone, 1};
      if (lists_[it->second].state > id.clock) return {kNone, 0};
      return {it->second, id.clock};
    };
    if (s.kind != StructKind::item) return {kNone, 0};
    if (s.has_origin) {
      auto m = check(s.origin);
      if (m != std::pair{kNone, uint64_t(0)}) return m;
    }
    if (s.has_right) {
      auto m = check(s.right);
      if (m != std::pair{kNone, uint64_t(0)}) return m;
    }
    if (s.parent == ParentKind::id) return check(s.parent_id);
    return {kNone, 0};
  }

  // Integrates as far as dependencies allow, each client in clock order from
  // clock 0; a client blocked on another waits until that one passes the
  // clock it needs. Records the integration order, which is a topological
  // order of the dependencies.
  void integrate() {
    std::vector<size_t> queue;
    for (size_t k = 0; k < lists_.size(); ++k) {
      queue.push_back(k);
      lists_[k].queued = true;
    }
    while (!queue.empty()) {
      size_t k = queue.back();
      queue.pop_back();
      List& l = lists_[k];
      l.queued = false;
      while (l.integrated < l.structs.size()) {
        const Struct& s = l.structs[l.integrated];
        if (s.clock != l.state) break;  // a gap: never filled
        auto [dep, clock] = missing(s, l);
        if (dep != kNone) {
          lists_[dep].waiters.push({clock, k});
          break;
        }
        if (clock == 1) break;  // can never integrate
        l.state = s.end();
        order_.push_back(l.base + l.integrated);
        ++l.integrated;
      }
      while (!l.waiters.empty() && l.waiters.top().first < l.state) {
        size_t w = l.waiters.top().second;
        l.waiters.pop();
        if (!lists_[w].queued) {
          lists_[w].queued = true;
          queue.push_back(w);
        }
      }
    }
  }

  // For each integrated item, its parent type and whether it ends up a GC
  // range: its origin or right origin is one, its parent is not a live type,
  // or an ancestor is deleted.
  void resolve_parents() {
    bases_.clear();
    for (const List& l : lists_) bases_.push_back(l.base);
    constexpr size_t kRoot = kNone - 1;
    parent_.assign(total_, kNone);
    gc_.assign(total_, 0);
    for (size_t g : order_) {
      Struct& s = at(g);
      if (s.kind != StructKind::item) {
        gc_[g] = 1;
        continue;
      }
      size_t left = s.has_origin ? find(s.origin, g > 0 ? g - 1 : kNone) : kNone;
      size_t right = s.has_right ? find(s.right) : kNone;
      if ((left != kNone && gc_[left]) || (right != kNone && gc_[right])) {
        gc_[g] = 1;
        continue;
      }
      size_t parent = kNone;
      if (left != kNone) {
        parent = parent_[left];
      } else if (right != kNone) {
        parent = parent_[right];
      } else if (s.parent == ParentKind::root) {
        parent = kRoot;
      } else if (s.parent == ParentKind::id) {
        size_t p = find(s.parent_id);
        if (p == kNone || gc_[p] || at(p).content.kind != ContentKind::type) {
          gc_[g] = 1;
          continue;
        }
        parent = p;
      }
      parent_[g] = parent;
      if (parent != kNone && parent != kRoot) {
        if (gc_[parent] || covers(list_at(parent).deletes, at(parent).clock)) gc_[g] = 1;
      }
    }
  }

  // Rewrites integrated structures as garbage collection leaves them and
  // writes everything, pending structures included, as one update.
  std::vector<uint8_t> encode() {
    Update out;
    for (List& l : lists_) {
      ClientDeletes cd{l.client, l.deletes};
      ClientStructs cs{l.client, {}};
      auto& v = cs.structs;
      v.reserve(l.structs.size());
      auto push = [&](Struct s) {
        if (!v.empty() && v.back().end() < s.clock) {
          Struct skip;
          skip.kind = StructKind::skip;
          skip.clock = v.back().end();
          skip.len = s.clock - skip.clock;
          v.push_back(skip);
        }
        if (s.kind == StructKind::gc && !v.empty() && v.back().kind == StructKind::gc && v.back().end() == s.clock) {
          v.back().len += s.len;
          return;
        }
        v.push_back(s);
      };
      for (size_t k = 0; k < l.structs.size(); ++k) {
        const Struct& s = l.structs[k];
        if (k >= l.integrated) {
          push(s);
          continue;
        }
        if (gc_[l.base + k]) {
          Struct gc;
          gc.kind = StructKind::gc;
          gc.clock = s.clock;
          gc.len = s.len;
          push(gc);
          cd.ranges.push_back({s.clock, s.len});
          continue;
        }
        if (s.content.kind == ContentKind::deleted) {
          push(s);
          cd.ranges.push_back({s.clock, s.len});
          continue;
        }
        // Split at the edges of deleted ranges; deleted pieces keep only
        // their length.
        const uint64_t end = s.end();
        auto piece = [&](uint64_t from, uint64_t to) {
          return from == s.clock && to == end ? s : slice(s, from, to, l.client, pool_);
        };
        auto it = std::partition_point(l.deletes.begin(), l.deletes.end(),
                                       [&](const DeleteRange& d) { return d.clock + d.len <= s.clock; });
        for (uint64_t pos = s.clock; pos < end; ++it) {
          if (it == l.deletes.end() || it->clock >= end) {
            push(piece(pos, end));
            break;
          }
          uint64_t from = std::max(it->clock, pos), to = std::min(it->clock + it->len, end);
          if (from > pos) push(piece(pos, from));
          Struct d = piece(from, to);
          d.content = Content{};
          push(d);
          cd.ranges.push_back({from, to - from});
          pos = to;
        }
      }
      sort_and_merge(cd.ranges);
      out.clients.push_back(std::move(cs));
      out.deletes.push_back(std::move(cd));
    }
    return encode_update(out, pool_);
  }

  Pool& pool_;
  std::vector<List> lists_;
  std::unordered_map<uint64_t, size_t> index_;
  std::vector<size_t> bases_;
  std::vector<size_t> order_;
  std::vector<size_t> parent_;
  std::vector<uint8_t> gc_;
  size_t total_ = 0;
};

}  // namespace

base::Result<std::vector<uint8_t>> apply_update(std::optional<std::span<const uint8_t>> state,
                                                std::span<const uint8_t> update) {
  Pool pool;
  std::optional<Update> prior;
  if (state) {
    auto r = decode_update(*state, pool);
    if (!r) return base::err("prior state decode: " + r.error());
    prior = std::move(*r);
  }
  auto u = decode_update(update, pool);
  if (!u) return base::err("update decode: " + u.error());
  return Fold(pool).run(prior ? &*prior : nullptr, *u);
}

}  // namespace sync::yjs
}  // namespace quorvel
