// Connections' buffers, the io thread's pool of them, and giving memory back.
#include "server/http/connection_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tallyloom::server {
namespace {

// glibc trims the top of a thread's arena when a freed chunk, merged with its free neighbours,
// reaches 64 KiB. Smaller than the 128 KiB from which malloc maps a chunk of its own, so this
// one comes from the arena.
constexpr std::size_t kTrimmingChunk = std::size_t{96} * 1024;
// Above the largest ordinary buffer of a connection (its read buffer and answer piece).
constexpr int kMappedFrom = 128 * 1024;
// What a kept set may hold: an ordinary request's input, and its answer with room to spare.
constexpr std::size_t kKeptAnswerBytes = 4 * ResponseBuffers::kReserved;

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

std::unique_ptr<RequestState> ConnectionMemory::Take() {
  if (kept_.empty()) return std::make_unique<RequestState>();
  std::unique_ptr<RequestState> state = std::move(kept_.back());
  kept_.pop_back();
  return state;
}

void ConnectionMemory::GiveBack(std::unique_ptr<RequestState>& state) {
  if (state == nullptr) return;
  if (!state->Idle() || kept_.size() >= kMaxKept) {
    state.reset();
    return;
  }
  ReleaseLargeInput(state->input);
  state->reader.ReleaseLarger(RequestReader::kKeptWhenIdle);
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
  if (open_ >= kMaxKept || peak_ <= kMaxKept) return false;
  peak_ = open_;
  return true;
}

void ConnectionMemory::ReleaseFreedMemory() {
  std::vector<std::unique_ptr<RequestState>>().swap(kept_);
  // Taken only to be freed: through a volatile pointer, so that the compiler keeps the pair.
  void* volatile chunk = std::malloc(kTrimmingChunk);
  std::free(chunk);
  malloc_trim(0);
}

void MapLargeBlocksOnTheirOwn() { (void)mallopt(M_MMAP_THRESHOLD, kMappedFrom); }

}  // namespace tallyloom::server
