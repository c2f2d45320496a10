// Running programs and reading the environment: the command tail, the
// program runner with its search of the current directory and PATH, the
// command interpreter as last resort, and the environment lookup.
//
// The runner prints nothing. A name, tail or interpreter that does not fit
// DOS's buffers is refused whole, never cut into another command: a refused
// start is a start that failed.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/script.h"

namespace {

// When nothing at all could be started, the status word says so: a script
// that tests it must not read a failed start as success.
constexpr StatusWord nothing_started = 1;

constexpr size_t interpreter_name_max = 59;

// The characters of a tail text before its first CR or NUL, at most limit.
size_t measure_tail(const char* text, size_t limit) {
    size_t count = 0;
    while (count < limit && text[count] != '\r' && text[count] != '\0') ++count;
    return count;
}

// Measures the tail in the area and drops its trailing blanks, each
// overwritten with CR. Returns false when no CR or NUL ends it.
bool trim_tail(dos::CommandTail& tail) {
    size_t count = measure_tail(tail.text, sizeof tail.text);
    if (count == sizeof tail.text) return false;
    while (count > 0 && tail.text[count - 1] == ' ') tail.text[--count] = '\r';
    tail.text[count] = '\r';
    tail.length = static_cast<uint8_t>(count);
    return true;
}

dos::ExecParams exec_params(const ScriptContext& ctx, const dos::CommandTail& tail) {
    return {ctx.environment, &tail, &ctx.fcb1, &ctx.fcb2};
}

// A candidate file name being tried: at most 63 characters, an appended
// extension included.
struct Candidate {
    char name[dos::max_path] = {};
    size_t length = 0;

    // Appends text; false (and nothing appended) when it would not fit.
    bool append(std::string_view text) {
        if (length + text.size() + 1 > sizeof name) return false;
        std::memcpy(name + length, text.data(), text.size());
        length += text.size();
        name[length] = '\0';
        return true;
    }
};

// The text after the first "." of the last component, or nullptr.
const char* extension_of(const char* name) {
    const char* component = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '\\' || *p == ':') component = p + 1;
    }
    const char* dot = std::strchr(component, '.');
    return dot ? dot + 1 : nullptr;
}

bool is_batch_extension(const char* extension) {
    return dos::upper(extension[0]) == 'B' && dos::upper(extension[1]) == 'A' && dos::upper(extension[2]) == 'T';
}

bool exec_ok(const char* name, const dos::ExecParams& params) {
    return dos::exec(name, params) == dos::Error::none;
}

// Starts the candidate and waits for its end. Batch files are left to the
// command interpreter; a name without extension is tried as .com, then .exe.
bool start_candidate(Candidate& candidate, const dos::ExecParams& params) {
    const char* extension = extension_of(candidate.name);
    if (extension) return !is_batch_extension(extension) && exec_ok(candidate.name, params);
    const size_t bare = candidate.length;
    for (const char* appended : {".com", ".exe"}) {
        if (!candidate.append(appended)) return false;
        const bool started = exec_ok(candidate.name, params);
        candidate.length = bare;
        candidate.name[bare] = '\0';
        if (started) return true;
    }
    return false;
}

bool try_name(std::string_view name, const dos::ExecParams& params) {
    Candidate candidate;
    return candidate.append(name) && start_candidate(candidate, params);
}

bool try_in_directory(std::string_view directory, std::string_view name,
                      const dos::ExecParams& params) {
    Candidate candidate;
    if (!candidate.append(directory)) return false;
    if ((directory.empty() || directory.back() != '\\') && !candidate.append("\\")) return false;
    return candidate.append(name) && start_candidate(candidate, params);
}

// Tries the name in each element of the PATH value, in order.
bool try_path(const char* path, std::string_view name, const dos::ExecParams& params) {
    const char* element = path;
    while (*element != '\0') {
        const char* end = std::strchr(element, ';');
        const size_t length = end ? static_cast<size_t>(end - element) : std::strlen(element);
        if (try_in_directory({element, length}, name, params)) return true;
        element += length;
        if (*element == ';') ++element;
    }
    return false;
}

// Looks for the program as DOS does, as named and then in each directory
// of PATH, and starts the first that runs.
bool search_and_start(std::string_view name, const char* path, const dos::ExecParams& params) {
    const dos::ProgramSearch search;
    return try_name(name, params) || try_path(path, name, params);
}

// "/C", a blank, the program name, a blank, then the tail text; refused
// (false) when it would not fit a command tail.
bool build_interpreter_tail(Text name, const dos::CommandTail& tail, char (&out)[dos::max_tail + 2]) {
    const size_t name_length = name.size();
    const size_t total = 3 + name_length + 1 + tail.length;
    if (total > dos::max_tail) return false;
    char* p = out;
    std::memcpy(p, "/C ", 3);
    p += 3;
    std::memcpy(p, name.c_str(), name_length);
    p += name_length;
    *p++ = ' ';
    std::memcpy(p, tail.text, tail.length);
    p += tail.length;
    *p++ = '\r';
    *p = '\0';
    return true;
}

// The interpreter named by COMSPEC: its value up to the first blank, "/" or
// end. Empty when COMSPEC is absent or the name is longer than 59 characters.
std::string_view interpreter_name(const ScriptContext& ctx) {
    const char* value = "";
    get_env(ctx, "COMSPEC", value);
    const size_t length = std::strcspn(value, " /");
    if (length > interpreter_name_max) return {};
    return {value, length};
}

