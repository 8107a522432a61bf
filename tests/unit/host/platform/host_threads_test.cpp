/*
 * Checks that the host's threads carry unique labels and run under matching names, and that an
 * OwnerThread ends the process when the wrong thread calls in. The name is read from inside a task
 * posted to the queue, since only there is the queue's own thread the current one.
 */
#include "host/platform/host_threads.h"
#include "host/platform/owner_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace velloro {
namespace {

// Linux thread names hold at most 15 characters and a terminator, so 32 bytes always suffice.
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

#ifndef NDEBUG
TEST(OwnerThreadTest, AnotherThreadStopsTheProcess) {
  velloro::OwnerThread owner;
  owner.check("here");  // the constructing thread owns it
  // The death test runs in a child process, so the owner object here is unaffected.
  EXPECT_DEATH(std::thread([&] { owner.check("Thing::method"); }).join(),
               "Thing::method called from a thread that does not own it");
}

TEST(OwnerThreadTest, ReleasedGoesToTheNextCaller) {
  velloro::OwnerThread owner;
  owner.release();
  // After a release the first check() claims ownership, which makes the constructing thread the
  // outsider below.
  std::thread([&] { owner.check("first"); }).join();
  EXPECT_DEATH(owner.check("Thing::method"), "does not own it");
}
#endif
