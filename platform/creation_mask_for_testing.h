// OVERVIEW: a file-mode creation mask (umask) set for the life of one object, for tests that
// must show what a mask takes from new files whatever mask the test run was started with.
//
//   {
//     CreationMaskForTesting mask(022);   // new files lose group and other write
//     ... work that creates files ...
//   }                                     // the mask the process had is back
//
// The mask belongs to the whole process: use it in a test's own thread, with no other work
// creating files at the same time. Folders made for another account (ConfinedDir with a reader)
// follow the mask the process had when it first made one, so keep such work outside the scope.
#pragma once

namespace tarnbeck::platform {

class CreationMaskForTesting {
 public:
  explicit CreationMaskForTesting(unsigned mask);
  ~CreationMaskForTesting();
  CreationMaskForTesting(const CreationMaskForTesting&) = delete;
  CreationMaskForTesting& operator=(const CreationMaskForTesting&) = delete;

 private:
  unsigned previous_;
};

}  // namespace tarnbeck::platform
