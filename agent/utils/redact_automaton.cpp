#include "agent/utils/redact_automaton.h"

#include <algorithm>

namespace utils::redaction {

void Automaton::Add(std::string_view form) {
  uint32_t node = 0;
  size_t i = 0;
  for (; i < form.size(); ++i) {
    const uint32_t next = Child(node, static_cast<unsigned char>(form[i]));
    if (next == 0) break;
    node = next;
  }
  // The arrays grow geometrically (Build gives back what they hold beyond the nodes), so adding
  // the forms of a group costs their size, however many they are.
  for (; i < form.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(form[i]);
    const auto next = static_cast<uint32_t>(node_.size());
    if (node == 0) {
      root_[b] = next;
    } else if (!(node_[node].flags & kChain) && node + 1 == next) {
      node_[node].flags |= kChain;
    } else {
      node_[node].flags |= kExtra;
      extra_.emplace(Key(node, b), next);
      extra_list_.push_back({node, next});
    }
    node_.push_back({b, 0});
    depth_.push_back(static_cast<uint32_t>(i + 1));
    node = next;
  }
  node_[node].flags |= kTerminal;
}

std::vector<std::pair<uint32_t, uint32_t>>::const_iterator Automaton::FirstExtra(
    uint32_t node) const {
  return std::lower_bound(extra_list_.begin(), extra_list_.end(),
                          std::pair<uint32_t, uint32_t>{node, 0});
}

// Breadth first, so that a node's parent, and every node shallower than it, has its link when
// the node's is looked for: the node's link is the child by the node's byte of the deepest state
// on the parent's chain of links that has one. A node's longest form is its own when a form ends
// there, else that of its link.
void Automaton::Build() {
  node_.shrink_to_fit();
  depth_.shrink_to_fit();
  extra_list_.shrink_to_fit();
  const size_t n = node_.size();
  fail_.assign(n, 0);
  out_.clear();
  deep_.reset();
  std::sort(extra_list_.begin(), extra_list_.end());
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (uint32_t c : root_) {
    if (c != 0) queue.push_back(c);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t x = queue[head];
    auto visit = [&](uint32_t c) {
      const unsigned char b = node_[c].byte;
      deep_.set(b);
      uint32_t f = fail_[x];
      while (f != 0 && Child(f, b) == 0) f = fail_[f];
      const uint32_t link = f != 0 ? Child(f, b) : root_[b];
      fail_[c] = link == c ? 0 : link;
      const uint32_t l = fail_[c];
      if (l != 0 && (node_[l].flags & (kTerminal | kOut))) {
        node_[c].flags |= kOut;
        out_[c] = (node_[l].flags & kTerminal) ? l : out_[l];
      } else {
        node_[c].flags &= static_cast<uint8_t>(~kOut);
      }
      queue.push_back(c);
    };
    if (node_[x].flags & kChain) visit(x + 1);
    if (node_[x].flags & kExtra) {
      for (auto it = FirstExtra(x); it != extra_list_.end() && it->first == x; ++it) {
        visit(it->second);
      }
    }
  }
}

}  // namespace utils::redaction
