// The WebView2 loader comes as a static library built for Microsoft's C++
// runtime. Linked with MinGW-w64 it needs these few runtime entry points, which
// MinGW does not have. Each does what Microsoft's runtime does; a newer SDK
// that needs more fails at link time, never at run time.
#include "msvc_runtime_windows.h"

#include <windows.h>

#include <climits>
#include <cstddef>
#include <cstdlib>

// Where this thread's copy of _Init_thread_epoch is: its TLS block plus the
// variable's offset in the TLS section, computed the way the loader's code
// computes it (a plain access from C++ would reach the template instead).
extern "C" const std::uint32_t zqInitEpochOffset;
extern "C" ULONG _tls_index;

namespace {

// Guard values of a function-local static, as the compiler emits them.
constexpr int notStarted = 0;
constexpr int underWay = -1;

SRWLOCK initLock = SRWLOCK_INIT;
CONDITION_VARIABLE initDone = CONDITION_VARIABLE_INIT;
int initEpoch = INT_MIN;

}  // namespace

namespace zq {
int& msvcThreadEpoch() {
  // The thread's TLS block array, from its TEB (ThreadLocalStoragePointer).
  char** blocks;
  __asm__("movq %%gs:0x58, %0" : "=r"(blocks));
  return *reinterpret_cast<int*>(blocks[_tls_index] + zqInitEpochOffset);
}
}  // namespace zq

extern "C" {

// operator new, delete and std::nothrow as the loader names them (Microsoft's
// decoration); they are not GCC's, so they are bound by assembler name.
void* zqAllocateNothrow(std::size_t size, const void*) asm("\"??2@YAPEAX_KAEBUnothrow_t@std@@@Z\"");
void zqRelease(void* block) asm("\"??3@YAXPEAX@Z\"");
void* zqAllocateArray(std::size_t size) asm("\"??_U@YAPEAX_K@Z\"");
void zqReleaseArray(void* block) asm("\"??_V@YAXPEAX@Z\"");

void* zqAllocateNothrow(std::size_t size, const void*) { return std::malloc(size != 0 ? size : 1); }
void zqRelease(void* block) { std::free(block); }
void* zqAllocateArray(std::size_t size) {
  void* block = std::malloc(size != 0 ? size : 1);
  // Microsoft's array new throws; the loader has no handler, so it ends here.
  if (block == nullptr) std::abort();
  return block;
}
void zqReleaseArray(void* block) { std::free(block); }

// std::nothrow: an empty object the loader only takes the address of.
extern const char msvcNothrow asm("\"?nothrow@std@@3Unothrow_t@1@B\"");
const char msvcNothrow = 0;

std::uint64_t __security_cookie = 0x00002B992DDFA232ULL;

void __security_check_cookie(std::uint64_t cookie) {
  // A smashed stack frame ends the process at once, as Microsoft's runtime does.
  if (cookie != __security_cookie)
    __asm__ volatile("movl $2, %%ecx\n\tint $0x29" ::: "ecx", "memory");
}

void _Init_thread_header(int* guard) {
  AcquireSRWLockExclusive(&initLock);
  while (*guard == underWay) SleepConditionVariableSRW(&initDone, &initLock, INFINITE, 0);
  // This thread initialises it now (guard stays -1 for the caller to see),
  // or someone finished it: either way this thread is up to date.
  if (*guard == notStarted) *guard = underWay;
  zq::msvcThreadEpoch() = initEpoch;
  ReleaseSRWLockExclusive(&initLock);
}

void _Init_thread_footer(int* guard) {
  AcquireSRWLockExclusive(&initLock);
  ++initEpoch;
  *guard = initEpoch;
  zq::msvcThreadEpoch() = initEpoch;
  ReleaseSRWLockExclusive(&initLock);
  WakeAllConditionVariable(&initDone);
}

void _Init_thread_abort(int* guard) {
  AcquireSRWLockExclusive(&initLock);
  *guard = notStarted;
  ReleaseSRWLockExclusive(&initLock);
  WakeAllConditionVariable(&initDone);
}

}  // extern "C"

namespace {

// A fresh cookie per process, before any loader function runs (the loader is
// only called once main has started).
__attribute__((constructor)) void initSecurityCookie() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  std::uint64_t cookie = static_cast<std::uint64_t>(counter.QuadPart);
  cookie ^= (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  cookie ^= static_cast<std::uint64_t>(GetCurrentProcessId()) << 32;
  cookie ^= GetCurrentThreadId();
  cookie ^= reinterpret_cast<std::uintptr_t>(&cookie);
  // Microsoft keeps the top 16 bits clear, and never the default value.
  cookie &= 0x0000FFFFFFFFFFFFULL;
  if (cookie == 0 || cookie == 0x00002B992DDFA232ULL) cookie = 0x00002B992DDFA233ULL;
  __security_cookie = cookie;
}

}  // namespace

// The thread's epoch lives in native thread-local storage, which the loader's
// code reads through _tls_index and a section-relative offset. MinGW's runtime
// lays out the TLS template between .tls and .tls$ZZZ; INT_MIN is the start
// value every thread begins with. Control-flow guard is off in this program, so
// the guarded indirect call is a plain jump to the target in rax.
__asm__(
    ".section .tls$ZZY,\"w\"\n"
    ".balign 4\n"
    ".globl _Init_thread_epoch\n"
    "_Init_thread_epoch:\n"
    ".long 0x80000000\n"
    ".section .rdata,\"dr\"\n"
    ".balign 4\n"
    ".globl zqInitEpochOffset\n"
    "zqInitEpochOffset:\n"
    ".secrel32 _Init_thread_epoch\n"
    ".text\n"
    ".balign 16\n"
    "zqGuardDispatchNop:\n"
    "jmp *%rax\n"
    ".section .rdata,\"dr\"\n"
    ".balign 8\n"
    ".globl __guard_dispatch_icall_fptr\n"
    "__guard_dispatch_icall_fptr:\n"
    ".quad zqGuardDispatchNop\n"
    ".text\n");
