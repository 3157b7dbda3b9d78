/* Holds a pthread mutex for one scope (C++ only; needs no C++ runtime, unlike std::mutex
 * with std::lock_guard, which the plug-ins cannot carry). */
#ifndef VQ_CORE_LOCK_GUARD_H
#define VQ_CORE_LOCK_GUARD_H

#include <pthread.h>

namespace vq {
class lock_guard {
  public:
    explicit lock_guard(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~lock_guard() { pthread_mutex_unlock(mutex_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

  private:
    pthread_mutex_t *mutex_;
};
} // namespace vq

#endif
