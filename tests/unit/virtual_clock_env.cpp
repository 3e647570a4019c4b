// Every unit test runs on the virtual clock, started at the real time so
// that what a test reads from the host (file times) stays near it.
#include "virtual_clock.h"

#include <gtest/gtest.h>

namespace {

class OnTheVirtualClock : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { VirtualClock::Install(time(nullptr)); }
};

const bool s_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new OnTheVirtualClock);
    return true;
}();

}  // namespace
