// The settings the program handed to the session library, kept for the
// status reports and the uploads that run later on other threads.
#include "extender/settings.hpp"

#include <mutex>
#include <utility>

namespace orv::extender {

namespace {

// Set at start, read by every report and upload: copied under the lock.
struct Slots {
  std::mutex m;
  StatusSettings status;
  UpgradeSettings upgrade;
};

Slots& slots() {
  static Slots* s = new Slots();
  return *s;
}

}  // namespace

void SetStatusSettings(StatusSettings s) {
  std::lock_guard lk(slots().m);
  slots().status = std::move(s);
}

StatusSettings CurrentStatusSettings() {
  std::lock_guard lk(slots().m);
  return slots().status;
}

void SetUpgradeSettings(UpgradeSettings s) {
  std::lock_guard lk(slots().m);
  slots().upgrade = std::move(s);
}

UpgradeSettings CurrentUpgradeSettings() {
  std::lock_guard lk(slots().m);
  return slots().upgrade;
}

}  // namespace orv::extender
