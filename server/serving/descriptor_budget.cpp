#include "server/serving/descriptor_budget.h"

#include <algorithm>
#include <limits>

#include <sys/resource.h>

namespace hashsift_server {

namespace {

std::size_t descriptors_needed(unsigned loops) noexcept { return server_descriptors + loop_descriptors * loops; }

}  // namespace

std::size_t descriptors_kept(unsigned loops) noexcept {
    return std::max(spare_descriptors, descriptors_needed(loops));
}

DescriptorBudget descriptor_budget(std::uint64_t limit, std::size_t connections, unsigned loops) noexcept {
    loops = std::max(loops, 1u);
    if (limit >= connections + descriptors_kept(loops)) return {connections, loops};
    // So few that the loops would take more than a quarter: connections first.
    const auto fitting = static_cast<unsigned>((spare_descriptors - server_descriptors) / loop_descriptors);
    if (loops > fitting && 4 * descriptors_kept(loops) > limit) loops = fitting;
    // Never so many that not one connection is left room.
    while (loops > 1 && descriptors_needed(loops) + 1 > limit) --loops;
    const std::size_t kept = descriptors_kept(loops);
    const std::size_t allowed = limit > kept ? static_cast<std::size_t>(limit - kept) : 1;
    return {std::clamp<std::size_t>(allowed, 1, std::max<std::size_t>(connections, 1)), loops};
}

std::uint64_t raise_open_file_limit(std::uint64_t wanted) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

}  // namespace hashsift_server
