// The cache of decoded cells: the budget holds whatever is inserted, and the cells dropped are the
// ones used longest ago.
#include <gtest/gtest.h>

#include <string>

#include "viewer/cell_cache.hpp"

namespace tessaro::viewer {
namespace {

CellKey cell(int i) { return {1, i, 0}; }

TEST(CellCache, DropsTheCellsUsedLongestAgoToStayWithinItsBudget)
{
    CellCache<std::string> cache(100);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(cache.insert(cell(i), std::to_string(i), 25));
    EXPECT_EQ(cache.bytes(), 100);
    cache.touch(cell(0));                 // 0 is now the newest, 1 the oldest
    EXPECT_NE(cache.find(cell(1)), nullptr);  // finding is no use
    cache.insert(cell(4), "4", 40);       // needs 40: drops 1 and 2
    EXPECT_TRUE(cache.contains(cell(0)));
    EXPECT_FALSE(cache.contains(cell(1)));
    EXPECT_FALSE(cache.contains(cell(2)));
    EXPECT_TRUE(cache.contains(cell(3)));
    EXPECT_EQ(*cache.find(cell(4)), "4");
    EXPECT_EQ(cache.bytes(), 90);
    EXPECT_LE(cache.peakBytes(), 100);
}

TEST(CellCache, RefusesACellLargerThanItsWholeBudget)
{
    CellCache<int> cache(100);
    cache.insert(cell(0), 0, 60);
    EXPECT_FALSE(cache.insert(cell(1), 1, 101));
    EXPECT_TRUE(cache.contains(cell(0)));  // nothing was dropped for it
    EXPECT_EQ(cache.bytes(), 60);
}

TEST(CellCache, ReplacingACellCountsItsBytesOnce)
{
    CellCache<int> cache(100);
    cache.insert(cell(0), 0, 60);
    cache.insert(cell(0), 1, 70);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 70);
    EXPECT_EQ(*cache.find(cell(0)), 1);
}

TEST(CellCache, ALowerBudgetDropsTheOldestAtOnce)
{
    CellCache<int> cache(100);
    for (int i = 0; i < 5; ++i) cache.insert(cell(i), i, 20);
    cache.setBudget(45);
    EXPECT_EQ(cache.bytes(), 40);
    EXPECT_TRUE(cache.contains(cell(3)));
    EXPECT_TRUE(cache.contains(cell(4)));
    EXPECT_FALSE(cache.contains(cell(2)));
}

}  // namespace
}  // namespace tessaro::viewer
