// Values without the machine: tail splitting, texts, numbers, and the cut at
// 127 bytes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/script.h"

namespace {

// Goes through str_set, so a text over 127 bytes gives a cut variable, which some tests below rely
// on.
StrVar var_of(const std::string& text) {
    StrVar v;
    str_set(v, text.c_str());
    return v;
}

// A tail in a buffer of exactly its own size, so that a read or write past
// its end is caught by the address sanitizer.
struct TailBuffer {
    // One byte more than the text, for the closing NUL. A tail without a carriage return ends
    // there.
    explicit TailBuffer(const std::string& text) : bytes(new char[text.size() + 1]) {
        std::memcpy(bytes.get(), text.c_str(), text.size() + 1);
    }
    std::unique_ptr<char[]> bytes;
};

// The texts are copied out because the buffer is freed on return. Pointers left in the table may
// be compared afterwards, but not read through.
std::vector<std::string> split(const std::string& tail, ParamTable& table) {
    TailBuffer buffer(tail);
    split_tail(buffer.bytes.get(), table);
    std::vector<std::string> params;
    for (const char* entry : table.entry) params.emplace_back(entry);
    return params;
}

// The table has a fixed number of entries, and those without a parameter read as empty, so an
// expected list is filled up to the same length.
std::vector<std::string> padded(std::vector<std::string> params) {
    params.resize(ParamTable::size);
    return params;
}

// ------------------------------------------------------------ tail splitting

TEST(SplitTail, Cases) {
    struct Case {
        const char* tail;
        std::vector<std::string> params;
    };
    // A quote counts as one at the start of a parameter: "ab"cd gives ab and then cd with no
    // delimiter between them, while ab"cd keeps its quote as an ordinary character. Inside quotes
    // the delimiters and the other kind of quote are plain text, and a quote that is not closed
    // runs to the end of the tail. An empty pair still takes up a parameter, so in the sixth case
    // x is the second one.
    const Case cases[] = {
        {"  a,,b ; c\r", {"a", "b", "c"}},
        {" \"two words\" x\r", {"two words", "x"}},
        {"\"ab\"cd\r", {"ab", "cd"}},
        {"ab\"cd ef\"\r", {"ab\"cd", "ef\""}},
        {"'say \"hi\"'\r", {"say \"hi\""}},
        {"\"\" x\r", {"", "x"}},
        {"\"abc def\r", {"abc def"}},
        {"'a,b;c\td' \"it's\"\r", {"a,b;c\td", "it's"}},
        {"\t a\tb \r", {"a", "b"}},
        {"\r", {}},
        {" ,;\t \r", {}},
        {"one\rtwo", {"one"}},   // the CR ends the tail
        {"one two", {"one", "two"}},
        {"\"\"\"\"\r", {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        ParamTable table;
        EXPECT_EQ(split(c.tail, table), padded(c.params));
    }
}

TEST(SplitTail, MissingParametersShareOneEmptyText) {
    ParamTable table;
    split(" a\r", table);
    // Compares addresses, not texts. Entry 1 is the first missing one here, and the later entries
    // must point to the same place.
    for (int k = 2; k < ParamTable::size; ++k) EXPECT_EQ(table.entry[k], table.entry[1]);
}

TEST(SplitTail, ParametersAfterTheTwentiethAreDropped) {
    std::string tail;
    // Three numbers more than the table holds. As split() returns the whole table, the comparison
    // below also fixes its size at 20.
    for (int k = 1; k <= 23; ++k) tail += " " + std::to_string(k);
    ParamTable table;
    const std::vector<std::string> params = split(tail + "\r", table);
    std::vector<std::string> expected;
    for (int k = 1; k <= 20; ++k) expected.push_back(std::to_string(k));
    EXPECT_EQ(params, expected);
}

TEST(SplitTail, FullTailsStayInTheirBuffer) {
    // The tails below fill 127 bytes each: 126 letters and a CR, a quote with 125 letters and a
    // CR, and 127 letters with no CR. The last terminator has to go over the CR or be the NUL
    // already there, since the buffer has no byte to spare.
    const std::string word(126, 'w');
    ParamTable table;
    EXPECT_EQ(split(word + "\r", table), padded({word}));
    EXPECT_EQ(split("\"" + std::string(125, 'q') + "\r", table), padded({std::string(125, 'q')}));
    EXPECT_EQ(split(std::string(127, 'n'), table), padded({std::string(127, 'n')}));
}

TEST(SplitTail, EntriesPointIntoTheTail) {
    char tail[] = " ab cd\r";
    ParamTable table;
    split_tail(tail, table);
    EXPECT_EQ(table.entry[0], tail + 1);
    EXPECT_EQ(table.entry[1], tail + 4);
    // Splitting writes into the tail itself: the blank at offset 3 and the CR at offset 6 become
    // terminators. The caller's text is changed, and the entries are valid for as long as the tail
    // is.
    EXPECT_EQ(std::memcmp(tail, " ab\0cd\0", 7), 0);
}

// One parameter exactly when splitting the text gives back the text itself,
// but for the delimiters around it.
TEST(SplitTail, OneParameterIsWhatTheSplitGivesBackWhole) {
    const struct {
        const char* text;
        bool one;
    } cases[] = {
        {"C:\\DATA", true},      {" C:\\DATA ,", true},  {"C:\\DA\"TA", true},   {"", true},
        {"C:\\MY DATA", false},  {"C:\\A,B", false},    {"C:\\A;B", false},     {"C:\\A\tB", false},
        {"\"C:\\DATA\"", false}, {"'C:\\DATA", false},  {" \"C:\\DATA", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_one_parameter(c.text), c.one);
        // Takes off the outer delimiters by a separate route, so that is_one_parameter and
        // split_tail are checked against each other. Quoted text fails the comparison because
        // splitting removes the quotes. With an empty text both searches find nothing; the first
        // erase then clears everything and the second starts at npos + 1, which is 0.
        std::string trimmed = c.text;
        trimmed.erase(0, trimmed.find_first_not_of(" \t,;"));
        trimmed.erase(trimmed.find_last_not_of(" \t,;") + 1);
        ParamTable table;
        EXPECT_EQ(split(std::string(c.text) + "\r", table) == padded({trimmed}), c.one);
    }
}

// Parameters count from 1 and the table from 0, so param(1) is entry 0. Numbers 0 and 21 lie just
// outside on either side and must read as empty instead of reaching beyond the table.
TEST(Param, OutsideTheTableReadsEmpty) {
    ScriptContext ctx;
    char tail[] = " a b\r";
    split_tail(tail, ctx.params);
    EXPECT_STREQ(ctx.param(1).c_str(), "a");
    EXPECT_STREQ(ctx.param(2).c_str(), "b");
    EXPECT_STREQ(ctx.param(3).c_str(), "");
    EXPECT_STREQ(ctx.param(0).c_str(), "");
    EXPECT_STREQ(ctx.param(21).c_str(), "");
}

// ------------------------------------------------------------------- numbers

TEST(NumParse, Cases) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // Leading blanks are skipped, but a tab is not, and a sign must stand directly before the
    // digits. Reading stops at the first other character and keeps the value so far. Large numbers
    // wrap in 32 bits without an error: 4294967297 is 2^32 + 1 and gives 1, and 3000000000 gives
    // 3000000000 - 4294967296 = -1294967296.
    const Case cases[] = {
        {"+12", 12},
        {"  -7", -7},
        {"12abc", 12},
        {"- 7", 0},
        {"\t5", 0},
        {"4294967297", 1},
        {"3000000000", static_cast<int32_t>(3000000000u)},
        {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"", 0},
        {"-", 0},
        {"--5", 0},
        {"+-5", 0},
        {"007", 7},
        {"5\r", 5},
        {"99999999999999999999", static_cast<int32_t>(1661992959u)},   // 10^20 - 1 mod 2^32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(num_parse(c.text), c.value);
    }
}

TEST(NumFormat, Cases) {
    struct Case {
        int32_t value;
        const char* text;
    };
    // INT32_MIN has no positive counterpart in 32 bits, so a formatter that simply negates the
    // value fails on it.
    const Case cases[] = {
        {0, "0"},
        {-5, "-5"},
        {10, "10"},
        {1000000000, "1000000000"},
        {INT32_MAX, "2147483647"},
        {INT32_MIN, "-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The old text is longer than the results, so a missing terminator would let its end show.
        StrVar v = var_of("junk that was there before");
        num_format(c.value, v);
        EXPECT_STREQ(v.c_str(), c.text);
    }
}

TEST(Arithmetic, Cases) {
    using Op = void (*)(StrVar&, Text);
    struct Case {
        const char* name;
        Op op;
        const char* target;
        const char* operand;
        const char* result;
    };
    // Results wrap in 32 bits: 65537 squared is 4295098369, and less 2^32 that is 131073. Division
    // rounds towards zero and the remainder takes the sign of the dividend: -7 is -3 times 2,
    // remainder -1. Division by zero gives -1, or 1 for a negative dividend, with remainder 0. The
    // lowest number divided by -1 has no 32-bit result and traps on some processors, so it needs
    // handling of its own; it gives itself, remainder 0.
    const Case cases[] = {
        {"add", num_add, "2", "3", "5"},
        {"add", num_add, "2147483647", "1", "-2147483648"},
        {"add", num_add, "abc", "5", "5"},
        {"sub", num_sub, "-2147483648", "1", "2147483647"},
        {"sub", num_sub, "3", "10", "-7"},
        {"mul", num_mul, "-3", "7", "-21"},
        {"mul", num_mul, "65536", "65536", "0"},
        {"mul", num_mul, "65537", "65537", "131073"},
        {"div", num_div, "7", "2", "3"},
        {"div", num_div, "-7", "2", "-3"},
        {"div", num_div, "7", "-2", "-3"},
        {"div", num_div, "-7", "-2", "3"},
        {"div", num_div, "7", "0", "-1"},
        {"div", num_div, "0", "0", "-1"},
        {"div", num_div, "-7", "0", "1"},
        {"div", num_div, "-2147483648", "-1", "-2147483648"},
        {"div", num_div, "-2147483648", "2", "-1073741824"},
        {"mod", num_mod, "7", "2", "1"},
        {"mod", num_mod, "-7", "2", "-1"},
        {"mod", num_mod, "7", "-2", "1"},
        {"mod", num_mod, "-7", "-2", "-1"},
        {"mod", num_mod, "7", "0", "0"},
        {"mod", num_mod, "-7", "0", "0"},
        {"mod", num_mod, "-2147483648", "-1", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.name + " " + c.operand);
        StrVar target = var_of(c.target);
        c.op(target, c.operand);
        EXPECT_STREQ(target.c_str(), c.result);
    }
}

TEST(Arithmetic, TargetMayBeItsOwnOperand) {
    StrVar v = var_of("21");
    // Operand and target are the same bytes, so the operand must be read before the result is
    // written: 21 + 21 = 42, then 42 / 42 = 1.
    num_add(v, v);
    EXPECT_STREQ(v.c_str(), "42");
    num_div(v, v);
    EXPECT_STREQ(v.c_str(), "1");
}

TEST(Comparisons, Cases) {
    using Op = void (*)(ScriptContext&, Text, Text);
    struct Case {
        const char* name;
        Op op;
        const char* a;
        const char* b;
        StatusWord status;
    };
    // The outcome follows the sign of b - a in 32 bits, not the true order. For -2000000000 and
    // 2000000000 the difference 4000000000 wraps to -294967296, so "less" gives 0 and "greater"
    // gives 1. Equality compares values and not texts: "007" equals "7", and 4294967296 wraps to
    // 0.
    const Case cases[] = {
        {"less", num_less, "1", "2", 1},
        {"less", num_less, "2", "1", 0},
        {"less", num_less, "2", "2", 0},
        {"less", num_less, "-2000000000", "2000000000", 0},   // b - a wraps
        {"greater", num_greater, "2", "1", 1},
        {"greater", num_greater, "1", "2", 0},
        {"greater", num_greater, "-2000000000", "2000000000", 1},
        {"less_equal", num_less_equal, "2", "2", 1},
        {"less_equal", num_less_equal, "3", "2", 0},
        {"less_equal", num_less_equal, "-1", "0", 1},
        {"greater_equal", num_greater_equal, "2", "2", 1},
        {"greater_equal", num_greater_equal, "1", "2", 0},
        {"greater_equal", num_greater_equal, "2000000000", "-2000000000", 0},
        {"equal", num_equal, "007", "7", 1},
        {"equal", num_equal, "4294967296", "0", 1},
        {"equal", num_equal, "1", "2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.a + " " + c.b);
        ScriptContext ctx;
        // Neither 0 nor 1, so a comparison that leaves the status unset is noticed.
        ctx.status = 7;
        c.op(ctx, c.a, c.b);
        EXPECT_EQ(ctx.status, c.status);
    }
}

TEST(StatusText, IsUnsigned) {
    ScriptContext ctx;
    StrVar v = var_of("old");
    // 65535 is the telling value: read as a signed 16-bit number it would come out as -1.
    for (const auto& [status, text] : {std::pair<StatusWord, const char*>{65535, "65535"}, {0, "0"}, {258, "258"}}) {
        ctx.status = status;
        status_text(ctx, v);
        EXPECT_STREQ(v.c_str(), text);
    }
}

// --------------------------------------------------------------------- texts

TEST(StrMid, Cases) {
    struct Case {
        const char* start;
        const char* count;
        const char* result;
    };
    // Positions count from 1, and start 0 gives nothing, as does "x", which parses to 0. The start
    // is taken as a byte: 257 - 256 = 1 finds the "H". A count of 65537 likewise comes down to 1,
    // while -1 turns into a large count and takes everything that is left.
    const Case cases[] = {
        {"2", "3", "ELL"},  {"2", "99", "ELLO"}, {"6", "1", ""},  {"5", "1", "O"},
        {"0", "1", ""},     {"2", "0", ""},      {"257", "1", "H"}, {"1", "-1", "HELLO"},
        {"3", "65537", "L"}, {"128", "5", ""},   {"x", "2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + "," + c.count);
        StrVar v = var_of("HELLO");
        str_mid(v, c.start, c.count);
        EXPECT_STREQ(v.c_str(), c.result);
    }
}

TEST(StrSplit, Cases) {
    struct Case {
        const char* text;
        const char* delimiters;
        const char* token;
        const char* rest;
    };
    // Delimiters in front are skipped, and the rest keeps the one that ended the token, so the
    // rest can be split again as it is. A blank separates even when it is not in the list, as "A
    // B" with a backslash shows. A text made up of delimiters gives an empty token and an empty
    // rest.
    const Case cases[] = {
        {"\\DATA\\SUB", "\\", "DATA", "\\SUB"},
        {"C:\\DATA\\SUB", "\\", "C:", "\\DATA\\SUB"},
        {"DATA", "\\", "DATA", ""},
        {"\\\\", "\\", "", ""},
        {"A B", "\\", "A", " B"},
        {"  x", "", "x", ""},
        {",;a,b", ",;", "a", ",b"},
        {"", "\\", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StrVar v = var_of(c.text);
        StrVar rest = var_of("old rest");
        str_split(v, rest, c.delimiters);
        EXPECT_STREQ(v.c_str(), c.token);
        EXPECT_STREQ(rest.c_str(), c.rest);
    }
}

TEST(StrSplit, DelimitersMayBeTheRestVariable) {
    StrVar v = var_of("ab/cd");
    StrVar rest = var_of("/");
    // The same variable is both the delimiter list and an output, so the list must no longer be
    // needed once the rest is written over it.
    str_split(v, rest, rest);
    EXPECT_STREQ(v.c_str(), "ab");
    EXPECT_STREQ(rest.c_str(), "/cd");
}

TEST(StrFind, Cases) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* result;
    };
    // The variable's text is replaced by the position, counted from 1, with "0" for not found; an
    // empty pattern is found at 1. In "AAB" the match for "AB" fails after one letter, and the
    // search must go on from the second byte, not the third, to give 2.
    const Case cases[] = {
        {"ABCABC", "CA", "3"}, {"ABCABC", "X", "0"},  {"ABCABC", "", "1"}, {"", "", "1"},
        {"ABC", "ABCD", "0"},  {"AAB", "AB", "2"},    {"abc", "B", "0"},   {"xyz", "z", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
        StrVar v = var_of(c.text);
        str_find(v, c.pattern);
        EXPECT_STREQ(v.c_str(), c.result);
    }
}

TEST(StrLength, StopsAtCarriageReturn) {
    struct Case {
        std::string text;
        const char* result;
    };
    // A carriage return ends the text here as it does in a tail, so "ab", CR, "cd" has length 2.
    // 127 is the longest text a variable holds.
    const Case cases[] = {{"ab\rcd", "2"}, {"", "0"}, {"\r", "0"}, {std::string(127, 'x'), "127"}};
    for (const Case& c : cases) {
        StrVar v = var_of(c.text);
        str_length(v);
        EXPECT_STREQ(v.c_str(), c.result);
    }
}

TEST(Trims, Cases) {
    struct Case {
        void (*op)(StrVar&);
        const char* text;
        const char* result;
    };
    // Blanks are taken off, tabs are not, and the other end of the text stays untouched.
    const Case cases[] = {
        {str_trim_right, "", ""},     {str_trim_right, "   ", ""}, {str_trim_right, " a b  ", " a b"},
        {str_trim_right, "a\t", "a\t"}, {str_trim_left, "  A B", "A B"}, {str_trim_left, "   ", ""},
        {str_trim_left, "\tA", "\tA"}, {str_trim_left, "A  ", "A  "},
    };
    for (const Case& c : cases) {
        // The brackets make blanks at either end visible in a failure message.
        SCOPED_TRACE(std::string("[") + c.text + "]");
        StrVar v = var_of(c.text);
        c.op(v);
        EXPECT_STREQ(v.c_str(), c.result);
    }
}

TEST(Equality, Cases) {
    struct Case {
        const char* a;
        const char* b;
        bool exact;
        bool nocase;
    };
    // The signs in "a{" and "A[" differ by 20h, just like a small and a capital letter, and so do
    // "@" and "`". Ignoring case by masking that bit would wrongly make them equal. The prefix
    // pair is tried both ways round, so neither text's end may pass for a match.
    const Case cases[] = {
        {"abc", "ABC", false, true}, {"ab", "abc", false, false}, {"abc", "ab", false, false},
        {"", "", true, true},        {"x", "x", true, true},       {"a{", "A[", false, false},
        {"@", "`", false, false},    {"Z.zip", "z.ZIP", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " = " + c.b);
        EXPECT_EQ(str_equal(c.a, c.b), c.exact);
        EXPECT_EQ(str_equal_nocase(c.a, c.b), c.nocase);
    }
}

TEST(Case, OnlyAsciiLettersChange) {
    // The signs are the direct neighbours of A to Z and a to z, so a range that is off by one at
    // either end shows. E4h stands for the bytes above ASCII, which must stay as they are whatever
    // the code page.
    StrVar v = var_of("aZ{[@`\xe4");
    str_upper(v);
    EXPECT_STREQ(v.c_str(), "AZ{[@`\xe4");
    str_lower(v);
    EXPECT_STREQ(v.c_str(), "az{[@`\xe4");
}

// ------------------------------------------------------------------- cutting
//
// Variables are made on the heap at their own size, so that a write past
// the 128 bytes is caught; the cut flag lies right after the bytes and
// would be overwritten first.

std::unique_ptr<StrVar> heap_var(const std::string& text) {
    auto v = std::make_unique<StrVar>();
    str_set(*v, text.c_str());
    return v;
}

TEST(Cut, LongTextsKeepTheirFirst127Bytes) {
    std::string long_text;
    // The letters run through the alphabet, so text taken from the wrong offset would not match.
    for (int i = 0; i < 200; ++i) long_text += static_cast<char>('a' + i % 26);

    auto v = heap_var(long_text);
    EXPECT_EQ(std::string(v->c_str()), long_text.substr(0, 127));
    EXPECT_TRUE(v->cut);

    // Exactly 127 bytes fit, and the mark must stay off: it means lost text, not a full variable.
    auto exact = heap_var(long_text.substr(0, 127));
    EXPECT_EQ(std::string(exact->c_str()), long_text.substr(0, 127));
    EXPECT_FALSE(exact->cut);
}

TEST(Cut, AppendStopsAt127) {
    auto v = heap_var(std::string(100, 'a'));
    // 100 + 27 = 127 just fits. Adding nothing to the full variable loses nothing; the single "c"
    // after that is lost and sets the mark.
    str_append(*v, std::string(27, 'b').c_str());
    EXPECT_EQ(std::string(v->c_str()), std::string(100, 'a') + std::string(27, 'b'));
    EXPECT_FALSE(v->cut);
    str_append(*v, "");
    EXPECT_FALSE(v->cut);
    str_append(*v, "c");
    EXPECT_EQ(std::string(v->c_str()), std::string(100, 'a') + std::string(27, 'b'));
    EXPECT_TRUE(v->cut);

    auto self = heap_var(std::string(70, 's'));
    // The first byte copied lands on the terminator of the source, so a copy that looks for that
    // terminator as it goes would never find it. Of the 140 bytes wanted, 127 stay.
    str_append(*self, *self);
    EXPECT_EQ(std::string(self->c_str()), std::string(127, 's'));
    EXPECT_TRUE(self->cut);
}

TEST(Cut, JoinIsCutLikeAnyValue) {
    const std::string part(60, 'p');
    const StrVar joined = join({part.c_str(), "-", part.c_str(), "-", part.c_str()});
    // Three parts of 60 and two dashes make 182 bytes; the cut leaves five letters of the third
    // part.
    EXPECT_EQ(std::string(joined.c_str()), (part + "-" + part + "-" + part).substr(0, 127));
    EXPECT_TRUE(joined.cut);

    const StrVar short_one = join({"C:", "\\", "DATA"});
    EXPECT_STREQ(short_one.c_str(), "C:\\DATA");
    EXPECT_FALSE(short_one.cut);
    EXPECT_STREQ(join({}).c_str(), "");
}

// The mark passes from a source to whatever is made from it, even if the bytes taken lie well
// inside the kept part: "ccc" is still marked. A later user of the value can thus tell that it
// comes from a shortened text.
TEST(Cut, ValuesMadeFromACutTextStayCut) {
    auto cut = heap_var(std::string(130, 'c'));
    ASSERT_TRUE(cut->cut);

    StrVar copy;
    str_set(copy, *cut);
    EXPECT_TRUE(copy.cut);
    EXPECT_TRUE(join({"x", *cut}).cut);

    StrVar appended = var_of("x");
    str_append(appended, *cut);
    EXPECT_TRUE(appended.cut);

    StrVar mid = *cut;
    str_mid(mid, "1", "3");
    EXPECT_STREQ(mid.c_str(), "ccc");
    EXPECT_TRUE(mid.cut);

    // 3 + 127 = 130 bytes, so the end is lost. Splitting marks both halves, although the token
    // "ab" came through complete.
    StrVar token = var_of("ab\\" + std::string(127, 'd'));
    ASSERT_TRUE(token.cut);
    StrVar rest;
    str_split(token, rest, "\\");
    EXPECT_STREQ(token.c_str(), "ab");
    EXPECT_TRUE(token.cut);
    EXPECT_TRUE(rest.cut);

    StrVar trimmed = var_of(std::string(130, ' '));
    str_trim_right(trimmed);
    // Trimming takes off all the kept blanks, and the empty text that results is still marked.
    EXPECT_TRUE(trimmed.cut);
    str_upper(trimmed);
    EXPECT_TRUE(trimmed.cut);
}

// The opposite rule to the test before: a number written as a new text is complete in itself, so
// the old mark must go, even where the number was worked out from the cut text.
TEST(Cut, ValuesWrittenFromScratchAreWhole) {
    using Op = void (*)(StrVar&);
    const Op ops[] = {
        [](StrVar& v) { num_format(5, v); },
        [](StrVar& v) { str_length(v); },
        [](StrVar& v) { str_find(v, "c"); },
        [](StrVar& v) { num_add(v, "1"); },
        [](StrVar& v) { status_text(ScriptContext{}, v); },
    };
    for (const Op op : ops) {
        // Made anew for each operation, because the one before has already cleared its variable's
        // mark.
        auto v = heap_var(std::string(130, 'c'));
        op(*v);
        EXPECT_FALSE(v->cut) << v->c_str();
    }
}

}  // namespace
