#include "cmd/indexsmith/smith/mapguard.h"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace smith {
namespace {

struct Guard {
  sigjmp_buf env;
  uintptr_t lo;
  uintptr_t hi;
};

// Initial-exec, so that the handler never reaches the lazy TLS allocator.
__attribute__((tls_model("initial-exec"))) thread_local Guard* tls_guard = nullptr;

struct sigaction g_prev;

void OnBus(int sig, siginfo_t* si, void* uc) {
  Guard* g = tls_guard;
  // si_code > 0: raised by the kernel for a fault, not sent by kill or raise.
  if (g != nullptr && si != nullptr && si->si_code > 0) {
    auto a = reinterpret_cast<uintptr_t>(si->si_addr);
    if (a >= g->lo && a < g->hi) {
      tls_guard = nullptr;
      siglongjmp(g->env, 1);
    }
  }
  if (g_prev.sa_flags & SA_SIGINFO) {
    if (g_prev.sa_sigaction != nullptr) {
      g_prev.sa_sigaction(sig, si, uc);
      return;
    }
  } else if (g_prev.sa_handler != SIG_DFL && g_prev.sa_handler != SIG_IGN) {
    g_prev.sa_handler(sig);
    return;
  }
  // No handler before ours: die of the signal as the process would have. (Ignoring a fault
  // is not possible: the faulting access would run again forever.)
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnBus;
    // SA_NODEFER and an empty mask leave the signal mask as it was at the fault, so that the
    // jump needs no mask restore (sigsetjmp without savemask makes no system call).
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_prev);
  });
}

struct Copy {
  void* dst;
  const void* src;
  size_t n;
};

void DoCopy(void* arg) {
  auto* c = static_cast<Copy*>(arg);
  std::memcpy(c->dst, c->src, c->n);
}

}  // namespace

bool Guarded(const void* lo, size_t n, void (*fn)(void*), void* arg) {
  Install();
  Guard g;
  g.lo = reinterpret_cast<uintptr_t>(lo);
  g.hi = g.lo + n;
  if (sigsetjmp(g.env, 0) != 0) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return false;  // the handler has cleared the guard
  }
  tls_guard = &g;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fn(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tls_guard = nullptr;
  return true;
}

bool GuardedCopy(void* dst, const void* src, size_t n) {
  Copy c{dst, src, n};
  return Guarded(src, n, DoCopy, &c);
}

}  // namespace smith
