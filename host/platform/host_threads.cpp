#include "host/platform/host_threads.h"

#include <pthread.h>

namespace velloro {

void nameThisThread(const HostThread& thread) {
  pthread_setname_np(pthread_self(), thread.threadName());
}

}  // namespace velloro
