#include "server/lookup/lookup_helpers.h"

#include <gtest/gtest.h>

namespace hashsift_server {
namespace {

std::size_t lent_threads(LookupHelpers& helpers) {
    const LookupHelpers::Loan loan(&helpers);
    return loan.pool() ? loan.pool()->parts() : 1;
}

// A loan is the whole -j pool, or nothing with -j 1.
TEST(LookupHelpers, ALoanIsTheWholePool) {
    for (const unsigned j : {1u, 2u, 4u, 8u}) {
        LookupHelpers helpers(j);
        const LookupHelpers::AtWork at_work(helpers);
        EXPECT_EQ(lent_threads(helpers), j) << "-j " << j;
    }
}

// Lent to one loop at a time, and only while no other loop is at work.
TEST(LookupHelpers, LentOnlyToTheOneLoopAtWork) {
    LookupHelpers helpers(4);
    const LookupHelpers::AtWork first(helpers);
    {
        const LookupHelpers::Loan held(&helpers);
        ASSERT_NE(held.pool(), nullptr);
        EXPECT_EQ(lent_threads(helpers), 1u);
    }
    EXPECT_EQ(lent_threads(helpers), 4u);
    const LookupHelpers::AtWork second(helpers);
    EXPECT_EQ(lent_threads(helpers), 1u);
}

}  // namespace
}  // namespace hashsift_server
