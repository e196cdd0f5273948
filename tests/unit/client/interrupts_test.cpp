// Interrupts held while batches are written out: counted holds, a release on
// another thread, a second interrupt. POSIX signals, raised in a death
// test's child; the Windows console events are met by the black-box suite
// under Wine.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace hashsift {
namespace {

#ifdef __unix__
// Says how far the child came: the death test's message to match.
void reached(const char* point) {
    std::fputs(point, stderr);
    std::fflush(stderr);
}

TEST(InterruptsDeathTest, AHeldInterruptWaitsForTheLastRelease) {
    const auto run = [] {
        platform::install_interrupt_handlers();
        platform::hold_interrupts();
        platform::hold_interrupts();
        std::raise(SIGTERM);
        platform::release_interrupts();
        reached("one batch still held;");
        platform::release_interrupts();
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::KilledBySignal(SIGTERM), "one batch still held;");
}

TEST(InterruptsDeathTest, WithNothingHeldAnInterruptEndsTheRunAtOnce) {
    const auto run = [] {
        platform::install_interrupt_handlers();
        platform::hold_interrupts();
        platform::release_interrupts();
        std::raise(SIGHUP);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::KilledBySignal(SIGHUP), "");
}

TEST(InterruptsDeathTest, TheWriterThreadsReleaseEndsTheProcess) {
    // The main thread holds for the batch it hands over and goes on; the
    // writer releases when it is written: the process ends there, by the
    // signal, while the main thread is still at work.
    const auto run = [] {
        platform::install_interrupt_handlers();
        platform::hold_interrupts();
        std::raise(SIGINT);
        std::thread writer([] {
            reached("writing;");
            platform::release_interrupts();
        });
        writer.join();
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::KilledBySignal(SIGINT), "writing;");
}

TEST(InterruptsDeathTest, NoBatchIsHeldOnceAnInterruptWaits) {
    // The next batch's hold never returns: the process ends once the batch
    // before it is written, and the next is not written at all.
    const auto run = [] {
        platform::install_interrupt_handlers();
        platform::hold_interrupts();
        std::raise(SIGINT);
        std::thread writer([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            reached("first batch written;");
            platform::release_interrupts();
        });
        platform::hold_interrupts();
        reached("second batch held;");
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::KilledBySignal(SIGINT), "^first batch written;$");
}

TEST(InterruptsDeathTest, ASecondInterruptEndsTheRunAtOnceByItself) {
    const auto run = [] {
        platform::install_interrupt_handlers();
        platform::hold_interrupts();
        std::raise(SIGINT);
        reached("first held;");
        std::raise(SIGHUP);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::KilledBySignal(SIGHUP), "first held;");
}
#endif

}  // namespace
}  // namespace hashsift
