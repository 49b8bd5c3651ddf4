// Connections' buffers, the io thread's pool of them, and giving memory back.
#include "server/http/connection/connection_memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "server/http/connection/request_state.h"

namespace tallyloom::server {
namespace {

void ReleaseLargeInput(boost::beast::flat_buffer& input) {
  if (input.capacity() > kLargeBuffer) input.shrink_to_fit();  // keeps what is pending
}

}  // namespace

void ReleaseAfterHead(RequestState& state) { ReleaseLargeInput(state.input); }

bool ReleaseAfterRequest(RequestState& state) {
  const bool large = state.input.capacity() > kLargeBuffer;
  ReleaseLargeInput(state.input);
  return large || state.reader.KeepsMoreThan(kLargeBuffer);
}

void ReleaseAfterRouting(RequestState& state, bool large_request) {
  if (!large_request) return;
  state.reader.ReleaseLarger(kLargeBuffer, /*keep_target=*/!state.response.rest.done());
}

void ReleaseAfterAnswer(RequestState& state, bool large_request) {
  if (large_request) state.reader.ReleaseLarger(kLargeBuffer);
  state.response.ReleaseLarger(kLargeBuffer);
}

RequestState::~RequestState() {
  if (taken_from != nullptr) taken_from->Forget();
}

ConnectionMemory::ConnectionMemory() = default;
ConnectionMemory::~ConnectionMemory() = default;

std::unique_ptr<RequestState> ConnectionMemory::Take() {
  std::unique_ptr<RequestState> state;
  if (kept_.empty()) {
    state = std::make_unique<RequestState>();
  } else {
    state = std::move(kept_.back());
    kept_.pop_back();
  }
  state->taken_from = this;
  most_in_use_ = std::max(most_in_use_, ++in_use_);
  return state;
}

void ConnectionMemory::GiveBack(std::unique_ptr<RequestState>& state) {
  if (state == nullptr) return;
  if (state->taken_from == this) --in_use_;
  state->taken_from = nullptr;
  if (!state->Idle() || kept_.size() >= MostKept()) {
    state.reset();
    return;
  }
  ReleaseLargeInput(state->input);
  state->reader.ReleaseLarger(kKeptHeadBytes);
  state->response.ReleaseLarger(kKeptAnswerBytes);
  state->response.out.clear();
  state->response.body.clear();
  kept_.push_back(std::move(state));
}

void ConnectionMemory::SessionOpened() {
  ++open_;
  peak_ = std::max(peak_, open_);
}

bool ConnectionMemory::SessionClosed() {
  // Sessions still open when serving stops end on the thread that tears the io threads down.
  if (open_ > 0) --open_;
  if (open_ >= kGiveBackBelow || peak_ <= kGiveBackBelow) return false;
  peak_ = open_;
  return true;
}

void ConnectionMemory::ReleaseFreedMemory() {
  std::vector<std::unique_ptr<RequestState>>().swap(kept_);
  most_in_use_ = in_use_;
  if (!GlibcAllocatorInUse()) return;
  // Taken only to be freed: through a volatile pointer, so that the compiler keeps the pair.
  void* volatile chunk = std::malloc(kTrimmingChunk);
  std::free(chunk);
  malloc_trim(0);
}

bool GlibcAllocatorInUse() {
  // malloc resolves to whichever library defines it first: a sanitizer's runtime or a preloaded
  // allocator takes it over, and none of them defines malloc_trim.
  static const bool in_use = [] {
    Dl_info allocator{};
    Dl_info trimmer{};
    void* (*const allocate)(std::size_t) = &std::malloc;
    int (*const trim)(std::size_t) = &malloc_trim;
    return dladdr(reinterpret_cast<void*>(allocate), &allocator) != 0 &&
           dladdr(reinterpret_cast<void*>(trim), &trimmer) != 0 &&
           allocator.dli_fbase == trimmer.dli_fbase;
  }();
  return in_use;
}

void MapLargeBlocksOnTheirOwn() {
  if (GlibcAllocatorInUse()) (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedFrom));
}

}  // namespace tallyloom::server
