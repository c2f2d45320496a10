// The frame every script runs in: start-up with its parameter table, the end
// with an exit code, and the assembling of values from texts.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/help_version.h"
#include "runtime/script.h"
#include "runtime/value_store.h"

namespace {

// Every parameter that received nothing refers to this one empty text.
constexpr char empty_text[] = "";

// What the program keeps of its memory block: the 256-byte prefix, the code
// and data of a small program up to its stack, and 1,536 bytes from the
// start of the stack (the 1,024-byte stack and what follows it). The rest
// stays free for the programs it runs.
constexpr uint16_t prefix_paragraphs = 16;
constexpr uint16_t image_paragraphs = 1024;
constexpr uint16_t stack_area_paragraphs = 96;
constexpr uint16_t kept_paragraphs = prefix_paragraphs + image_paragraphs + stack_area_paragraphs;

bool is_tail_delimiter(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

bool is_quote(char c) { return c == '"' || c == '\''; }

// The tail as DOS handed it: its stated number of characters, then CR.
void copy_tail(ScriptContext& ctx) {
    const dos::CommandTail& tail = dos::program_prefix().tail;
    const size_t length = std::min<size_t>(tail.length, dos::max_tail);
    std::memset(ctx.tail, 0, sizeof ctx.tail);
    std::memcpy(ctx.tail, tail.text, length);
    ctx.tail[length] = '\r';
}

void clear_params(ParamTable& params) {
    for (const char*& entry : params.entry) entry = empty_text;
}

// The last part of the program's host name, as a failure line names it.
void record_program_name(ScriptContext& ctx, int argc, char** argv) {
    const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    str_set(ctx.program_name, name);
}

void record_start(ScriptContext& ctx) {
    const char drive[] = {static_cast<char>('A' + dos::current_drive()), ':', '\0'};
    str_set(ctx.start_drive, drive);
    // A failed query leaves the value empty; the program goes on from there.
    const dos::Result<std::string> directory = dos::current_directory(0);
    put_text(ctx.start_dir, directory.value.data(), directory.value.size(), false);
}

}  // namespace

size_t Text::size() const { return std::strlen(p_); }

Text ScriptContext::param(int k) const {
    if (k < 1 || k > ParamTable::size) return Text(empty_text);
    return Text(params.entry[k - 1]);
}

StrVar join(std::initializer_list<Text> parts) {
    StrVar value;
    for (const Text& part : parts) str_append(value, part);
    return value;
}

// Splitting writes a NUL at the end of each parameter, so the entries point
// into the tail itself. Parameters after the twentieth are read and dropped.
void split_tail(char* tail, ParamTable& params) {
    clear_params(params);
    char* end = tail;
    while (*end != '\0' && *end != '\r') ++end;
    *end = '\0';

    int filled = 0;
    char* p = tail;
    for (;;) {
        while (is_tail_delimiter(*p)) ++p;
        if (*p == '\0') return;
        char* start = p;
        char* stop;
        if (is_quote(*p)) {
            const char quote = *p;
            start = p + 1;
            stop = start;
            while (*stop != '\0' && *stop != quote) ++stop;
        } else {
            stop = p;
            while (*stop != '\0' && !is_tail_delimiter(*stop)) ++stop;
        }
        if (filled < ParamTable::size) params.entry[filled++] = start;
        if (*stop == '\0') return;
        *stop = '\0';
        p = stop + 1;
    }
}

bool is_one_parameter(Text text) {
    const char* p = text.c_str();
    while (is_tail_delimiter(*p)) ++p;
    if (is_quote(*p)) return false;
    while (*p != '\0' && !is_tail_delimiter(*p)) ++p;
    while (is_tail_delimiter(*p)) ++p;
    return *p == '\0';
}

void script_start(ScriptContext& ctx, int argc, char** argv, Parameters kind, const char* usage) {
    // No DOS source, target or list is named "--help": the answer takes
    // nothing from a program that has parameters.
    if (usage != nullptr && dos::answer_help_or_version(argc, argv, usage)) std::exit(0);
    dos::start_program(argc, argv, dos::StartKind::program);
    record_program_name(ctx, argc, argv);
    copy_tail(ctx);
    clear_params(ctx.params);
    if (kind == Parameters::taken) split_tail(ctx.tail, ctx.params);
    // A shrink that fails leaves the block as it is; the program goes on.
    (void)dos::resize_memory(dos::program_segment(), kept_paragraphs);
    ctx.environment = dos::environment_block();
    dos::set_transfer_area(&ctx.find.record);
    if (kind == Parameters::taken) record_start(ctx);
}

void script_exit(ScriptContext&, Text code) {
    const uint32_t value = static_cast<uint32_t>(num_parse(code));
    dos::terminate(static_cast<uint8_t>(value & 0xFFu));
}

void script_fail(ScriptContext& ctx, Text message) {
    error_line(ctx, {message});
    script_exit(ctx, "2");
}

// Written part by part, so that no part is cut to fit one text.
void error_line(const ScriptContext& ctx, std::initializer_list<Text> parts) {
    auto write = [](Text part) {
        // A write of no bytes would cut a file at its position. A failure
        // line that cannot be written has nowhere else to go.
        if (part.size() != 0)
            (void)dos::write_file(dos::stderr_handle, part.c_str(), static_cast<uint16_t>(part.size()));
    };
    write(ctx.program_name);
    write(": ");
    for (Text part : parts) write(part);
    write("\n");
}
