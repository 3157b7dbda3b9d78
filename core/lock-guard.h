/* Holds a pthread mutex for one scope (C++ only; needs no C++ runtime, unlike std::mutex
 * with std::lock_guard, which the plug-ins cannot carry). */
#ifndef VQ_CORE_LOCK_GUARD_H
#define VQ_CORE_LOCK_GUARD_H

#include <pthread.h>

namespace vq {
class lock_guard {
  public:
    explicit lock_guard(pthread_mutex_t *mutex) : mutex_(mutex), error_(pthread_mutex_lock(mutex))
    {
    }
    ~lock_guard()
    {
        if (error_ == 0)
            pthread_mutex_unlock(mutex_);
    }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

    /* 0 when the mutex is held, else the error of pthread_mutex_lock (nothing to unlock then):
     * for callers that must report a failed lock. */
    int error() const { return error_; }

  private:
    pthread_mutex_t *mutex_;
    int error_;
};
} // namespace vq

#endif
