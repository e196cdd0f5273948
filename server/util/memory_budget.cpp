#include "server/util/memory_budget.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>

#include "server/util/file_descriptor.h"

namespace hashsift_server {

namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// A whole file under root; none when it cannot be read. /proc and /sys
// files say they are empty, so they are read to their end, not by size; one
// longer than any of them (a mountinfo of tens of thousands of mounts) is
// not read at all.
std::optional<std::string> read_text(const std::string& root, const std::string& path) {
    constexpr std::size_t longest = std::size_t{4} << 20;
    std::string full = root;
    if (full.empty() || full.back() != '/') full += '/';
    full += path.front() == '/' ? path.substr(1) : path;
    const FileDescriptor file(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    std::string text;
    char block[16384];
    for (;;) {
        const ssize_t got = ::read(file.get(), block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || text.size() + static_cast<std::size_t>(got) > longest) return std::nullopt;
        if (got == 0) return text;
        text.append(block, static_cast<std::size_t>(got));
    }
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (;;) {
        const std::size_t start = line.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) return words;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find_first_of(" \t\n"), line.size());
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
}

std::optional<std::uint64_t> number(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return value;
}

// The value after `key` in a file of "key value [kB]" lines (meminfo,
// status, memory.stat), in bytes when its unit is kB.
std::optional<std::uint64_t> keyed_value(std::string_view text, std::string_view key) {
    for (std::string_view line : lines_of(text)) {
        const auto words = words_of(line);
        if (words.size() < 2 || words[0] != key) continue;
        const auto value = number(words[1]);
        if (!value) return std::nullopt;
        if (words.size() > 2 && words[2] == "kB") {
            return *value > most / 1024 ? most : *value * 1024;
        }
        return value;
    }
    return std::nullopt;
}

std::uint64_t room_left(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

// The number a file of one value holds ("max" is none).
std::optional<std::uint64_t> single_value(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto words = words_of(*text);
    return words.size() == 1 ? number(words.front()) : std::nullopt;
}

// mountinfo writes a space, tab, line feed or backslash in a path as \ and
// three octal digits.
std::string unescaped(std::string_view field) {
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                path += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return path;
}

// Whether a comma-separated list holds the item.
bool listed(std::string_view list, std::string_view item) {
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        if (list.substr(0, comma) == item) return true;
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return false;
}

// A mount of a cgroup hierarchy: the hierarchy's directory it shows
// (mountinfo's root field) and where.
struct CgroupMount {
    std::string root;
    std::string point;
};

// The mounts of the v2 hierarchy, or of the v1 one that holds the memory
// controller.
std::vector<CgroupMount> cgroup_mounts(std::string_view mountinfo, bool v2) {
    std::vector<CgroupMount> mounts;
    for (std::string_view line : lines_of(mountinfo)) {
        const auto words = words_of(line);
        const auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 5 || dash == words.end() || words.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        if (v2 ? type != "cgroup2" : type != "cgroup") continue;
        // A v1 hierarchy's controllers are among its super block's options.
        if (!v2 && !listed(dash[3], "memory")) continue;
        mounts.push_back({unescaped(words[3]), unescaped(words[4])});
    }
    return mounts;
}

// The process's cgroup in the v2 hierarchy ("0::PATH"), or in the v1 one
// whose controllers include memory.
std::optional<std::string> cgroup_path(std::string_view own, bool v2) {
    for (std::string_view line : lines_of(own)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (v2) {
            if (id == "0" && controllers.empty()) return std::string(path);
            continue;
        }
        if (listed(controllers, "memory")) return std::string(path);
    }
    return std::nullopt;
}

// "/a/b" lies within "/" and "/a", not within "/ab", and holds no "..".
bool within(const std::string& path, const std::string& top) {
    if (!path.starts_with('/') || (path + "/").find("/../") != std::string::npos) return false;
    if (top == "/") return true;
    return path == top || (path.starts_with(top) && path[top.size()] == '/');
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// What one cgroup's directory allows: its limit less what it uses, not
// counting file cache, which the kernel reclaims before it kills: the
// active list too, where a file read twice (by cp, then by the server) lies
// (measured: 300 MB of a file read twice, all active, reclaimed for an
// allocation that needed it, in a v1 cgroup of 1 GiB; no OOM kill).
std::optional<MemoryLimit> cgroup_limit(const std::string& root, const std::string& directory,
                                        const std::string& name, bool v2) {
    const char* limit_file = v2 ? "memory.max" : "memory.limit_in_bytes";
    const auto limit = single_value(read_text(root, directory + "/" + limit_file));
    // v2 writes "max" where no limit is set, v1 the largest count of pages.
    constexpr std::uint64_t unlimited = std::uint64_t{1} << 62;
    if (!limit || *limit >= unlimited) return std::nullopt;
    const auto usage = single_value(read_text(root, directory + (v2 ? "/memory.current" : "/memory.usage_in_bytes")));
    if (!usage) return std::nullopt;
    // Without memory.stat the whole usage counts: less room, never more.
    const auto stat = read_text(root, directory + "/memory.stat");
    std::uint64_t cache = 0;
    if (stat) {
        const char* inactive = v2 ? "inactive_file" : "total_inactive_file";
        const char* active = v2 ? "active_file" : "total_active_file";
        for (const char* key : {inactive, active}) cache += keyed_value(*stat, key).value_or(0);
    }
    const std::uint64_t used = room_left(*usage, cache);
    return MemoryLimit{MemoryLimit::Kind::cgroup, room_left(*limit, used),
                       "the memory cgroup " + name + " (" + limit_file + " " + byte_size(*limit) + ", " +
                           byte_size(used) + " in use)"};
}

// Every memory cgroup of one hierarchy from the process's own up to the
// top of the mount it is reached through.
void add_cgroup_limits(const std::string& root, bool v2, std::vector<MemoryLimit>& limits) {
    const auto own = read_text(root, "/proc/self/cgroup");
    const auto mountinfo = read_text(root, "/proc/self/mountinfo");
    if (!own || !mountinfo) return;
    const auto path = cgroup_path(*own, v2);
    if (!path) return;
    // A mount whose root holds the cgroup: the deepest such root leaves the
    // fewest levels to climb.
    const CgroupMount* mount = nullptr;
    const auto mounts = cgroup_mounts(*mountinfo, v2);
    for (const CgroupMount& one : mounts) {
        if (within(*path, one.root) && (mount == nullptr || one.root.size() > mount->root.size())) mount = &one;
    }
    if (mount == nullptr) return;
    for (std::string name = *path;; name = parent_of(name)) {
        const std::string below = mount->root == "/" ? name : name.substr(mount->root.size());
        if (auto limit = cgroup_limit(root, mount->point + (below == "/" ? "" : below), name, v2)) {
            limits.push_back(std::move(*limit));
        }
        if (name == mount->root || name == "/") break;
    }
}

// RLIMIT_AS or RLIMIT_DATA: the soft limit of /proc/self/limits, less the
// address space (VmSize) or the data (VmData) mapped now.
void add_resource_limit(const std::string& root, std::string_view row, std::string_view mapped_key,
                        MemoryLimit::Kind kind, std::string_view name, std::string_view shell_option,
                        std::vector<MemoryLimit>& limits) {
    const auto table = read_text(root, "/proc/self/limits");
    const auto status = read_text(root, "/proc/self/status");
    if (!table || !status) return;
    for (std::string_view line : lines_of(*table)) {
        if (!line.starts_with(row)) continue;
        const auto words = words_of(line.substr(row.size()));
        if (words.empty()) return;
        const auto limit = number(words.front());
        const auto mapped = keyed_value(*status, mapped_key);
        if (!limit || !mapped) return;  // "unlimited"
        limits.push_back({kind, room_left(*limit, *mapped),
                          std::string(name) + " (" + std::string(shell_option) + " " + byte_size(*limit) + ", " +
                              byte_size(*mapped) + " mapped)"});
        return;
    }
}

}  // namespace

std::vector<MemoryLimit> memory_limits(const std::string& root) {
    std::vector<MemoryLimit> limits;
    if (const auto meminfo = read_text(root, "/proc/meminfo")) {
        if (const auto available = keyed_value(*meminfo, "MemAvailable:")) {
            limits.push_back({MemoryLimit::Kind::available, *available,
                              "the memory this machine has available (MemAvailable in /proc/meminfo)"});
        }
    }
    // A controller is in one hierarchy at a time: on a hybrid system the v2
    // one is there but empty, so both are read and the one with files counts.
    add_cgroup_limits(root, false, limits);
    add_cgroup_limits(root, true, limits);
    add_resource_limit(root, "Max address space", "VmSize:", MemoryLimit::Kind::address_space, "RLIMIT_AS",
                       "ulimit -v", limits);
    add_resource_limit(root, "Max data size", "VmData:", MemoryLimit::Kind::data, "RLIMIT_DATA", "ulimit -d", limits);
    return limits;
}

std::optional<MemoryLimit> tightest_memory_limit(const std::string& root) {
    std::vector<MemoryLimit> limits = memory_limits(root);
    if (limits.empty()) return std::nullopt;
    // Of equal ones, the first read.
    return *std::min_element(limits.begin(), limits.end(),
                             [](const MemoryLimit& a, const MemoryLimit& b) { return a.room < b.room; });
}

std::uint64_t MemoryClaim::needed() const noexcept {
    std::uint64_t connections_bytes = 0, total = 0;
    if (__builtin_mul_overflow(connections, connection_most_bytes, &connections_bytes) ||
        __builtin_add_overflow(set_bytes, connections_bytes, &total) ||
        __builtin_add_overflow(total, claim_margin_bytes, &total)) {
        return most;
    }
    return total;
}

std::string memory_refusal(const MemoryClaim& claim, const MemoryLimit& limit, std::string_view instead) {
    std::string text = "not enough memory: it needs " + std::string(claim.at_least ? "more than " : "") +
                       byte_size(claim.needed()) + " (" + byte_size(claim.set_bytes) + " for " +
                       std::string(claim.what) + ", ";
    if (claim.connections > 0) {
        text += std::to_string(claim.connections) + (claim.connections == 1 ? " connection" : " connections") +
                " at up to " + byte_size(connection_most_bytes) + " each, ";
    }
    text += byte_size(claim_margin_bytes) + " to spare) and may claim " + byte_size(limit.room) + ", as " +
            limit.description + " allows; ";
    std::vector<std::string> remedies;
    if (!instead.empty()) remedies.emplace_back(instead);
    switch (limit.kind) {
    case MemoryLimit::Kind::available: remedies.emplace_back("free memory on this machine"); break;
    case MemoryLimit::Kind::cgroup: remedies.emplace_back("raise that cgroup's limit (MemoryMax= of a service)"); break;
    case MemoryLimit::Kind::address_space:
        remedies.emplace_back("raise that limit (ulimit -v, LimitAS= of a service)");
        break;
    case MemoryLimit::Kind::data: remedies.emplace_back("raise that limit (ulimit -d, LimitDATA= of a service)"); break;
    }
    if (claim.connections > 0) remedies.emplace_back("lower -c");
    for (std::size_t i = 0; i < remedies.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == remedies.size() ? ", or " : ", ") + remedies[i];
    }
    return text;
}

std::string byte_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 1023.96 KiB would print as 1024.0 KiB: it is 1.0 MiB.
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace hashsift_server
