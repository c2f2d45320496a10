// Start-up from a real command line, and the end with an exit code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_machine.h"

namespace {

// A blank inside an argument does not split it, but a comma does, so the three arguments give four
// parameters: "x,y" arrives as "x" and "y".
TEST(ScriptStart, SplitsTheTailIntoParameters) {
    const ScriptContext& ctx = test_machine().ctx;
    EXPECT_STREQ(ctx.param(1).c_str(), "first");
    EXPECT_STREQ(ctx.param(2).c_str(), "two words");
    EXPECT_STREQ(ctx.param(3).c_str(), "x");
    EXPECT_STREQ(ctx.param(4).c_str(), "y");
    EXPECT_STREQ(ctx.param(5).c_str(), "");
    // The parameters live in the program's own copy of its tail.
    for (int k = 1; k <= 4; ++k) {
        const char* p = ctx.param(k).c_str();
        EXPECT_TRUE(p > ctx.tail && p < ctx.tail + sizeof ctx.tail) << k;
    }
}

// The directory is kept without the drive and without a leading backslash.
TEST(ScriptStart, RecordsStartDriveAndDirectory) {
    const ScriptContext& ctx = test_machine().ctx;
    EXPECT_STREQ(ctx.start_drive.c_str(), "C:");
    EXPECT_STREQ(ctx.start_dir.c_str(), "WORK\\SUB");
}

TEST(ScriptStart, RecordsTheEnvironmentBlock) {
    const TestMachine& machine = test_machine();
    ASSERT_NE(machine.ctx.environment, nullptr);
    const std::string wanted = "DRIVEPACK_SCREEN=" + machine.screen.string();
    bool found = false;
    // The block is a row of NUL-terminated strings closed by an empty one, so the step is the
    // length plus one.
    for (const char* entry = machine.ctx.environment; *entry != '\0'; entry += std::strlen(entry) + 1)
        found = found || wanted == entry;
    EXPECT_TRUE(found);
}

TEST(ScriptExitDeathTest, ExitCodeIsTheLowByte) {
    struct Case {
        const char* code;
        int exit_code;
    };
    // 258 is 102h, low byte 2; -1 has the low byte FFh, 255. Text without a number counts as 0.
    const Case cases[] = {{"258", 2}, {"-1", 255}, {"", 0}, {"2", 2}, {"junk", 0}};
    ScriptContext& ctx = test_machine().ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // script_exit ends its process, so the call runs in a child and the loop can go on here.
        EXPECT_EXIT(script_exit(ctx, c.code), ::testing::ExitedWithCode(c.exit_code), "");
    }
}

}  // namespace
