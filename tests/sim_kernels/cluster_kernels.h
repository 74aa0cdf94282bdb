// Launchers of the cluster test kernels (cluster_kernels.cu), as the binding
// (cluster_binding.cpp) sees them: plain types only.
#pragma once

#include <cstdint>

namespace cluster_test_kernels {

// Clusters of `cluster_size` CTAs along x, `clusters` of them, 128 threads
// each. In every cluster, rank 0 loads the 64 x 576 bf16 rows of `source`
// starting at row 64 * cluster index by TMA (nine 64 x 64 boxes, 128-byte
// swizzle) with .multicast::cluster to the CTAs of `cta_mask` (all of them
// when 0); each CTA waits on its own mbarrier and copies its shared tile
// (73728 bytes) to out + block * 73728. `source` holds 64 * clusters rows.
int multicast_tile(const void* source, int clusters, int cluster_size, int cta_mask, unsigned char* out);

// Distributed shared memory in clusters of two, 128 threads each: every
// thread puts a value (the block's index * 1000 + the thread's) in the
// exchange area, its own CTA's (`push` false: by st.shared) or its peer's
// (`push` true: st.shared::cluster), and after a cluster barrier reads the
// value it now finds (its peer's in its own area, or the one its peer put in
// its own area) into out[block * 128 + thread]. `fault` names a planted fault.
//
// The exchange on 2 * clusters CTAs, by the kernel declared with
// BRISK_CLUSTER_DIMS(2, 1, 1) (`declared`) or the one without, launched by
// cudaLaunchKernelEx with the cluster-dimension attribute (2, 1, 1)
// (`with_attribute`) or by cudaLaunchKernel. The undeclared kernel launched
// without the attribute runs as single CTAs: a planted fault.
int exchange_launched(int clusters, bool push, int fault, bool declared, bool with_attribute, int* out);

// A launch of an empty kernel with the cluster dimension (x, y, z) on the
// grid (gx, gy, gz): the runtime's verdict on the configuration.
int cluster_launch(unsigned gx, unsigned gy, unsigned gz, unsigned x, unsigned y, unsigned z);

// A launch of an empty kernel declared with BRISK_CLUSTER_DIMS(2, 2, 1) on
// the grid (gx, gy, gz), with the cluster-dimension attribute `attribute`
// (three values) or none (null): the runtime's verdict.
int declared_cluster_launch(unsigned gx, unsigned gy, unsigned gz, const unsigned* attribute);
// The same for a kernel declared with clusters of 4 x 4 x 1 CTAs, beyond the
// portable 8 (simulated build only: nvcc refuses to compile it).
int oversized_declared_cluster_launch(unsigned gx, unsigned gy, unsigned gz);
// A kernel declared BRISK_CLUSTER_DIMS(kTwo, 1, 1), a named constant where the
// seam takes literals (simulated build only).
int named_dims_cluster_launch(unsigned gx, unsigned gy, unsigned gz);

int fault_code(const char* name);

}  // namespace cluster_test_kernels
