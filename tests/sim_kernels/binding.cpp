// Python binding of the device simulator's self-test module.
#include <torch/extension.h>

#include "selftest.h"

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  namespace st = sim_selftest;
  m.doc() = "Test kernels for the device simulator, launched through its runtime";
  m.attr("UNWRITTEN") = st::kUnwritten;
  m.def("error_code", &st::error_code);
  m.def("error_name", &st::error_name);
  m.def("get_last_error", &st::get_last_error);
  m.def("peek_at_last_error", &st::peek_at_last_error);
  m.def("device_synchronize", &st::device_synchronize);
  m.def("device_reset", &st::device_reset);
  m.def("set_schedule", &st::set_schedule);
  m.def("set_device_properties", &st::set_device_properties);
  m.def("device_properties", &st::device_properties);

  m.def("coordinates", &st::coordinates);
  m.def("fill", &st::fill);

  m.def("shuffle_int32", &st::shuffle_int32);
  m.def("shuffle_int64", &st::shuffle_int64);
  m.def("shuffle_double", &st::shuffle_double);
  m.def("warp_scan_int64", &st::warp_scan_int64);
  m.def("warp_scan_double", &st::warp_scan_double);
  m.def("half_warp_groups", &st::half_warp_groups);
  m.def("exited_lanes_not_awaited", &st::exited_lanes_not_awaited);
  m.def("divergent_warp_phase", &st::divergent_warp_phase);
  m.def("warp_misuse", &st::warp_misuse);

  m.def("reverse_block", &st::reverse_block);
  m.def("named_groups", &st::named_groups);
  m.def("producer_consumer", &st::producer_consumer);
  m.def("barrier_zero_forms", &st::barrier_zero_forms);
  m.def("exits_before_barrier", &st::exits_before_barrier);
  m.def("deadlock", &st::deadlock);
  m.def("barrier_misuse", &st::barrier_misuse);

  m.def("trap_in_block", &st::trap_in_block);
  m.def("static_shared_isolation", &st::static_shared_isolation);
  m.def("dynamic_shared", &st::dynamic_shared);
  m.def("set_dynamic_shared_limit", &st::set_dynamic_shared_limit);
  m.def("block_sum_int", &st::block_sum_int);
  m.def("block_sum_float", &st::block_sum_float);
}
