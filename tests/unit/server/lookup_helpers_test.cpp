#include "server/lookup/lookup_helpers.h"

#include <gtest/gtest.h>

namespace hashsift_server {
namespace {

std::size_t lent_threads(LookupHelpers& helpers, unsigned wanted) {
    const LookupHelpers::Loan loan(&helpers, wanted);
    return loan.pool() ? loan.pool()->parts() : 1;
}

// What a lookup that asks for some threads gets: the -j pool, a smaller
// one, or none.
TEST(LookupHelpers, ALoanGivesNoMoreThreadsThanAskedFor) {
    struct Case {
        unsigned j;
        unsigned wanted;  // 0: all there are
        std::size_t lent;
    };
    for (const Case& c : {Case{1, 0, 1}, Case{1, 2, 1}, Case{2, 0, 2}, Case{2, 2, 2}, Case{4, 0, 4},
                          Case{4, 2, 2}, Case{4, 1, 1}, Case{8, 2, 2}, Case{8, 0, 8}}) {
        LookupHelpers helpers(c.j);
        const LookupHelpers::AtWork at_work(helpers);
        EXPECT_EQ(lent_threads(helpers, c.wanted), c.lent) << "-j " << c.j << ", asked for " << c.wanted;
    }
}

// Lent to one loop at a time, and only while no other loop is at work.
TEST(LookupHelpers, LentOnlyToTheOneLoopAtWork) {
    LookupHelpers helpers(4);
    const LookupHelpers::AtWork first(helpers);
    {
        const LookupHelpers::Loan held(&helpers, 0);
        ASSERT_NE(held.pool(), nullptr);
        EXPECT_EQ(lent_threads(helpers, 2), 1u);
        EXPECT_EQ(lent_threads(helpers, 0), 1u);
    }
    EXPECT_EQ(lent_threads(helpers, 0), 4u);
    const LookupHelpers::AtWork second(helpers);
    EXPECT_EQ(lent_threads(helpers, 0), 1u);
    EXPECT_EQ(lent_threads(helpers, 2), 1u);
}

}  // namespace
}  // namespace hashsift_server
