// A file read from its start on every call through a descriptor kept open between calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>

#include "server/sysinfo/mount_watch.h"

namespace tallyloom::server {

// Reading a small system file again and again costs an open and a close each time; this keeps the
// descriptor instead and reads with pread from the offset asked for, so every call still sees the
// file's content at that moment. Each call also stats the path and opens it again when it names
// another file than the one kept, or none: a file renamed over it, removed and written anew, or
// mounted over it (container runtimes mount their own views of /proc files) is read at the next
// call. Only a regular file is taken (the files of /proc are regular too), and opening never waits:
// a FIFO or a device at the path counts as a file that can't be opened. Belongs to one thread at
// a time: it is not safe to share.
// A file of /proc can come to be another only by a mount over its path: given a MountWatch, the
// path is stated only when a mount has changed.
class KeptOpenFile {
 public:
  explicit KeptOpenFile(std::string path, MountWatch* mounts = nullptr)
      : path_(std::move(path)), mounts_(mounts) {}
  ~KeptOpenFile() { Close(); }
  KeptOpenFile(const KeptOpenFile&) = delete;
  KeptOpenFile& operator=(const KeptOpenFile&) = delete;

  // Calls `read(fd)`, which returns a std::optional that is empty when reading failed, and
  // returns what it returns. A failure on a descriptor kept from an earlier call closes it and
  // tries once more on the file opened afresh, so that only what an open, read and close would
  // fail fails here. Empty when the file can't be opened. No descriptor is kept after a failure.
  template <class Read>
  auto ReadWith(Read&& read) -> decltype(read(0)) {
    for (;;) {
      const bool kept = Prepare();
      if (fd_ < 0) return {};
      auto result = read(fd_);
      if (result) return result;
      Close();
      if (!kept) return result;
    }
  }

  const std::string& path() const { return path_; }

 private:
  // Leaves a descriptor of the file the path names in fd_ (or -1 when it can't be opened).
  // True when that descriptor was kept from an earlier call.
  bool Prepare();
  void Open();
  void Close();

  std::string path_;
  MountWatch* mounts_;
  int fd_ = -1;
  // The kept file's identity. Holding the descriptor keeps the inode in use, so its number can't
  // be given to a new file while it is kept.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// pread(2) from `offset`, retried when a signal interrupts it. Bytes read, 0 at the end, -1 on
// an error.
ssize_t ReadAt(int fd, std::span<char> into, off_t offset);

}  // namespace tallyloom::server
