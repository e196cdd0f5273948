/*
 * Checks how much memory a process is found to have left to claim, and the message given when it
 * needs more. The probing tests write fake /proc and /sys files below a temporary directory, pass
 * that directory to memory_limits or tightest_memory_limit as the root, and compare descriptions
 * and room in bytes with exact figures. Files must be put before found() or tightest() is called,
 * since both probe the tree afresh at each call. The claim tests touch no files: they build claims
 * and limits by hand and pin the arithmetic, the wording and the rounding of sizes.
 */
#include "server/util/memory_budget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "server_test_support.h"

namespace hashsift_server {
namespace {

// The 1 is 64 bits wide before the shift, so products such as 20 * GiB are computed in 64 bits as
// well; in a 32-bit int they would overflow.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The kernel's kB are units of 1024 bytes, so the expected room is 20971520 * 1024. MemTotal and
// MemFree differ from it, so a probe that read either of them would fail the comparison.
const std::string meminfo = "MemTotal:       24678064 kB\nMemFree:        22324784 kB\n"
                            "MemAvailable:   20971520 kB\nBuffers:           11392 kB\n";  // 20 GiB
// A hybrid system like the development machine: the v1 memory controller,
// an empty v2 hierarchy beside it.
const std::string hybrid_mounts =
    "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw\n";
// One cgroup2 mount whose root is "/": a path from /proc/self/cgroup is appended to /sys/fs/cgroup
// as it stands, so "/x" has its files in /sys/fs/cgroup/x.
const std::string v2_mounts =
    "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

// A tree of fake /proc and /sys files, and what the probe finds in it.
class MemoryBudget : public testing::TempDir {
public:
    // Public, unlike the helpers below: the case table further down calls it through a
    // MemoryBudget&, and a derived test class cannot reach protected members through a reference
    // to its base. A second put to the same path replaces the text.
    void put(const std::string& path, const std::string& text) {
        // The leading slash must go: joining a path with an absolute one discards the left side,
        // and the write would land in the real /proc or /sys.
        const std::filesystem::path file = dir_ / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // A directory where a file is looked for: it cannot be read as one.
    void put_directory(const std::string& path) { std::filesystem::create_directories(dir_ / path.substr(1)); }

protected:
    // A cgroup directory's three files, as v1 or v2 names them; memory.stat
    // holds the other counters too, the file cache on both lists among them
    // (v1: for the cgroup alone and, as total_, with those below it).
    enum class Version { v1, v2 };
    // Both file cache figures are to be subtracted from usage. For v1 they are written to the
    // total_ counters, while the plain inactive_file and active_file hold 1 and 2: a probe that
    // took those would be off by almost the whole cache.
    void cgroup(Version version, const std::string& directory, const std::string& limit, std::uint64_t usage,
                std::uint64_t inactive_file, std::uint64_t active_file) {
        const bool v1 = version == Version::v1;
        put(directory + (v1 ? "/memory.limit_in_bytes" : "/memory.max"), limit + "\n");
        put(directory + (v1 ? "/memory.usage_in_bytes" : "/memory.current"), std::to_string(usage) + "\n");
        put(directory + "/memory.stat",
            v1 ? "cache 100\nrss 200\ninactive_file 1\nactive_file 2\ntotal_cache 100\ntotal_active_file " +
                     std::to_string(active_file) + "\ntotal_inactive_file " + std::to_string(inactive_file) +
                     "\nshmem 0\n"
               : "anon 100\nfile 200\nactive_anon 3\nactive_file " + std::to_string(active_file) +
                     "\ninactive_file " + std::to_string(inactive_file) + "\nshmem 0\n");
    }
    void cgroup_v1(const std::string& directory, const std::string& limit, std::uint64_t usage,
                   std::uint64_t inactive_file, std::uint64_t active_file = 0) {
        cgroup(Version::v1, directory, limit, usage, inactive_file, active_file);
    }
    void cgroup_v2(const std::string& directory, const std::string& max, std::uint64_t current,
                   std::uint64_t inactive_file, std::uint64_t active_file = 0) {
        cgroup(Version::v2, directory, max, current, inactive_file, active_file);
    }
    // Keyed by description, so the order in which limits are reported does not matter to a test,
    // and two limits with the same description would show as one.
    std::map<std::string, std::uint64_t> found() const {
        std::map<std::string, std::uint64_t> limits;
        for (const MemoryLimit& limit : memory_limits(dir_.string())) limits[limit.description] = limit.room;
        return limits;
    }
    // A function that returns a value cannot use ASSERT_TRUE, so a missing limit is recorded as a
    // failure and a default MemoryLimit returned; the caller's own comparisons then run without
    // reading an empty optional.
    MemoryLimit tightest() const {
        const auto limit = tightest_memory_limit(dir_.string());
        EXPECT_TRUE(limit.has_value());
        return limit.value_or(MemoryLimit{});
    }
};

// The exact text the probe gives this limit. It serves as the key in the expected maps and is
// repeated inside the refusal message, so a change of wording must be made here and there.
const std::string available = "the memory this machine has available (MemAvailable in /proc/meminfo)";

TEST_F(MemoryBudget, AHybridSystemIsLimitedByItsV1MemoryCgroup) {
    put("/proc/meminfo", meminfo);
    // Only the memory line should count: its path /hs-test is looked up below the v1 memory mount.
    // The 0:: line leads to the unified mount, which has no memory files and must add no limit.
    put("/proc/self/cgroup", "9:name=systemd:/\n4:memory:/hs-test\n1:cpu:/\n0::/\n");
    put("/proc/self/mountinfo", hybrid_mounts);
    // File cache on either list is reclaimed before a kill: a file read
    // twice lies on the active one.
    cgroup_v1("/sys/fs/cgroup/memory/hs-test", "1073741824", 300 * MiB, 60 * MiB, 40 * MiB);
    // The parent's limit is 2^63 - 4096 and it has no entry in the expected map: a figure of this
    // size means no limit, not a very roomy one.
    cgroup_v1("/sys/fs/cgroup/memory", "9223372036854771712", 5 * GiB, GiB);
    // The empty v2 hierarchy has no memory files at all.
    put("/sys/fs/cgroup/unified/cgroup.controllers", "\n");
    const std::string cgroup = "the memory cgroup /hs-test (memory.limit_in_bytes 1.0 GiB, 200.0 MiB in use)";
    // 300 MiB of usage less 60 and 40 MiB of file cache is 200 MiB in use, which leaves 824 MiB of
    // the 1 GiB limit.
    const std::map<std::string, std::uint64_t> expected = {{available, 20 * GiB}, {cgroup, GiB - 200 * MiB}};
    EXPECT_EQ(found(), expected);
    const MemoryLimit limit = tightest();
    EXPECT_EQ(limit.kind, MemoryLimit::Kind::cgroup);
    EXPECT_EQ(limit.description, cgroup);
    EXPECT_EQ(limit.room, GiB - 200 * MiB);
}

TEST_F(MemoryBudget, ATighterAncestorBinds) {
    put("/proc/meminfo", meminfo);
    put("/proc/self/cgroup", "0::/lab.slice/hashsift.service/loading\n");
    put("/proc/self/mountinfo", v2_mounts);
    // "max" sets no limit here, so the process's own cgroup gives no entry and the limits come
    // from the two directories above it.
    cgroup_v2("/sys/fs/cgroup/lab.slice/hashsift.service/loading", "max", 10 * MiB, 0);
    // In use: 3 GiB less 0.25 and 0.75 GiB of cache, so 2 GiB of the 4 are left.
    cgroup_v2("/sys/fs/cgroup/lab.slice/hashsift.service", "4294967296", 3 * GiB, GiB / 4, 3 * GiB / 4);
    // In use: 2560 less 512 MiB, which is 2 GiB, so 1 GiB of the 3 is left. The outermost cgroup
    // binds, and the tightest limit is the one with the least room.
    cgroup_v2("/sys/fs/cgroup/lab.slice", "3221225472", 2560 * MiB, 512 * MiB);
    const std::map<std::string, std::uint64_t> expected = {
        {available, 20 * GiB},
        {"the memory cgroup /lab.slice/hashsift.service (memory.max 4.0 GiB, 2.0 GiB in use)", 2 * GiB},
        {"the memory cgroup /lab.slice (memory.max 3.0 GiB, 2.0 GiB in use)", GiB},
    };
    EXPECT_EQ(found(), expected);
    EXPECT_EQ(tightest().description, "the memory cgroup /lab.slice (memory.max 3.0 GiB, 2.0 GiB in use)");
}

TEST_F(MemoryBudget, AContainerSeesItsOwnCgroupAsTheRoot) {
    // A cgroup namespace: the process's cgroup is "/", mounted as the root.
    put("/proc/meminfo", meminfo);
    put("/proc/self/cgroup", "0::/\n");
    // Mount root and cgroup path are both "/", so the files lie in the mount point itself and
    // there is no directory above to climb to.
    put("/proc/self/mountinfo", "1200 1100 0:30 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n");
    cgroup_v2("/sys/fs/cgroup", "536870912", 100 * MiB, 40 * MiB);
    EXPECT_EQ(tightest().description, "the memory cgroup / (memory.max 512.0 MiB, 60.0 MiB in use)");
    EXPECT_EQ(tightest().room, 452 * MiB);
}

TEST_F(MemoryBudget, AMountOfASubtreeIsClimbedOnlyToItsRoot) {
    // A container without a cgroup namespace: its own cgroup mounted, with
    // the path it has in the whole hierarchy; and the mount point escaped.
    put("/proc/meminfo", meminfo);
    // The controller field is a list: memory has to be found as one name among several, here after
    // cpuacct.
    put("/proc/self/cgroup", "5:cpuacct,memory:/docker/abc\n");
    // The mount's root /docker/abc is taken off the cgroup's path, which leaves the mount point
    // itself; appending the whole path would look for a docker/abc below it that does not exist.
    // \040 is the octal escape for a space in mountinfo. The description still names the cgroup by
    // its full path.
    put("/proc/self/mountinfo",
        "700 600 0:50 /docker/abc /sys/fs/cgroup/my\\040memory ro - cgroup cgroup rw,cpuacct,memory\n");
    cgroup_v1("/sys/fs/cgroup/my memory", "2147483648", GiB, 0);
    const std::map<std::string, std::uint64_t> expected = {
        {available, 20 * GiB}, {"the memory cgroup /docker/abc (memory.limit_in_bytes 2.0 GiB, 1.0 GiB in use)", GiB}};
    EXPECT_EQ(found(), expected);
}

TEST_F(MemoryBudget, LimitsThatCannotBeReadOrDoNotApplyAreLeftOut) {
    struct Case {
        std::string name;
        std::string cgroup;  // /proc/self/cgroup
        std::function<void(MemoryBudget&)> tree;
        std::vector<std::string> expected;  // the limits found, besides MemAvailable
    };
    // Builds a case's tree for cgroup /x; an empty max or current means that the file is not
    // written at all.
    const auto v2_at = [](std::string max, std::string current, bool stat) {
        // Captures by copy, as the returned function runs after v2_at's parameters are gone.
        return [=](MemoryBudget& t) {
            if (!max.empty()) t.put("/sys/fs/cgroup/x/memory.max", max);
            if (!current.empty()) t.put("/sys/fs/cgroup/x/memory.current", current);
            if (stat) t.put("/sys/fs/cgroup/x/memory.stat", "inactive_file 1048576\n");
        };
    };
    const std::vector<Case> cases = {
        {"max everywhere", "0::/x\n", v2_at("max\n", "5000\n", true), {}},
        {"no memory.stat: all the usage counts", "0::/x\n", v2_at("1073741824\n", "104857600\n", false),
         {"the memory cgroup /x (memory.max 1.0 GiB, 100.0 MiB in use)"}},
        {"no memory.current", "0::/x\n", v2_at("1073741824\n", "", true), {}},
        {"no memory.max", "0::/x\n", v2_at("", "5000\n", true), {}},
        {"a value that is no number", "0::/x\n", v2_at("1 GiB\n", "5000\n", true), {}},
        {"a memory.max that cannot be read",
         "0::/x\n",
         [](MemoryBudget& t) {
             // Unlike the case without memory.max, the path exists here, so a test for existence
             // alone would not be enough to leave the limit out.
             t.put_directory("/sys/fs/cgroup/x/memory.max");
             t.put("/sys/fs/cgroup/x/memory.current", "5000\n");
         },
         {}},
        {"a cgroup outside every mount's root", "0::/../x\n", v2_at("1073741824\n", "5000\n", true), {}},
        {"no v2 line in /proc/self/cgroup", "4:memory:/x\n", v2_at("1073741824\n", "5000\n", true), {}},
        {"no /proc/self/cgroup", "", v2_at("1073741824\n", "5000\n", true), {}},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        // Files left by the case before would be found again: the last case, for one, relies on
        // /proc/self/cgroup being absent. put() creates the directories anew.
        std::filesystem::remove_all(dir_);
        put("/proc/meminfo", meminfo);
        put("/proc/self/mountinfo", v2_mounts);
        if (!one.cgroup.empty()) put("/proc/self/cgroup", one.cgroup);
        one.tree(*this);
        std::map<std::string, std::uint64_t> limits = found();
        // Holds the case to two things at once: an unusable cgroup must not cost the MemAvailable
        // limit, and what remains after the erase is the cgroup limits alone.
        EXPECT_EQ(limits.erase(available), 1u);
        std::vector<std::string> names;
        for (const auto& [name, room] : limits) names.push_back(name);
        EXPECT_EQ(names, one.expected);
    }
}

TEST_F(MemoryBudget, ResourceLimitsLeaveWhatIsNotMappedYet) {
    put("/proc/meminfo", meminfo);
    // The soft limit counts, not the hard one: address space is 4 GiB here, not 8. The stack and
    // locked memory rows are limits too, but must give no entry.
    put("/proc/self/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max cpu time              unlimited            unlimited            seconds   \n"
        "Max data size             3221225472           unlimited            bytes     \n"
        "Max stack size            8388608              unlimited            bytes     \n"
        "Max address space         4294967296           8589934592           bytes     \n"
        "Max locked memory         8388608              8388608              bytes     \n");
    // VmSize, 1 GiB, is set against the address space and VmData, 2.5 GiB, against the data size.
    // VmPeak is larger than VmSize, so reading the peak instead would change the result.
    put("/proc/self/status", "Name:\thashsift-server\nVmPeak:\t 1100000 kB\nVmSize:\t 1048576 kB\n"
                             "VmRSS:\t   10000 kB\nVmData:\t 2621440 kB\nVmStk:\t     132 kB\n");
    const std::map<std::string, std::uint64_t> expected = {
        {available, 20 * GiB},
        {"RLIMIT_AS (ulimit -v 4.0 GiB, 1.0 GiB mapped)", 3 * GiB},
        {"RLIMIT_DATA (ulimit -d 3.0 GiB, 2.5 GiB mapped)", 512 * MiB},
    };
    EXPECT_EQ(found(), expected);
    EXPECT_EQ(tightest().kind, MemoryLimit::Kind::data);

    // Overwrites the first table; /proc/self/status stays, so the mapped sizes are still readable
    // and it is "unlimited" that removes both entries.
    put("/proc/self/limits", "Max data size             unlimited            unlimited            bytes\n"
                             "Max address space         unlimited            unlimited            bytes\n");
    EXPECT_EQ(found().size(), 1u);
    EXPECT_EQ(tightest().kind, MemoryLimit::Kind::available);
}

TEST_F(MemoryBudget, NothingReadableGivesNoLimit) {
    EXPECT_TRUE(memory_limits(dir_.string()).empty());
    EXPECT_FALSE(tightest_memory_limit(dir_.string()).has_value());
}

TEST(MemoryClaim, NeedsTheSetTheConnectionsAndTheMargin) {
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces. 1024 connections at 400 KiB each are 400 MiB, so the sum is 1024 + 400 + 64 = 1488
    // MiB.
    EXPECT_EQ((MemoryClaim{GiB, 1024}.needed()), GiB + 1024 * 400 * 1024 + 64 * MiB);
    EXPECT_EQ((MemoryClaim{0, 0}.needed()), claim_margin_bytes);
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Adding the margin would pass the largest value and wrap round to a small need that seems to
    // fit; the result stays at the maximum instead.
    EXPECT_EQ((MemoryClaim{most - 10, 0}.needed()), most);
    // Here it is the product of connections and bytes for each that overflows, before anything is
    // added, so the multiplication needs its own guard.
    EXPECT_EQ((MemoryClaim{0, most / 1000}.needed()), most);
}

TEST(MemoryClaim, TheRefusalGivesBothFiguresWhereTheLimitComesFromAndWhatToDo) {
    const MemoryLimit cgroup{MemoryLimit::Kind::cgroup, 1800 * MiB,
                             "the memory cgroup /system.slice/hashsift-server.service (memory.max 4.0 GiB, 2.2 GiB in use)"};
    // 3072 + 400 + 64 MiB is 3536 MiB, or 3.45 GiB, written as 3.5; the room of 1800 MiB is
    // written as 1.8. The remedies come in order: the caller's own, the one that fits the kind of
    // limit, then -c.
    EXPECT_EQ(memory_refusal(MemoryClaim{3 * GiB, 1024}, cgroup, serve_from_disk),
              "not enough memory: it needs 3.5 GiB (3.0 GiB for the set, 1024 connections at up to 400.0 KiB each, "
              "64.0 MiB to spare) and may claim 1.8 GiB, as the memory cgroup "
              "/system.slice/hashsift-server.service (memory.max 4.0 GiB, 2.2 GiB in use) allows; serve it from "
              "disk (--from-disk, with an index built by -o), raise that cgroup's limit (MemoryMax= of a service), "
              "or lower -c");
    // Without a remedy of its own, and without connections.
    const std::string bare = memory_refusal(MemoryClaim{3 * GiB, 0}, cgroup);
    EXPECT_TRUE(bare.ends_with(" allows; raise that cgroup's limit (MemoryMax= of a service)")) << bare;
    // -o admits no connection: neither the disk mode nor -c helps it.
    const MemoryLimit as{MemoryLimit::Kind::address_space, 100 * MiB, "RLIMIT_AS (ulimit -v 1.0 GiB, 924.0 MiB mapped)"};
    EXPECT_EQ(memory_refusal(MemoryClaim{GiB, 0}, as),
              "not enough memory: it needs 1.1 GiB (1.0 GiB for the set, 64.0 MiB to spare) and may claim 100.0 MiB, "
              "as RLIMIT_AS (ulimit -v 1.0 GiB, 924.0 MiB mapped) allows; raise that limit (ulimit -v, LimitAS= of a "
              "service)");
    const MemoryLimit machine{MemoryLimit::Kind::available, GiB, available};
    // A single connection is written in the singular, and is enough to bring in both its share of
    // the sum and the advice to lower -c.
    EXPECT_EQ(memory_refusal(MemoryClaim{2 * GiB, 1}, machine, serve_from_disk),
              "not enough memory: it needs 2.1 GiB (2.0 GiB for the set, 1 connection at up to 400.0 KiB each, "
              "64.0 MiB to spare) and may claim 1.0 GiB, as the memory this machine has available (MemAvailable in "
              "/proc/meminfo) allows; serve it from disk (--from-disk, with an index built by -o), free memory on "
              "this machine, or lower -c");
    // What is known so far, with a remedy and no connections: two remedies.
    EXPECT_EQ(memory_refusal(MemoryClaim{GiB, 0, "the hashes read so far", true}, machine, "build an index"),
              "not enough memory: it needs more than 1.1 GiB (1.0 GiB for the hashes read so far, 64.0 MiB to "
              "spare) and may claim 1.0 GiB, as the memory this machine has available (MemAvailable in "
              "/proc/meminfo) allows; build an index, or free memory on this machine");
    const MemoryLimit data{MemoryLimit::Kind::data, GiB, "RLIMIT_DATA (ulimit -d 2.0 GiB, 1.0 GiB mapped)"};
    // Looks only at the part that differs from the address space limit: the ulimit letter and the
    // service setting.
    EXPECT_NE(memory_refusal(MemoryClaim{2 * GiB, 0}, data).find("; raise that limit (ulimit -d, LimitDATA="),
              std::string::npos);
}

TEST(MemoryClaim, SizesAreWrittenInBinaryUnits) {
    // MiB - 1 is the edge to keep: it is just under 1024 KiB, and rounding to one decimal would
    // give 1024.0 KiB, so it has to move up to 1.0 MiB. The largest 64-bit value likewise rounds
    // to 16.0 EiB.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 bytes"},         {1, "1 byte"},          {1023, "1023 bytes"},
        {1024, "1.0 KiB"},      {1536, "1.5 KiB"},      {MiB - 1, "1.0 MiB"},
        {400 * 1024, "400.0 KiB"}, {3 * GiB / 2, "1.5 GiB"}, {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace hashsift_server
