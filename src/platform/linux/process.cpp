#include "platform/process.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

namespace fragtide::platform {
namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void use_utf8_console() {}

void return_large_buffers() {
  // A fixed threshold: every block of 1 MiB or more is mapped on its own and unmapped on free.
  // Left dynamic, glibc raises the threshold after the first such free and then keeps the
  // password hash's 16 MiB work buffers in each worker thread's arena for good (16 logins on 16
  // threads held on to over 100 MB).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Fixing the threshold also fixes the heap's trim threshold, by default at 128 KiB: the heap
  // would then shrink and grow again on every burst of small blocks (one event's frames to a
  // thousand overlays). Free space up to 16 MiB stays for reuse.
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

void raise_descriptor_limit() {
  // Every unit of work opens the store anew and every client holds a socket: take all the
  // descriptors this user may have, so that idle connections cannot starve the store.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

StopRequests::StopRequests() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopRequests::~StopRequests() = default;

void StopRequests::wait() {
  const sigset_t signals = stop_signals();
  int received = 0;
  sigwait(&signals, &received);
}

void StopRequests::finished() {}

}  // namespace fragtide::platform
