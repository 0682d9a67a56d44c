// GoogleTest's hook for platform code, taken in place of its own empty one when it is built for
// Windows with Debian's MinGW-w64 compilers. Those use Windows threads and have no std::mutex,
// which GoogleTest's Notification is made of; Notification serves only GoogleTest's own thread
// tests, which are not built here, so a plain flag stands in for it.
#pragma once

#include <atomic>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing::internal {

class Notification {
public:
    void Notify() { notified_.store(true, std::memory_order_release); }
    void WaitForNotification()
    {
        while (!notified_.load(std::memory_order_acquire)) {
        }
    }

private:
    std::atomic<bool> notified_{false};
};

}  // namespace testing::internal
