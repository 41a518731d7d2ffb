// Clang's thread-safety analysis (-Wthread-safety): which mutex guards a member, which a
// function needs held. Empty on other compilers, so they cost nothing there.
//
// std::mutex carries no capability attribute in libstdc++, so guarded state uses ovx::Mutex
// and ovx::MutexLock below, which the analysis understands.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define OVX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OVX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OVX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OVX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OVX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) OVX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) OVX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) OVX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) OVX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OVX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS OVX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ovx {

// A std::mutex the analysis can follow.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // For condition variables, which need the standard type.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope; wait() lets a condition variable release and retake it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}

  template <typename Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }
  template <typename Duration, typename Predicate>
  bool wait_for(std::condition_variable& cv, Duration timeout, Predicate ready) {
    return cv.wait_for(lock_, timeout, std::move(ready));
  }
  void wait(std::condition_variable& cv) { cv.wait(lock_); }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace ovx
