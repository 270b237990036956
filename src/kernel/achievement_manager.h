// The title's achievements and the notices the UI shows when one is unlocked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ziv::system {

struct Achievement {
  uint32_t id = 0;
  std::string label;
  std::string description;
  uint32_t gamerscore = 0;
  bool unlocked = false;
};

struct AchievementEvent {
  uint32_t title_id = 0;
  Achievement achievement;
};

class AchievementManager {
 public:
  using NotificationCallback = std::function<void(const AchievementEvent&)>;

  // Ids start at 1; 0 is never handed out.
  uint64_t RegisterNotificationCallback(NotificationCallback callback);
  void UnregisterCallback(uint64_t id);

  // Adds the achievement (or replaces the one with its id).
  void SetAchievement(const Achievement& achievement);
  // Unlocks an achievement of the title and tells every callback; false when the id is unknown or already unlocked.
  bool Unlock(uint32_t title_id, uint32_t achievement_id);
  std::vector<Achievement> achievements() const;

 private:
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, NotificationCallback> callbacks_;
  std::map<uint32_t, Achievement> achievements_;
};

}  // namespace ziv::system
