// An Aho-Corasick automaton over bytes: the redactor keeps the forms of its secrets in these.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace utils::redaction {

// A trie of the forms, with failure links; node 0 is the root. A state (a node) stands for the
// longest end of what was read that begins some form, and its failure link for the next shorter
// such end. That is all a search needs: a form ends at a byte exactly when it is the state's
// text or the text of a state on its chain of failure links, and Match names the longest.
//
// Forms are added, then Build computes the links once; the automaton is not changed after that
// (the redactor builds a new one rather than add to one that a search may be reading).
//
// Memory: the nodes of a form that the trie did not hold yet are added one after another, so a
// node's first child is usually the next node (kChain, no table); other children are kept in a
// hash map. A form of n bytes costs about 10 bytes a node.
class Automaton {
 public:
  Automaton() { root_.fill(0); }

  bool Empty() const { return node_.size() == 1; }
  // Makes room for forms of `bytes` bytes in all, added next.
  void Reserve(size_t bytes) {
    node_.reserve(node_.size() + bytes);
    depth_.reserve(depth_.size() + bytes);
  }

  void Add(std::string_view form);
  // Computes the failure links and the longest form that ends at each node.
  void Build();

  // The state after reading `b` in state `s`; each failure link followed counts a step.
  uint32_t Step(uint32_t s, unsigned char b, size_t& steps) const {
    if (s != 0 && !deep_[b]) return root_[b];
    while (s != 0) {
      if (const uint32_t c = Child(s, b); c != 0) return c;
      s = fail_[s];
      ++steps;
    }
    return root_[b];
  }

  // The length of the longest form that ends at state `s`; 0: none.
  uint32_t Match(uint32_t s) const {
    const uint8_t f = node_[s].flags;
    if (f & kTerminal) return depth_[s];
    if (f & kOut) return depth_[out_.find(s)->second];
    return 0;
  }

  // The bytes from the root to state `s`: the length of the longest end of what was read that
  // begins some form.
  uint32_t Depth(uint32_t s) const { return depth_[s]; }
  // The next shorter end of what was read that begins some form (0: none).
  uint32_t Fail(uint32_t s) const { return fail_[s]; }
  // Whether some form goes on past state `s`.
  bool GoesOn(uint32_t s) const { return s == 0 || (node_[s].flags & (kChain | kExtra)) != 0; }

  // The state after reading `b` from the root (0: no form starts with `b`).
  uint32_t Root(unsigned char b) const { return root_[b]; }

  // Calls f(a, b) with the first two bytes of every form of two bytes or more.
  template <typename F>
  void EachStart(F&& f) const {
    for (unsigned a = 0; a < 256; ++a) {
      const uint32_t x = root_[a];
      if (x == 0) continue;
      if (node_[x].flags & kChain) f(static_cast<unsigned char>(a), node_[x + 1].byte);
      if (node_[x].flags & kExtra) {
        for (auto it = FirstExtra(x); it != extra_list_.end() && it->first == x; ++it) {
          f(static_cast<unsigned char>(a), node_[it->second].byte);
        }
      }
    }
  }

 private:
  static constexpr uint8_t kChain = 1;     // the next node is a child
  static constexpr uint8_t kExtra = 2;     // children in extra_
  static constexpr uint8_t kTerminal = 4;  // a form ends here
  static constexpr uint8_t kOut = 8;       // a shorter form ends here too (out_)

  static uint64_t Key(uint32_t node, unsigned char b) { return uint64_t{node} << 8 | b; }

  uint32_t Child(uint32_t node, unsigned char b) const {
    if (node == 0) return root_[b];
    const uint8_t f = node_[node].flags;
    if ((f & kChain) && node_[node + 1].byte == b) return node + 1;
    if (f & kExtra) {
      auto it = extra_.find(Key(node, b));
      if (it != extra_.end()) return it->second;
    }
    return 0;
  }
  std::vector<std::pair<uint32_t, uint32_t>>::const_iterator FirstExtra(uint32_t node) const;

  // The byte and the flags of a node, side by side: a step reads both, and Build, which visits
  // the nodes breadth first (far from the order they are stored in), fetches one line for them.
  struct Node {
    unsigned char byte = 0;  // the byte that leads to it
    uint8_t flags = 0;       // kChain, kExtra, kTerminal, kOut
  };
  std::vector<Node> node_ = {Node{}};
  std::vector<uint32_t> fail_ = {0};                       // the failure link (0: the root)
  std::vector<uint32_t> depth_ = {0};                      // the bytes from the root
  std::array<uint32_t, 256> root_;                         // the root's children
  std::unordered_map<uint64_t, uint32_t> extra_;           // (node, byte) -> child, if kExtra
  std::vector<std::pair<uint32_t, uint32_t>> extra_list_;  // (node, child), sorted by Build
  std::unordered_map<uint32_t, uint32_t> out_;  // node -> the longest form ending there, if kOut
  std::bitset<256> deep_;                       // bytes that lead to nodes below the root's
};

}  // namespace utils::redaction
