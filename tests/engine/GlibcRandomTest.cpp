#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/GlibcRandom.h"

// The C library's own generator is the reference: this test is the only user of it
// in the test binary, and gtest runs tests one at a time.
TEST (GlibcRandom, ReproducesTheCLibrarySequence)
{
    for (unsigned int seed : { 1u, 0u, 7u, 12345u, 4294967295u })
    {
        std::srand (seed);
        GlibcRandom random;
        random.seed (seed);
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ (random.next(), std::rand()) << "seed " << seed << ", draw " << i;
    }
}

TEST (GlibcRandom, StartsAsIfSeededWithOneAndRestartsOnSeed)
{
    GlibcRandom fresh;
    GlibcRandom seeded;
    seeded.seed (1);
    EXPECT_EQ (fresh.next(), 1804289383);
    EXPECT_EQ (seeded.next(), 1804289383);

    for (int i = 0; i < 100; ++i)
        fresh.next();
    fresh.seed (1);
    EXPECT_EQ (fresh.next(), 1804289383);
    EXPECT_EQ (fresh.next(), 846930886);
}
