// The request reader over a buffer of pipelined requests: requests/s one core can read.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/request_reader.h"

namespace {

using tallyloom::server::RequestReader;

// Times RequestReader over one buffer that holds the same request 64 times back to back. Each pass
// starts at the front and calls Begin before every request, then hands Feed all the bytes that are
// left. The consumed count alone moves the position on to the next request. Requests and bytes are
// both reported, so the short and the long request can be compared on either scale.
constexpr int kPipelined = 64;

// What wrk sends, and a request with the header fields a browser or curl adds.
constexpr std::string_view kWrkRequest =
    "GET /server_info HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n";
constexpr std::string_view kClientRequest =
    "GET /server_info?verbose=1 HTTP/1.1\r\n"
    "Host: node-3.example:8088\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: application/json,text/html;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";

void Pipelined(benchmark::State& state, std::string_view request) {
  std::string buffer;
  for (int i = 0; i < kPipelined; ++i) buffer += request;
  const std::string_view all(buffer);
  RequestReader reader;
  for (auto _ : state) {
    std::size_t at = 0;
    for (int i = 0; i < kPipelined; ++i) {
      reader.Begin();
      std::size_t consumed = 0;
      // The buffer holds every request whole, so one Feed must be enough; any other event ends the
      // run with an error.
      if (reader.Feed(all.substr(at), consumed) != RequestReader::Event::kRequest) {
        state.SkipWithError("request not read whole");
        return;
      }
      // The wrk request is 51 bytes, so the position goes 0, 51, 102 and ends at 3264, the
      // buffer's size.
      at += consumed;
      benchmark::DoNotOptimize(reader.head().path.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPipelined);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer.size()));
}

BENCHMARK_CAPTURE(Pipelined, wrk, kWrkRequest)->Name("RequestReader/pipelined_wrk_requests");
BENCHMARK_CAPTURE(Pipelined, client, kClientRequest)
    ->Name("RequestReader/pipelined_client_requests");

}  // namespace
