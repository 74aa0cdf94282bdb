// The scheduling kernel and its launcher, compiled for the device simulator.
#include "../brisk_fwd_mla_metadata.cu"
