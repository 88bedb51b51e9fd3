// OVERVIEW: permission bits that bind a test even when it runs as root.
//
// Root passes every permission check through the capabilities CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH and CAP_FOWNER, so a folder made unreadable with chmod stays readable to
// it, and it may change the mode of another user's file. While an EnforcedAccessChecks object
// is alive, the calling thread holds none of them in its effective set (they stay permitted and
// come back at destruction), and the kernel applies mode bits and ownership to it as to any
// other user. For tests only; other threads are not affected.
#pragma once

namespace tarnbeck::platform {

class EnforcedAccessChecks {
 public:
  EnforcedAccessChecks();
  ~EnforcedAccessChecks();
  EnforcedAccessChecks(const EnforcedAccessChecks&) = delete;
  EnforcedAccessChecks& operator=(const EnforcedAccessChecks&) = delete;

  // False when the capabilities could not be read or changed (then nothing was changed).
  bool active() const { return active_; }

 private:
  bool active_ = false;
  unsigned saved_effective_[2] = {0, 0};
};

}  // namespace tarnbeck::platform
