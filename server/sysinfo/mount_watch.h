// MountWatch: whether the calling thread's mount table has changed since it last asked.
#pragma once

namespace tallyloom::server {

// The kernel marks a mountinfo file that its reader has not seen since a mount changed, and poll
// reports the mark (and clears it): a file of /proc can't be renamed or written over, so a mount
// is the only way another file comes to stand at its path, and this tells of it for less than a
// stat of the path costs ("The snapshot" in docs/PERFORMANCE.md). Belongs to one thread.
class MountWatch {
 public:
  MountWatch() = default;
  ~MountWatch();
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // True when a mount has changed since the last call, and when this can't be told (no
  // mountinfo to watch): the caller then checks the path itself. The first call opens the watch,
  // and counts as a change.
  bool MountsChanged();

 private:
  int fd_ = -1;
  bool unavailable_ = false;
};

}  // namespace tallyloom::server
