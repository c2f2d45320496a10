/*
 * Builds one temporary machine per test process and resets it for each test. The first call to
 * files_machine() runs attach(), which makes the folders, publishes them through environment
 * variables and only then calls script_start; later calls return the same object.
 * MachineTest::SetUp empties the drives but keeps their folders. host() maps DOS names into them,
 * and child_runs() reads back the log that started children append there.
 */
#include "files_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

pid_t attaching_process = 0;

// A process forked by a test leaves the folder to the process that made it.
void remove_root() {
    if (::getpid() == attaching_process) fs::remove_all(files_machine().root);
}


FilesMachine* attach() {
    // Never deleted, so the root path is still there when remove_root runs at exit.
    auto* machine = new FilesMachine;
    machine->root = runtime_test::make_temporary_root("rtfiles");
    machine->drive_c = machine->root / "c";
    machine->drive_a = machine->root / "a";
    machine->screen = machine->root / "screen";
    machine->child_log = machine->root / "children.log";
    fs::create_directories(machine->drive_c);
    fs::create_directories(machine->drive_a);
    ::setenv("DRIVEPACK_C", machine->drive_c.c_str(), 1);
    ::setenv("DRIVEPACK_A", machine->drive_a.c_str(), 1);
    ::unsetenv("DRIVEPACK_Q");
    ::setenv("DRIVEPACK_MACHINE", (machine->root / "state").c_str(), 1);
    ::setenv("DRIVEPACK_SCREEN", machine->screen.c_str(), 1);
    ::setenv("DRIVEPACK_PATH", "C:\\BIN;C:\\TOOLS\\", 1);
    ::setenv("ECHOARGS_LOG", machine->child_log.c_str(), 1);
    fs::current_path(machine->drive_c);
    runtime_test::put_input_at_end();

    // Static, so that the pointers stay good after attach returns.
    static char name[] = "rtfiles";
    static char* argv[] = {name, nullptr};
    script_start(machine->ctx, 1, argv, Parameters::taken);
    attaching_process = ::getpid();
    std::atexit(remove_root);
    return machine;
}

// The folder itself stays, because it serves as a drive.
void empty_folder(const fs::path& folder) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

// Turns \xHH back into one byte: a\x09b gives a, TAB, b. A backslash without x and two more
// characters after it is copied as it is.
std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Two digits make a byte, so 0A41 gives 0Ah and 41h; an odd last digit is dropped.
std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

FilesMachine& files_machine() {
    static FilesMachine* machine = attach();
    return *machine;
}

fs::path host(std::string_view dos_name) {
    // Clearing bit 20h makes the letter upper case (61h becomes 41h). A letter other than A lands
    // on drive C.
    const char letter = static_cast<char>(dos_name[0] & ~0x20);
    fs::path path = letter == 'A' ? files_machine().drive_a : files_machine().drive_c;
    std::string rest(dos_name.substr(2));
    std::stringstream parts(rest);
    std::string part;
    while (std::getline(parts, part, '\\')) {
        // C:\DATA\x splits into an empty piece, DATA and x; the empty one must not reach the path.
        if (!part.empty()) path /= part;
    }
    return path;
}

std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // Lets mktime work out whether summer time holds on that date.
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

void set_mtime(const fs::path& path, std::time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

std::time_t mtime(const fs::path& path) {
    struct stat status {};
    // A missing file counts as time 0.
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mtime;
}

StrVar cut_text(std::string_view shown) {
    StrVar var;
    // The text must fit into bytes; the flag is raised by hand, so even a short text counts as
    // cut.
    std::memcpy(var.bytes, shown.data(), shown.size());
    var.cut = true;
    return var;
}

EnvironmentBlock::EnvironmentBlock(std::initializer_list<std::string> entries) {
    for (const std::string& entry : entries) {
        bytes_ += entry;
        bytes_ += '\0';
    }
    // One entry A=1 ends with two NULs; no entries leave a single one.
    bytes_ += '\0';
}

std::vector<ChildRun> child_runs() {
    std::vector<ChildRun> runs;
    std::ifstream log(files_machine().child_log);
    std::string line;
    // Fields are split at tabs before unescaping, so an escaped tab stays inside its argument. A
    // missing log gives no runs.
    while (std::getline(log, line)) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) fields.push_back(field);
        if (fields.size() < 4) continue;
        ChildRun run{unescaped(fields[0]), unescaped(fields[2]), from_hex(fields[3]), {}};
        for (size_t i = 4; i < fields.size(); ++i) run.args.push_back(unescaped(fields[i]));
        runs.push_back(std::move(run));
    }
    return runs;
}

void place_child(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(ECHOARGS_PATH, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void MachineTest::SetUp() {
    FilesMachine& machine = files_machine();
    // Flushed before the file is emptied, so that text held from an earlier test goes with it.
    runtime_test::flush_screen();
    if (fs::exists(machine.screen)) fs::resize_file(machine.screen, 0);
    empty_folder(machine.drive_c);
    empty_folder(machine.drive_a);
    fs::remove(machine.child_log);
    dos::select_drive(2);
    ASSERT_EQ(dos::change_directory("C:\\"), dos::Error::none);
    ASSERT_EQ(dos::change_directory("A:\\"), dos::Error::none);
    ctx.environment = machine.ctx.environment;
    // The context is new for each test, so the transfer area has to move to its search record.
    dos::set_transfer_area(&ctx.find.record);
}

void MachineTest::TearDown() { read_close(ctx); }
