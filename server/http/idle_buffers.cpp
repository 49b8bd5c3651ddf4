// The per-thread pool of idle connections' buffers.
#include "server/http/idle_buffers.h"

#include <utility>

namespace tallyloom::server {

// Keeps buffer sets without pending input in a thread-local stack, where the set given back last
// is taken first.
IdleBufferPool& IdleBufferPool::ForThisThread() {
  thread_local IdleBufferPool pool;
  return pool;
}

void IdleBufferPool::GiveBack(ConnectionBuffers& from) {
  if (from.input.size() == 0 && kept_.size() < kMaxKept) {
    from.response.out.clear();
    from.response.body.clear();
    kept_.push_back(std::move(from));
  }
  from = ConnectionBuffers{};
}

void IdleBufferPool::Take(ConnectionBuffers& into) {
  if (kept_.empty()) return;
  into = std::move(kept_.back());
  kept_.pop_back();
}

// Swapping with an empty temporary also frees the vector's own storage, which clear() would keep.
void IdleBufferPool::Clear() { std::vector<ConnectionBuffers>().swap(kept_); }

}  // namespace tallyloom::server
