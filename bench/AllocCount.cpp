/*
 * Replaces the process's allocation functions with wrappers that call Note() and then forward to
 * glibc. While the gate is open, Note() walks the call stack, looks each return address up in a
 * table of executable segments and bumps one atomic counter per origin. The table has no lock, so
 * Init() has to fill it before Start() opens the gate. Count() gives a settled total only after
 * Stop().
 */
#include "AllocCount.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <execinfo.h>
#include <link.h>
#include <sys/prctl.h>

extern "C" {
// glibc's own entry points: forwarding to plain malloc from the wrappers below would call the
// wrappers again without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace talvix_bench::alloc {
namespace {

// The engine names its decoding thread and its conversion lanes' threads so (Linux
// keeps 15 characters).
constexpr const char* kEngineThreadName = "FFMpegVideoThre";
constexpr const char* kStageThreadName = "TalvixConvert";
constexpr int kMaxFrames = 32;
constexpr int kMaxRanges = 256;

enum Module : int {
  kModExe,
  kModRuntime,
  kModTalvix,
  kModAvformat,
  kModAvcodec,
  kModSwscale,
  kModAvutil,
  kModOther
};

struct Range {
  std::uintptr_t begin, end;
  Module module;
};
Range g_ranges[kMaxRanges];
int g_range_count = 0;

std::atomic<bool> g_on{false};
std::atomic<std::uint64_t> g_counts[kOriginCount];
// Set while Note() runs, so an allocation made by backtrace() itself neither recurses nor gets
// counted.
thread_local bool t_in_hook = false;
thread_local bool t_marked = false;
// 0: not decided, 1: measured, 2: other.
thread_local int t_role = 0;

Module ModuleOf(const char* name) {
  // dl_iterate_phdr reports the main program with an empty name.
  if (!name || !*name) return kModExe;
  auto has = [&](const char* s) { return std::strstr(name, s) != nullptr; };
  if (has("libtalvix")) return kModTalvix;
  if (has("libavformat")) return kModAvformat;
  if (has("libavcodec")) return kModAvcodec;
  if (has("libswscale")) return kModSwscale;
  if (has("libavutil")) return kModAvutil;
  if (has("libc.so") || has("libstdc++") || has("libgcc_s") || has("libm.so")) return kModRuntime;
  return kModOther;
}

int AddRanges(dl_phdr_info* info, std::size_t, void*) {
  const Module m = ModuleOf(info->dlpi_name);
  for (int i = 0; i < info->dlpi_phnum && g_range_count < kMaxRanges; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    // Return addresses point into code, so only executable segments are kept.
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    // Segment addresses are relative to the load base: base 0x7f0000000000 with p_vaddr 0x1000 and
    // p_memsz 0x2000 covers 0x7f0000001000 up to, but not including, 0x7f0000003000.
    const std::uintptr_t b = info->dlpi_addr + ph.p_vaddr;
    g_ranges[g_range_count++] = Range{b, b + ph.p_memsz, m};
  }
  return 0;
}

Module Lookup(void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (int i = 0; i < g_range_count; ++i)
    if (a >= g_ranges[i].begin && a < g_ranges[i].end) return g_ranges[i].module;
  return kModOther;
}

bool Measured() {
  // Decided at the thread's first allocation while counting is on, then cached; a later rename of
  // the thread changes nothing.
  if (t_role == 0) {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    t_role = (t_marked || std::strcmp(name, kEngineThreadName) == 0 ||
              std::strcmp(name, kStageThreadName) == 0)
                 ? 1
                 : 2;
  }
  return t_role == 1;
}

// Frames 0 and 1 are this function and the allocation function; the caller's
// module decides, skipping the C/C++ runtime and libavutil's allocation helpers.
__attribute__((noinline)) void Note() {
  if (!g_on.load(std::memory_order_relaxed) || t_in_hook) return;
  t_in_hook = true;
  int origin = kOtherThread;
  if (Measured()) {
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    // Provisional: it stands only if the walk ends without finding a caller outside the runtime
    // and libavutil. A stack of malloc, libavutil, libavcodec ends as kAvcodec; one with runtime
    // frames alone becomes kOtherLib below.
    origin = kAvutil;
    bool saw_avutil = false;
    for (int i = 2; i < n; ++i) {
      const Module m = Lookup(frames[i]);
      if (m == kModRuntime) continue;
      if (m == kModAvutil) {
        saw_avutil = true;
        continue;
      }
      origin = m == kModTalvix     ? kEngine
               : m == kModExe      ? kHost
               : m == kModAvformat ? kAvformat
               : m == kModAvcodec  ? kAvcodec
               : m == kModSwscale  ? kSwscale
                                   : kOtherLib;
      break;
    }
    if (origin == kAvutil && !saw_avutil) origin = kOtherLib;
  }
  g_counts[origin].fetch_add(1, std::memory_order_relaxed);
  t_in_hook = false;
}

}  // namespace

const char* OriginName(int origin) {
  static const char* const kNames[kOriginCount] = {"engine",        "host",         "libavformat",
                                                   "libavcodec",    "libswscale",   "libavutil",
                                                   "other_library", "other_threads"};
  return origin >= 0 && origin < kOriginCount ? kNames[origin] : "?";
}

void Init() {
  // A repeated Init() rebuilds the table instead of appending duplicates.
  g_range_count = 0;
  dl_iterate_phdr(AddRanges, nullptr);
  // The first backtrace loads the unwinder (and allocates): do it outside the window.
  void* frames[4];
  backtrace(frames, 4);
}

void MarkMeasuredThread() {
  t_marked = true;
  // Drops a cached verdict, since the thread may already have been classed as other.
  t_role = 0;
}

void Start() {
  // Cleared before the gate opens, so no count of the new window is wiped.
  for (auto& c : g_counts) c.store(0, std::memory_order_relaxed);
  g_on.store(true, std::memory_order_seq_cst);
}

// A thread already past the gate check can still add its one count after this.
void Stop() { g_on.store(false, std::memory_order_seq_cst); }

std::uint64_t Count(int origin) { return g_counts[origin].load(std::memory_order_relaxed); }

}  // namespace talvix_bench::alloc

// ---- the interposed allocation functions -----------------------------------------
using talvix_bench::alloc::Note;

extern "C" {
void* malloc(std::size_t size) noexcept {
  Note();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  Note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  Note();
  return __libc_realloc(p, size);
}
// Not counted, but it must hand the block back to the same glibc heap the wrappers allocate from.
void free(void* p) noexcept { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  Note();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  Note();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  // A power of two shares no bit with itself minus one: 16 & 15 is 0, while 24 & 23 is 16 and is
  // refused. Refused calls are not counted.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Note();
  void* p = __libc_memalign(alignment, size);
  // Null for a zero size counts as success; on ENOMEM *out stays untouched.
  if (!p && size) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) noexcept {
  Note();
  return __libc_memalign(4096, size);
}
}
