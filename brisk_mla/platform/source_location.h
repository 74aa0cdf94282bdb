// Source file names as the system reports them: relative to the repository
// (e.g. "brisk_mla/brisk_fwd_mla_metadata.cu"), whatever path the build gave
// the compiler.
#pragma once

#include "platform/device_runtime.h"

namespace brisk {

__host__ __device__ constexpr const char* repository_path(const char* file) {
  const char* result = file;
  for (const char* p = file; *p; ++p) {
    const char* a = p;
    const char* b = "brisk_mla/";
    while (*b && *a == *b) ++a, ++b;
    if (!*b) result = p;
  }
  return result;
}

}  // namespace brisk

#define BRISK_SOURCE_FILE (::brisk::repository_path(__FILE__))
