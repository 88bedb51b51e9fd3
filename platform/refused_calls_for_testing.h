// OVERVIEW: a test that must see what a program does when the system refuses it something (no
// descriptor left for a socket) makes the call fail for the rest of its process, usually a
// death-test child, without touching the calls the sanitizers and the test kit need.
#pragma once

namespace tarnbeck::platform {

// Makes every later socket() of this process fail with |error| (an errno value). False when the
// kernel takes no such filter here. Irreversible: call it in a child process.
bool refuse_sockets_from_now_on(int error);

}  // namespace tarnbeck::platform
