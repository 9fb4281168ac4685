// Which kernel path runs, and why. Every path gives the same bits; the
// widest one the CPU offers is used, unless the environment variable
// VELQUOR_KERNEL (read once, at the first kernel call) names another one
// that it offers. The kernel tests switch paths with set_kernel_path.
#include "dense.h"
#include "kernel_paths.h"

#include <cstdlib>
#include <cstring>

namespace velquor {

namespace {

bool always() { return true; }

#if VELQUOR_X86_PATHS
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool cpu_has_avx512f() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
#else
bool never() { return false; }
#endif

// One row per KernelPath, narrowest first.
struct PathRow {
  const char* name;
  bool (*offered)();
  const Kernels* kernels;
};

const PathRow kPaths[kPathCount] = {
    {"portable", always, &kPortableKernels},
#if VELQUOR_X86_PATHS
    {"sse2", always, &kSse2Kernels},  // part of x86-64
    {"avx2", cpu_has_avx2, &kAvx2Kernels},
    {"avx512", cpu_has_avx512f, &kAvx512Kernels},
#else
    {"sse2", never, nullptr},
    {"avx2", never, nullptr},
    {"avx512", never, nullptr},
#endif
};

int initial_path() {
  const char* wanted = std::getenv("VELQUOR_KERNEL");
  if (wanted != nullptr)
    for (int path = 0; path < kPathCount; ++path)
      if (std::strcmp(wanted, kPaths[path].name) == 0 && kPaths[path].offered())
        return path;
  for (int path = kPathCount - 1; path > 0; --path)
    if (kPaths[path].offered()) return path;
  return kPathPortable;
}

int& active_path() {
  static int path = initial_path();
  return path;
}

}  // namespace

const Kernels& active_kernels() { return *kPaths[active_path()].kernels; }

bool kernel_path_available(int path) {
  return path >= 0 && path < kPathCount && kPaths[path].offered();
}

int kernel_path() { return active_path(); }

bool set_kernel_path(int path) {
  if (!kernel_path_available(path)) return false;
  active_path() = path;
  return true;
}

const char* kernel_path_name(int path) {
  return path >= 0 && path < kPathCount ? kPaths[path].name : "unknown";
}

}  // namespace velquor
