#!/usr/bin/env bash
# pytest's arguments that spread the suite's files over the cores this
# process may use (taskset, cgroup cpusets): one worker per core, at most 8
# (each holds its own interpreter, torch and modules). A file's tests stay
# on one worker, so its module fixtures (the GPU-build tests' nvcc builds,
# the wheels built from this checkout's build/) run once and in order; the
# simulator's and the harness's modules are built under torch's
# build-directory lock, so workers needing them at once wait for one build.
# One core: nothing, the tests run in pytest's own process.
cores=$(nproc)
workers=$(( cores < 8 ? cores : 8 ))
if [ "$workers" -gt 1 ]; then
  echo "-n $workers --dist loadfile"
fi
