// The settings the program handed to the session library, kept for the
// status reports and the uploads that run later on other threads.
#include "extender/settings.hpp"

#include <mutex>
#include <utility>

#include "misc/mutex.hpp"

namespace orv::extender {

namespace {

// Set at start, read by every report and upload: copied under the lock.
struct Slots {
  misc::Mutex m;
  StatusSettings status GUARDED_BY(m);
  UpgradeSettings upgrade GUARDED_BY(m);
};

Slots& slots() {
  static Slots* s = new Slots();
  return *s;
}

}  // namespace

void SetStatusSettings(StatusSettings s) {
  Slots& sl = slots();
  misc::MutexLock lk(sl.m);
  sl.status = std::move(s);
}

StatusSettings CurrentStatusSettings() {
  Slots& sl = slots();
  misc::MutexLock lk(sl.m);
  return sl.status;
}

void SetUpgradeSettings(UpgradeSettings s) {
  Slots& sl = slots();
  misc::MutexLock lk(sl.m);
  sl.upgrade = std::move(s);
}

UpgradeSettings CurrentUpgradeSettings() {
  Slots& sl = slots();
  misc::MutexLock lk(sl.m);
  return sl.upgrade;
}

}  // namespace orv::extender
