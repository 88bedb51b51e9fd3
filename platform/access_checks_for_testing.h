// OVERVIEW: permission bits that bind a test even when it runs as root.
//
// Root passes every permission check through the capabilities CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH, so a folder made unreadable with chmod stays readable to it. While an
// EnforcedAccessChecks object is alive, the calling thread holds neither capability in its
// effective set (they stay permitted and come back at destruction), and the kernel applies the
// mode bits to it as to any other user. For tests only; other threads are not affected.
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
