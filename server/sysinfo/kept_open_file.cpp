// KeptOpenFile: open, identity check and close around a kept descriptor.
#include "server/sysinfo/kept_open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tallyloom::server {

bool KeptOpenFile::Prepare() {
  if (fd_ >= 0 && (mounts_ == nullptr || mounts_->MountsChanged())) {
    struct stat now;
    // A path that can't be stated now is left to a fresh open to judge, as if nothing were kept.
    if (::stat(path_.c_str(), &now) != 0 || now.st_dev != dev_ || now.st_ino != ino_) Close();
  }
  if (fd_ >= 0) return true;
  Open();
  return false;
}

void KeptOpenFile::Open() {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer, for good if none comes, and
  // the snapshot runs on an io thread. O_NOCTTY: a terminal at the path never becomes ours.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return;
  // The identity of what was opened, not of what the path named a moment before: a file renamed
  // over it in between is then seen at the next call.
  struct stat opened;
  if (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    Close();
    return;
  }
  dev_ = opened.st_dev;
  ino_ = opened.st_ino;
}

void KeptOpenFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ssize_t ReadAt(int fd, std::span<char> into, off_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, into.data(), into.size(), offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace tallyloom::server
