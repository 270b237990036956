// Keeps the objects a recorded submission uses alive until the submission has completed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace aerolith::graphics::vulkan {

class SubmissionKeepAlive {
 public:
  SubmissionKeepAlive() { spares_.reserve(8); }

  template <typename T>
  void Hold(uint64_t serial, std::shared_ptr<T> object) {
    if (!object) return;
    auto it = entries_.find(serial);
    if (it == entries_.end()) {
      if (!spares_.empty()) {
        // The spare keeps its map node as well as its vector's capacity: a new serial allocates nothing.
        Node node = std::move(spares_.back());
        spares_.pop_back();
        node.key() = serial;
        it = entries_.insert(std::move(node)).position;
      } else {
        it = entries_.emplace(serial, std::vector<std::shared_ptr<void>>{}).first;
      }
    }
    it->second.push_back(std::shared_ptr<void>(std::move(object)));
  }

  void Retire(uint64_t completedSerial) {
    while (!entries_.empty() && entries_.begin()->first <= completedSerial) {
      Node node = entries_.extract(entries_.begin());
      node.mapped().clear();
      if (spares_.size() <= 7) spares_.push_back(std::move(node));
    }
  }

  size_t spareCount() const { return spares_.size(); }
  size_t heldCount(uint64_t serial) const {
    auto it = entries_.find(serial);
    return it == entries_.end() ? 0 : it->second.size();
  }
  bool empty() const { return entries_.empty(); }
  // Capacity of the spare vector that the next new serial would take (0 when none is kept).
  size_t nextSpareCapacity() const { return spares_.empty() ? 0 : spares_.back().mapped().capacity(); }

 private:
  using Map = std::map<uint64_t, std::vector<std::shared_ptr<void>>>;
  using Node = Map::node_type;
  Map entries_;
  std::vector<Node> spares_;
};

}  // namespace aerolith::graphics::vulkan
