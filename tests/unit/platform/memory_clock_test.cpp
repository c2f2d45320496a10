// The model of conventional memory, and the clock.
#include <stdlib.h>

#include <cstring>
#include <ctime>

#include "machine_fixture.h"

namespace {

using dos::Error;

// The program's block holds all free memory at the start; the memory tests
// give it back at their end so each starts from there.
class Memory : public testing::Test {
protected:
    // The first resize asks for more than the block can get and is made for its answer,
    // largest_free, which the second then takes. A block grows only into free memory directly
    // behind it, so a test must free its own blocks first.
    void TearDown() override {
        dos::Allocation all = dos::resize_memory(dos::program_segment(), 0xFFFF);
        dos::resize_memory(dos::program_segment(), all.largest_free);
    }
};

TEST_F(Memory, TheCopyBufferRequestFallsBackToTheLargestFreeBlock) {
    // At the start the program holds everything.
    dos::Allocation none = dos::allocate_memory(4095);
    EXPECT_EQ(none.error, Error::insufficient_memory);
    // The program's block has taken all memory, so not even a small block is left to offer.
    EXPECT_EQ(none.largest_free, 0);

    // Shrinking the program's block to 0x100 paragraphs of 16 bytes, 4096 bytes, frees the rest
    // for the requests below.
    ASSERT_TRUE(dos::resize_memory(dos::program_segment(), 0x100).error == Error::none);
    dos::Allocation buffer = dos::allocate_memory(4095);
    ASSERT_EQ(buffer.error, Error::none);
    EXPECT_EQ(dos::free_memory(buffer.segment), Error::none);

    // Leave 3000 paragraphs free behind a block that takes the rest.
    dos::Allocation probe = dos::allocate_memory(0xFFFF);
    ASSERT_EQ(probe.error, Error::insufficient_memory);
    // The extra 1 is the paragraph each block's header takes: of the 3001 paragraphs left over,
    // 3000 can be handed out.
    dos::Allocation hog = dos::allocate_memory(static_cast<uint16_t>(probe.largest_free - 3000 - 1));
    ASSERT_EQ(hog.error, Error::none);
    dos::Allocation short_of = dos::allocate_memory(4095);
    EXPECT_EQ(short_of.error, Error::insufficient_memory);
    EXPECT_EQ(short_of.largest_free, 3000);
    // Asking again for exactly the size the refusal reported must succeed.
    dos::Allocation fallback = dos::allocate_memory(short_of.largest_free);
    ASSERT_EQ(fallback.error, Error::none);
    // Fills all 48000 bytes of the block, so an overlap with the other block would show in its
    // first byte.
    std::memset(dos::memory_at(fallback.segment), 0xAB, 3000 * 16);
    EXPECT_EQ(dos::memory_at(hog.segment)[0], std::byte{0});   // blocks do not overlap

    EXPECT_EQ(dos::free_memory(fallback.segment), Error::none);
    EXPECT_EQ(dos::free_memory(fallback.segment), Error::invalid_block);
    EXPECT_EQ(dos::free_memory(hog.segment), Error::none);
    // Freed neighbours must join again, or the largest block would be smaller than at the first
    // probe.
    EXPECT_EQ(dos::allocate_memory(0xFFFF).largest_free, probe.largest_free);
}

TEST_F(Memory, ABlockGrowsOnlyIntoFreeMemoryBehindIt) {
    ASSERT_EQ(dos::resize_memory(dos::program_segment(), 0x100).error, Error::none);
    dos::Allocation first = dos::allocate_memory(10);
    dos::Allocation second = dos::allocate_memory(10);
    ASSERT_TRUE(first.error == Error::none && second.error == Error::none);
    // The second block lies directly behind, so even one paragraph more is refused, and the size
    // reported is the 10 the block already has.
    dos::Allocation grow = dos::resize_memory(first.segment, 11);
    EXPECT_EQ(grow.error, Error::insufficient_memory);
    EXPECT_EQ(grow.largest_free, 10);
    EXPECT_EQ(dos::free_memory(second.segment), Error::none);
    // With the second block freed, the space behind the first is open and 100 paragraphs fit.
    EXPECT_EQ(dos::resize_memory(first.segment, 100).error, Error::none);
    EXPECT_EQ(dos::resize_memory(0x1234, 1).error, Error::invalid_block);
    EXPECT_EQ(dos::free_memory(first.segment), Error::none);
}

using Clock = core_test::MachineTest;

TEST_F(Clock, DrivepackClockSetsTheTimeAtTheStartAndItRunsOn) {
    ::setenv("DRIVEPACK_CLOCK", "1999-12-31T23:59:58", 1);
    // The variable is read when a program starts, so the process attaches again after each change
    // to it.
    attach();
    dos::Date date = dos::get_date();
    dos::Time time = dos::get_time();
    EXPECT_EQ(date.year, 1999);
    EXPECT_EQ(date.month, 12);
    EXPECT_EQ(date.day, 31);
    // Weekdays count from Sunday as 0.
    EXPECT_EQ(date.weekday, 5);   // a Friday
    EXPECT_EQ(time.hour, 23);
    EXPECT_EQ(time.minute, 59);
    EXPECT_GE(time.second, 58);
    ::unsetenv("DRIVEPACK_CLOCK");
    attach();
    EXPECT_GE(dos::get_date().year, 2024);
}

TEST_F(Clock, AMalformedClockEndsTheStart) {
    // A bad clock ends the process inside attach(), so this runs in a child. The value has a space
    // for the "T" and no seconds; the 0 would be returned only if the start had accepted it.
    core_test::ChildRun child = core_test::run_in_child([this] {
        ::setenv("DRIVEPACK_CLOCK", "1999-12-31 23:59", 1);
        attach();
        return 0;
    });
    EXPECT_EQ(child.exit_code, 2);
    EXPECT_NE(child.stderr_text.find("DRIVEPACK_CLOCK"), std::string::npos);
}

}  // namespace