// A drive that does not exist leaves the current drive as it was.
void select_drive_named(Text name) {
    if (const std::optional<uint8_t> drive = dos::drive_of_letter(name[0])) dos::select_drive(*drive);
}

// Fills one FCB from the word at p; returns where the parse goes on, or
// nullptr when a CR or the end of the text ended it.
const char* parse_one_fcb(const char* p, dos::Fcb& fcb) {
    auto ends_parse = [](char c) { return c == '\r' || c == '\0'; };
    while (*p == ' ') ++p;
    if (ends_parse(*p)) return nullptr;
    if (p[1] == ':') {
        fcb.drive = static_cast<uint8_t>(dos::upper(p[0]) - 0x40);
        p += 2;
    }
    for (size_t stored = 0; *p != ' ' && *p != '.' && !ends_parse(*p); ++p) {
        if (stored < sizeof fcb.name) fcb.name[stored++] = dos::upper(*p);
    }
    if (*p == '.') {
        ++p;
        for (size_t stored = 0; *p != ' ' && !ends_parse(*p); ++p) {
            if (stored < sizeof fcb.ext) fcb.ext[stored++] = dos::upper(*p);
        }
    }
    return ends_parse(*p) ? nullptr : p;
}

}  // namespace

void set_command_tail(ScriptContext& ctx, std::initializer_list<Text> arguments) {
    CommandTailArea& area = ctx.command;
    size_t length = 0;
    // Room is kept for the CR.
    auto append = [&](const char* bytes, size_t size) {
        if (length + size + 1 > sizeof area.tail.text) return false;
        std::memcpy(area.tail.text + length, bytes, size);
        length += size;
        return true;
    };
    bool fits = append(" ", 1);
    for (const Text& argument : arguments) {
        fits = fits && !argument.cut() && append(argument.c_str(), argument.size()) && append(" ", 1);
    }
    area.refused = !fits;
    if (!fits) length = 0;
    area.tail.text[length] = '\r';
    area.tail.length = 0;
}

void run_program(ScriptContext& ctx, Text name) {
    const char* path = "";
    get_env(ctx, "PATH", path);
    if (is_drive_name(name)) {
        select_drive_named(name);
        return;
    }
    dos::CommandTail& tail = ctx.command.tail;
    if (name.cut() || ctx.command.refused || !trim_tail(tail)) {
        ctx.status = nothing_started;
        return;
    }
    parse_fcbs(tail.text, ctx.fcb1, ctx.fcb2);
    const dos::ExecParams params = exec_params(ctx, tail);
    if (search_and_start({name.c_str(), name.size()}, path, params)) {
        ctx.status = dos::termination_word();
        return;
    }
    char interpreter_tail[dos::max_tail + 2];
    if (!build_interpreter_tail(name, tail, interpreter_tail)) {
        ctx.status = nothing_started;
        return;
    }
    run_shell(ctx, interpreter_tail);
}

void run_shell(ScriptContext& ctx, const char* tail_text) {
    dos::CommandTail tail;
    const size_t count = measure_tail(tail_text, dos::max_tail + 1);
    const std::string_view interpreter = interpreter_name(ctx);
    if (count > dos::max_tail || interpreter.empty()) {
        ctx.status = nothing_started;
        return;
    }
    std::memcpy(tail.text, tail_text, count);
    tail.text[count] = '\r';
    tail.length = static_cast<uint8_t>(count);

    if (dos::exec(interpreter, exec_params(ctx, tail)) != dos::Error::none) {
        ctx.status = nothing_started;
        return;
    }
    ctx.status = dos::termination_word();
}

void parse_fcbs(const char* tail_text, dos::Fcb& fcb1, dos::Fcb& fcb2) {
    fcb1 = dos::Fcb{};
    fcb2 = dos::Fcb{};
    const char* rest = parse_one_fcb(tail_text, fcb1);
    if (rest) parse_one_fcb(rest, fcb2);
}

bool get_env(const ScriptContext& ctx, Text name, const char*& value) {
    value = "";
    if (!ctx.environment || name.cut()) return false;
    for (const char* entry = ctx.environment; *entry != '\0'; entry += std::strlen(entry) + 1) {
        size_t i = 0;
        while (name[i] != '\0' && dos::upper(entry[i]) == dos::upper(name[i])) ++i;
        if (name[i] == '\0' && entry[i] == '=') {
            value = entry + i + 1;
            return true;
        }
    }
    return false;
}

void return_to_start(ScriptContext& ctx) {
    select_drive(ctx, ctx.start_drive);
    change_dir(ctx, join({"\\", ctx.start_dir}));
}

void hold_start_directory(ScriptContext& ctx) {
    if (const std::optional<std::string> refusal = dos::hold_current_directory()) script_fail(ctx, refusal->c_str());
}

void hold_archive_directory(ScriptContext&, Text archive_path) {
    if (archive_path.cut()) return;
    (void)dos::hold_directory_of(archive_path.c_str());
}

void select_drive(ScriptContext& ctx, Text drive) {
    if (!is_drive_name(drive)) return;
    set_command_tail(ctx, {});
    run_program(ctx, drive);
}

bool is_drive_name(Text text) {
    return dos::drive_of_letter(text[0]) && text[1] == ':' && text[2] == '\0';
}
