#pragma once
// Declarations by key expression, as a tree of chunks: finding those that intersect a key walks only
// the branches that can match it, so a sample or a query costs time in the declarations it matches
// (and the length of its key), not in all that a peer declared. "*" and "**" are branches of their
// own; a chunk that begins with "@" is matched only by itself, as in intersects().

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zarn::client::zenoh::detail {

std::vector<std::string_view> key_chunks(std::string_view key);

template <class V>
class KeyIndex {
 public:
  void insert(std::string_view key, const V& v) { node_for(key)->values.insert(v); }
  void erase(std::string_view key, const V& v) {
    std::vector<std::pair<Node*, std::string>> path;  // each node and its chunk in its parent
    Node* n = &root_;
    for (auto c : key_chunks(key)) {
      auto it = n->children.find(c);
      if (it == n->children.end()) return;
      path.emplace_back(n, it->first);
      n = it->second.get();
    }
    n->values.erase(v);
    // Branches left empty go, so that a flood's memory comes back when its link ends.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      auto child = it->first->children.find(it->second);
      if (!child->second->values.empty() || !child->second->children.empty()) break;
      it->first->children.erase(child);
    }
  }
  bool empty() const { return root_.children.empty() && root_.values.empty(); }

  // Calls f once for each value whose key intersects key; f returns false to stop.
  void visit(std::string_view key, const std::function<bool(const V&)>& f) const {
    Walk w{key_chunks(key), {}, f, false};
    walk(w, &root_, 0);
  }
  bool any(std::string_view key) const {
    bool found = false;
    visit(key, [&](const V&) { return !(found = true); });
    return found;
  }

 private:
  // Chunks are looked up as views of the key, without a copy.
  struct ChunkHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view c) const { return std::hash<std::string_view>()(c); }
  };
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, ChunkHash, std::equal_to<>> children;
    std::set<V> values;
    const Node* child(std::string_view c) const {
      auto it = children.find(c);
      return it == children.end() ? nullptr : it->second.get();
    }
  };
  struct StateHash {
    std::size_t operator()(const std::pair<const Node*, std::size_t>& s) const {
      return std::hash<const void*>()(s.first) ^ (s.second * 0x9e3779b97f4a7c15ull);
    }
  };
  struct Walk {
    std::vector<std::string_view> q;
    std::unordered_set<std::pair<const Node*, std::size_t>, StateHash> seen;
    const std::function<bool(const V&)>& f;
    bool stop;
  };
  static bool verbatim(std::string_view c) { return c.starts_with('@'); }

  Node* node_for(std::string_view key) {
    Node* n = &root_;
    for (auto c : key_chunks(key)) {
      auto it = n->children.find(c);
      if (it == n->children.end()) it = n->children.emplace(std::string(c), std::make_unique<Node>()).first;
      n = it->second.get();
    }
    return n;
  }

  // n: the declarations whose first chunks are consumed; i: the key's next chunk.
  static void walk(Walk& w, const Node* n, std::size_t i) {
    if (w.stop || !w.seen.emplace(n, i).second) return;
    const auto& q = w.q;
    // A declared "**" takes none of the key's chunks, or any run of them that holds no "@" chunk.
    if (const auto* any = n->child("**")) {
      for (std::size_t j = i; j <= q.size(); ++j) {
        walk(w, any, j);
        if (j < q.size() && verbatim(q[j])) break;
      }
    }
    if (i == q.size()) {
      for (const auto& v : n->values)
        if (!w.f(v)) {
          w.stop = true;
          return;
        }
      return;
    }
    const auto c = q[i];
    if (c == "**") {
      walk(w, n, i + 1);  // the key's "**" takes none of the declaration's chunks, or one more
      for (const auto& [dc, child] : n->children)
        if (!verbatim(dc) && dc != "**") walk(w, child.get(), i);
      return;
    }
    if (c == "*") {
      for (const auto& [dc, child] : n->children)
        if (!verbatim(dc) && dc != "**") walk(w, child.get(), i + 1);
      return;
    }
    if (const auto* exact = n->child(c)) walk(w, exact, i + 1);
    if (!verbatim(c))
      if (const auto* one = n->child("*")) walk(w, one, i + 1);
  }

  Node root_;
};

}  // namespace zarn::client::zenoh::detail
