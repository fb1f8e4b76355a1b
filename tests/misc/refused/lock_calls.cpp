// Uses of guarded state the compiler must refuse (-Wthread-safety), one per
// CASE, and CASE 0: the same state used right, which must compile. run.cmake
// compiles each case and looks for the word after "refused:" in the
// compiler's message.
#include <deque>

#include "misc/mutex.hpp"

namespace orv {

class Queue {
 public:
  void Push(int v) {
#if CASE == 0
    misc::MutexLock lk(m_);
    items_.push_back(v);
    popLocked();
    lk.Unlock();
    lk.Lock();
    items_.push_back(v);
    ready_.NotifyOne();
#elif CASE == 1  // refused: thread-safety-analysis
    items_.push_back(v);
#elif CASE == 2  // refused: thread-safety-analysis
    popLocked();
#elif CASE == 3  // refused: thread-safety-analysis
    misc::MutexLock lk(m_);
    lk.Unlock();
    items_.push_back(v);
#endif
  }
  int WaitPop() {
    misc::MutexLock lk(m_);
    while (items_.empty()) ready_.Wait(lk);
    return popLocked();
  }
  int Count() {
#if CASE == 4  // refused: thread-safety-analysis
    misc::ReaderLock lk(sm_);
    return ++count_;
#else
    {
      misc::WriterLock lk(sm_);
      ++count_;
    }
    misc::ReaderLock lk(sm_);
    return count_;
#endif
  }

 private:
  int popLocked() REQUIRES(m_) {
    const int v = items_.front();
    items_.pop_front();
    return v;
  }
  misc::Mutex m_;
  misc::CondVar ready_;
  std::deque<int> items_ GUARDED_BY(m_);
  misc::SharedMutex sm_;
  int count_ GUARDED_BY(sm_) = 0;
};

}  // namespace orv
