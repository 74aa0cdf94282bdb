#include "dependent_launch_kernels.cu"

namespace dependent_launch_test_kernels {

// What the simulator knows of the last launch's dependency (the GPU build
// has no such query).
void last_launch_dependency(bool* programmatic, bool* has_primary, long long* ctas, long long* triggered) {
  const brisk_sim::LaunchDependency d = brisk_sim::last_launch_dependency();
  *programmatic = d.programmatic;
  *has_primary = d.has_primary;
  *ctas = (long long)d.primary_ctas;
  *triggered = (long long)d.primary_ctas_triggered;
}

long long unfinished_before_primary() { return (long long)brisk_sim::last_launch_dependency().unfinished_before_primary; }

}  // namespace dependent_launch_test_kernels
