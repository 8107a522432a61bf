#include "host/platform/host_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <set>
#include <string>
#include <string_view>

namespace velloro {
namespace {

std::string currentName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(HostThreads, LabelsShareOneStyleAndAreUnique) {
  std::set<std::string_view> labels;
  for (const HostThread& thread : threads::all) {
    EXPECT_TRUE(std::string_view(thread.label).starts_with("app.velloro.")) << thread.label;
    EXPECT_EQ(std::string("app.") + thread.threadName(), thread.label);
    EXPECT_TRUE(labels.insert(thread.label).second) << thread.label;
  }
}

TEST(HostThreads, SerialQueueRunsOnAThreadWithItsName) {
  // The longest names: a name the kernel refuses would leave the creator's name.
  for (const HostThread& thread : {threads::capture, threads::files}) {
    SerialQueue queue(thread);
    std::promise<std::string> seen;
    asio::post(queue, [&seen] { seen.set_value(currentName()); });
    EXPECT_EQ(seen.get_future().get(), thread.threadName());
  }
}

}  // namespace
}  // namespace velloro
