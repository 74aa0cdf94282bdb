// State of the simulated asynchronous copies (async_copy.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace brisk_sim {

struct PendingCopy {
  unsigned char* destination;
  unsigned char bytes[16];  // the source as it was when the copy was issued
};

struct AsyncCopyQueue {
  std::vector<PendingCopy> uncommitted;
  std::deque<std::vector<PendingCopy>> committed;  // oldest first
};

// Which 16-byte chunks of the dynamic shared memory were last written by an
// asynchronous copy after the block's most recent async-proxy fence. The
// warpgroup MMA reads shared memory through the async proxy, which sees
// such generic-proxy writes only after a fence.proxy.async.
struct AsyncProxyState {
  std::vector<uint64_t> chunk_written_at;  // event number of the chunk's last cp.async landing
  uint64_t events = 0;
  uint64_t last_fence = 0;
};

void reset_async_proxy(AsyncProxyState& state, size_t dynamic_shared_bytes);

}  // namespace brisk_sim
