// OVERVIEW: tests that mount something (a small tmpfs for a full disk) need a mount namespace
// of their own, tests that give the loopback interface addresses a network namespace, and tests
// that change the host name a UTS namespace.
// rerun_in_private_mount_namespace() runs the calling test again in a child of the test program
// under "unshare -rm" (a user and mount namespace: the mounts vanish with the child) and turns the
// child's result into the parent's; where no such namespace can be made, the test is skipped with
// the reason.
//
//   TEST(DiskFull, Fails) {
//     if (std::getenv(kChild) == nullptr) {
//       testkit::rerun_in_private_mount_namespace(kChild, "DiskFull.Fails");
//       return;
//     }
//     ... mount, then the test itself ...
//   }
#pragma once

namespace tarnbeck::testkit {

// Runs this program with only |test_name| (a gtest filter) and |child_env|=1 set, under
// "unshare -rm", and expects it to pass; a child that skipped, or no namespace, skips.
void rerun_in_private_mount_namespace(const char* child_env, const char* test_name);

// The same under "unshare -rn": a user and network namespace of its own, whose loopback
// interface is down until the child brings it up ("ip link set lo up") and takes whatever
// addresses the child gives it, none of them seen outside.
void rerun_in_private_network_namespace(const char* child_env, const char* test_name);

// The same under "unshare -ru": a user and UTS namespace of its own, whose host name the child
// may set (by writing /proc/sys/kernel/hostname) without changing the machine's.
void rerun_in_private_uts_namespace(const char* child_env, const char* test_name);

}  // namespace tarnbeck::testkit
