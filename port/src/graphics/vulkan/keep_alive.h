// Keeps the objects a recorded submission uses alive until the submission has completed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace aerolith::graphics::vulkan {

class SubmissionKeepAlive {
 public:
  template <typename T>
  void Hold(uint64_t serial, std::shared_ptr<T> object) {
    if (!object) return;
    auto it = entries_.find(serial);
    if (it == entries_.end()) {
      std::vector<std::shared_ptr<void>> list;
      if (!spares_.empty()) {
        list = std::move(spares_.back());
        spares_.pop_back();
      }
      it = entries_.emplace(serial, std::move(list)).first;
    }
    it->second.push_back(std::shared_ptr<void>(std::move(object)));
  }

  void Retire(uint64_t completedSerial) {
    while (!entries_.empty() && entries_.begin()->first <= completedSerial) {
      auto node = entries_.extract(entries_.begin());
      node.mapped().clear();
      if (spares_.size() <= 7) spares_.push_back(std::move(node.mapped()));
    }
  }

  size_t spareCount() const { return spares_.size(); }
  size_t heldCount(uint64_t serial) const {
    auto it = entries_.find(serial);
    return it == entries_.end() ? 0 : it->second.size();
  }
  bool empty() const { return entries_.empty(); }
  // Capacity of the spare vector that the next new serial would take (0 when none is kept).
  size_t nextSpareCapacity() const { return spares_.empty() ? 0 : spares_.back().capacity(); }

 private:
  std::map<uint64_t, std::vector<std::shared_ptr<void>>> entries_;
  std::vector<std::vector<std::shared_ptr<void>>> spares_;
};

}  // namespace aerolith::graphics::vulkan
