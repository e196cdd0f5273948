// The writing side of a batch run: answered batches routed and written out
// whole, in order, on the writer's thread or the caller's, and the end of
// the writing at the first batch an output lost lines of.
#include "protocol/batch_writer.h"

#include "captured_output.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#ifdef __unix__
#include <unistd.h>
#endif

namespace hashsift {
namespace {

// One answered batch: its lines and one answer character per line.
struct Answered {
    std::vector<std::string> lines;
    std::string answer;
};

// Batches of different sizes, the largest full, with every kind of answer.
std::vector<Answered> sample_batches() {
    std::vector<Answered> batches;
    for (const std::size_t size : {std::size_t{3}, HashBatch::capacity, std::size_t{1}, std::size_t{700}}) {
        Answered batch;
        for (std::size_t i = 0; i < size; ++i) {
            char hash[33];
            std::snprintf(hash, sizeof hash, "%032zx", batches.size() * 10000 + i);
            batch.lines.push_back(std::string(hash) + "  file " + std::to_string(i));
            batch.answer += "102"[(i * 7 + batches.size()) % 3];
        }
        batches.push_back(batch);
    }
    return batches;
}

// Hands each batch over as a run does: wait for room, then hand over.
void hand_over_all(BatchWriter& writer, const std::vector<Answered>& batches) {
    HashBatch batch;
    for (const Answered& answered : batches) {
        batch.clear();
        for (const std::string& line : answered.lines) batch.append(line, HashSpan{0, 32});
        std::string answer = answered.answer;
        ASSERT_TRUE(writer.wait_for_room());
        writer.hand_over(batch, answer);
        EXPECT_TRUE(batch.empty());
    }
}

// The lines whose answer is known ('1') or not, in input order.
std::string lines_answered(const std::vector<Answered>& batches, bool known) {
    std::string text;
    for (const Answered& batch : batches)
        for (std::size_t i = 0; i < batch.lines.size(); ++i)
            if ((batch.answer[i] == '1') == known) text += batch.lines[i] + "\n";
    return text;
}

const BatchWriter::Mode modes[] = {BatchWriter::Mode::own_thread, BatchWriter::Mode::caller};

TEST(BatchWriter, WritesEveryBatchWholeAndInOrderToItsOutputs) {
    const std::vector<Answered> batches = sample_batches();
    for (const BatchWriter::Mode mode : modes) {
        SCOPED_TRACE(mode == BatchWriter::Mode::own_thread ? "own thread" : "caller");
        CapturedOutput standard, known, unknown, shown_known;
        {
            BatchWriter files({standard.stream(), &known.stream(), &unknown.stream(), false}, mode);
            hand_over_all(files, batches);
            BatchWriter filter({shown_known.stream(), nullptr, nullptr, true}, mode);
            hand_over_all(filter, batches);
            files.wait_until_written();
            EXPECT_EQ(files.batches_handed(), batches.size());
            EXPECT_EQ(files.first_failed_batch(), 0u);
        }
        EXPECT_EQ(standard.text(), "");
        EXPECT_EQ(known.text(), lines_answered(batches, true));
        EXPECT_EQ(unknown.text(), lines_answered(batches, false));
        EXPECT_EQ(shown_known.text(), lines_answered(batches, true));
    }
}

// A stream on a file opened for reading only: every write to it fails, on
// every system. Named after the test, as ctest runs the tests at once.
class RefusingOutput {
public:
    RefusingOutput()
        : path_((std::filesystem::path(testing::TempDir()) /
                 (std::string("hashsift_refusing_") +
                  testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string()) {
        std::fclose(std::fopen(path_.c_str(), "w"));
        stream_ = std::make_unique<OutputStream>(std::fopen(path_.c_str(), "r"), "refusing", true);
    }
    ~RefusingOutput() {
        stream_.reset();
        std::filesystem::remove(path_);
    }
    OutputStream& stream() { return *stream_; }

private:
    std::string path_;
    std::unique_ptr<OutputStream> stream_;
};

TEST(BatchWriter, TheFirstLostLineEndsTheWritingAfterItsBatch) {
    // The refusing output gets its first line in the second batch: that
    // batch is still written whole to the other output, and nothing after it.
    std::vector<Answered> batches = sample_batches();
    batches[0].answer = std::string(batches[0].lines.size(), '0');
    for (const BatchWriter::Mode mode : modes) {
        SCOPED_TRACE(mode == BatchWriter::Mode::own_thread ? "own thread" : "caller");
        CapturedOutput standard, unknown;
        RefusingOutput known;
        {
            BatchWriter writer({standard.stream(), &known.stream(), &unknown.stream(), false}, mode);
            hand_over_all(writer, {batches[0], batches[1]});
            // No room is made for a batch after the failed one.
            EXPECT_FALSE(writer.wait_for_room());
            writer.wait_until_written();
            EXPECT_EQ(writer.first_failed_batch(), 2u);
            EXPECT_EQ(writer.batches_handed(), 2u);
        }
        EXPECT_TRUE(known.stream().failed());
        EXPECT_EQ(unknown.text(), lines_answered({batches[0], batches[1]}, false));
    }
}

TEST(BatchWriter, BatchesHandedOverAfterAFailureAreNotWritten) {
    // A run may hand over the batch it had sent before the failure was
    // known; the writer drops it.
    const std::vector<Answered> batches = sample_batches();
    CapturedOutput standard, unknown;
    RefusingOutput known;
    {
        BatchWriter writer({standard.stream(), &known.stream(), &unknown.stream(), false},
                           BatchWriter::Mode::caller);
        HashBatch batch;
        for (const Answered& answered : batches) {
            batch.clear();
            for (const std::string& line : answered.lines) batch.append(line, HashSpan{0, 32});
            std::string answer = answered.answer;
            writer.hand_over(batch, answer);
        }
        EXPECT_EQ(writer.first_failed_batch(), 1u);
    }
    EXPECT_EQ(unknown.text(), lines_answered({batches[0]}, false));
}

#ifdef __unix__
TEST(BatchWriterDeathTest, AWaitingInterruptEndsTheRunBeforeTheBatchCountsAsWritten) {
    // The writer is stalled on a pipe nobody reads yet while an interrupt
    // comes: once the pipe is read and the batch written, the process ends,
    // by the interrupt, before the run learns that the batch is out (and
    // could say goodbye to the server).
    const auto run = [] {
        platform::install_interrupt_handlers();
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(3);
        CapturedOutput standard;
        OutputStream stalled(::fdopen(ends[1], "w"), "pipe", true);
        BatchWriter writer({standard.stream(), &stalled, nullptr, false});
        Answered big;
        for (std::size_t i = 0; i < HashBatch::capacity; ++i) {
            char hash[33];
            std::snprintf(hash, sizeof hash, "%032zx", i);
            big.lines.push_back(std::string(hash) + " " + std::string(300, 'n'));
            big.answer += '1';
        }
        hand_over_all(writer, {big});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::raise(SIGINT);
        std::thread reader([&ends] {
            char block[65536];
            while (::read(ends[0], block, sizeof block) > 0) {
            }
        });
        writer.wait_until_written();
        std::fputs("written;", stderr);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::KilledBySignal(SIGINT), "");
}
#endif

}  // namespace
}  // namespace hashsift
