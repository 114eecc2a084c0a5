// Controls of the driver stand-in (libcuda.so.1 built by the test tree), for
// tests that load it in-process next to the tier. Each function is exported
// by the stand-in and looked up with dlsym.
//
// Environment, read when the library is loaded (for runs of the executable):
//   STANDIN_CUDA_FAIL   "name:occurrence:code[,...]": the occurrence-th call
//                       (from 1) of that driver function returns code
//   STANDIN_CUDA_POOLS  "0" makes attribute 115 (memory pools) read 0; it
//                       reads 1 otherwise
//   STANDIN_CUDA_LOG    a file that receives one line per driver call
//   STANDIN_CUDA_DRIVER the driver version reported, e.g. "11000" for 11.0
//                       (default 12020); functions newer than it are not
//                       exported (the memory-pool pair before 11.2, the _v2
//                       primary-context calls before 11.0)
// and also at every standin_configure (for tests in the process):
//   STANDIN_CUDA_SM     the device's architecture, e.g. "75" for sm_75
//                       (default 80); modules whose .target is newer fail
//   STANDIN_CUDA_PTX    the highest PTX ISA the driver reads, e.g. "6.4"
//                       (default 8.0); newer modules fail
//   STANDIN_CUDA_DEVICES the number of devices (default 1), named
//                       "Stand-in GPU N"; one context is retained at a time
//   STANDIN_CUDA_FILL   "occurrence:value": that cuMemsetD8Async call (from
//                       1) writes the byte value instead of the one asked
//                       for, to start a counter near its limit
#pragma once

extern "C" {
// Forgets every call count, the log and the sticky error, and takes a new
// failure list and pool answer. REQUIRES: no context is retained.
using standin_configure_fn = void (*)(const char* fail_list, int pools);
// One line per driver call so far, e.g. "cuLaunchKernel grid=2,1,1 block=1024,1,1 shared=0".
using standin_log_fn = const char* (*)();
// Calls `hook` with the function's name at every driver call from now on,
// after the call is counted and logged and before it does anything, with the
// stand-in's lock held (the hook must not call the driver); null removes it.
using standin_hook_fn = void (*)(void (*hook)(const char* function));
// Device allocations and modules still alive when the last retention of the
// primary context was released (the context then frees them itself), or -1
// when no context has been released since the last configure. Any other
// value than 0 or -1 is a leak.
using standin_leaks_fn = long (*)();
}
