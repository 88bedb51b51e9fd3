// For tests of work that starts threads of its own: while a ThreadsCannotStart lives, every new
// thread of the process fails to start (std::thread throws std::system_error), because the
// default stack it asks for is larger than the address space. Threads already running are not
// touched. Not thread-safe: make one only while no other test thread starts threads.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace tarnbeck::testkit {

class ThreadsCannotStart {
 public:
  ThreadsCannotStart() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ThreadsCannotStart() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  ThreadsCannotStart(const ThreadsCannotStart&) = delete;
  ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace tarnbeck::testkit
