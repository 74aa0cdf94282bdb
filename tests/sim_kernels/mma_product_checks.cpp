// The simulator's MMA product paths, called directly (tests/test_mma_product.py
// compares them bit for bit), and the path every simulated wgmma takes.
#include <stdexcept>
#include <string>
#include <vector>

#include "device_sim/src/mma_product.h"
#include "selftest.h"

namespace sim_selftest {

namespace {

constexpr brisk_sim::MmaProductPath kPaths[] = {brisk_sim::MmaProductPath::scalar, brisk_sim::MmaProductPath::avx2,
                                                brisk_sim::MmaProductPath::avx512};

brisk_sim::MmaProductPath runnable_path(const std::string& name) {
  for (brisk_sim::MmaProductPath path : kPaths)
    if (name == brisk_sim::mma_product_path_name(path)) {
      if (!brisk_sim::host_supports(path)) throw std::invalid_argument("this host cannot run the path " + name);
      return path;
    }
  throw std::invalid_argument("unknown MMA product path " + name);
}

}  // namespace

std::vector<std::string> mma_product_paths() {
  std::vector<std::string> names;
  for (brisk_sim::MmaProductPath path : kPaths)
    if (brisk_sim::host_supports(path)) names.push_back(brisk_sim::mma_product_path_name(path));
  return names;
}

std::string mma_product_path() { return brisk_sim::mma_product_path_name(brisk_sim::mma_product_path()); }

void set_mma_product_path(const std::string& name) { brisk_sim::set_mma_product_path(runnable_path(name)); }

void mma_product(const std::string& path, const float* a, const float* b, float* d, int n) {
  if (n != 64 && n != 256) throw std::invalid_argument("n must be 64 or 256");
  brisk_sim::mma_product(a, b, d, n, runnable_path(path));
}

}  // namespace sim_selftest
