#include "platform/access_checks_for_testing.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnbeck::platform {
namespace {

constexpr unsigned kDropped =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

bool get_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

EnforcedAccessChecks::EnforcedAccessChecks() {
  __user_cap_data_struct data[2] = {};
  if (!get_caps(data)) return;
  saved_effective_[0] = data[0].effective;
  saved_effective_[1] = data[1].effective;
  data[0].effective &= ~kDropped;
  active_ = set_caps(data);
}

EnforcedAccessChecks::~EnforcedAccessChecks() {
  if (!active_) return;
  __user_cap_data_struct data[2] = {};
  if (!get_caps(data)) return;
  data[0].effective = saved_effective_[0];
  data[1].effective = saved_effective_[1];
  (void)set_caps(data);
}

}  // namespace tarnbeck::platform
