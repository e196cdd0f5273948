// Prints every limit on the memory this process may claim, as the server
// reads them, and the tightest: to see what a cgroup or an rlimit leaves.
//
//     build/memory_room [ROOT]     # ROOT: where /proc and /sys are read, "/" by default
#include <cstdio>
#include <string>

#include "server/util/memory_budget.h"

int main(int argc, char** argv) {
    using namespace hashsift_server;
    const std::string root = argc > 1 ? argv[1] : "/";
    for (const MemoryLimit& limit : memory_limits(root)) {
        std::printf("%s leaves %s\n", limit.description.c_str(), byte_size(limit.room).c_str());
    }
    const auto tightest = tightest_memory_limit(root);
    if (!tightest) {
        std::printf("no limit could be read\n");
        return 1;
    }
    std::printf("tightest: %s, %s\n", tightest->description.c_str(), byte_size(tightest->room).c_str());
    const MemoryClaim claim{tightest->room, 1024};
    std::printf("a set of that size beside 1024 connections would be refused: %s\n",
                memory_refusal(claim, *tightest).c_str());
    return 0;
}
