/*
 * Achievements and notification callbacks live in two ordered maps behind one mutex. An unlock
 * flips the stored flag, then passes a copied event to the callbacks registered at that moment, in
 * order of their ids.
 */
#include "kernel/achievement_manager.h"

namespace ziv::system {

uint64_t AchievementManager::RegisterNotificationCallback(NotificationCallback callback) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(callback));
  return id;
}

void AchievementManager::UnregisterCallback(uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

void AchievementManager::SetAchievement(const Achievement& achievement) {
  std::lock_guard lock(mutex_);
  // Replaces the whole record, its unlocked flag included, so storing an id again as locked lets
  // Unlock succeed for it once more.
  achievements_[achievement.id] = achievement;
}

bool AchievementManager::Unlock(uint32_t title_id, uint32_t achievement_id) {
  std::vector<NotificationCallback> callbacks;
  AchievementEvent event;
  {
    std::lock_guard lock(mutex_);
    auto it = achievements_.find(achievement_id);
    if (it == achievements_.end() || it->second.unlocked) return false;
    it->second.unlocked = true;
    event = {title_id, it->second};
    // Copied under the lock, so a callback that another thread unregisters after this point can
    // still receive this event.
    for (auto& [id, callback] : callbacks_) callbacks.push_back(callback);
  }
  // Callbacks run outside the lock: they may unregister themselves.
  for (auto& callback : callbacks) callback(event);
  return true;
}

std::vector<Achievement> AchievementManager::achievements() const {
  std::lock_guard lock(mutex_);
  std::vector<Achievement> list;
  for (auto& [id, a] : achievements_) list.push_back(a);
  return list;
}

}  // namespace ziv::system
