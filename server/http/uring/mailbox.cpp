// The mailbox of an io thread.
#include "server/http/uring/mailbox.h"

namespace tallyloom::server::uring {

void Mailbox::Post(const Letter& letter) {
  bool was_empty = false;
  {
    const std::lock_guard lock(mutex_);
    was_empty = letters_.empty();
    letters_.push_back(letter);
  }
  // A post to a box that already holds letters stays silent: the one that found it empty raises
  // the event, and TakeAll takes them together.
  if (was_empty) wakeup_.Raise();
}

void Mailbox::Post(const std::vector<Letter>& letters) {
  if (letters.empty()) return;
  bool was_empty = false;
  {
    const std::lock_guard lock(mutex_);
    was_empty = letters_.empty();
    letters_.insert(letters_.end(), letters.begin(), letters.end());
  }
  if (was_empty) wakeup_.Raise();
}

void Mailbox::TakeAll(std::vector<Letter>& taken) {
  // Cleared before the swap, or letters already handled would go back into the box.
  taken.clear();
  const std::lock_guard lock(mutex_);
  taken.swap(letters_);
}

}  // namespace tallyloom::server::uring
