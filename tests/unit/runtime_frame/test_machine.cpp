#include "test_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

fs::path make_root() {
    std::string pattern = (fs::temp_directory_path() / "rtframe-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return pattern;
}

pid_t attaching_process = 0;

// A process forked by a test (one that ends through script_exit) leaves the
// folder to the process that made it.
void remove_root() {
    if (::getpid() == attaching_process) fs::remove_all(test_machine().root);
}

void put_input_at_end() {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
}

// The screen holds back what it draws until someone waits for a key; so does
// this, and the end of input answers at once.
void flush_screen() { (void)dos::read_char_no_echo(); }

TestMachine* attach() {
    auto* machine = new TestMachine;
    machine->root = make_root();
    machine->drive_c = machine->root / "c";
    machine->screen = machine->root / "screen";
    fs::create_directories(machine->drive_c / "WORK" / "SUB");
    for (uint8_t drive = 0; drive < 26; ++drive) ::unsetenv(dos::drive_variable(drive).c_str());
    ::setenv("DRIVEPACK_C", machine->drive_c.c_str(), 1);
    ::setenv("DRIVEPACK_MACHINE", (machine->root / "state").c_str(), 1);
    ::setenv("DRIVEPACK_SCREEN", machine->screen.c_str(), 1);
    fs::current_path(machine->drive_c / "WORK" / "SUB");
    put_input_at_end();

    static std::string name = "rtframe";
    static std::string args[std::size(test_arguments)];
    static char* argv[std::size(test_arguments) + 2] = {name.data()};
    for (size_t i = 0; i < std::size(test_arguments); ++i) {
        args[i] = test_arguments[i];
        argv[i + 1] = args[i].data();
    }
    script_start(machine->ctx, static_cast<int>(std::size(test_arguments) + 1), argv, Parameters::taken);
    attaching_process = ::getpid();
    std::atexit(remove_root);
    return machine;
}

}  // namespace

TestMachine& test_machine() {
    static TestMachine* machine = attach();
    return *machine;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

ScreenWatch::ScreenWatch() {
    test_machine();
    flush_screen();
    start_ = file_bytes(test_machine().screen).size();
}

std::string ScreenWatch::drawn() const {
    flush_screen();
    return file_bytes(test_machine().screen).substr(start_);
}

// Drops ESC "[" ... final byte; the text between the sequences is what shows.
std::string ScreenWatch::visible() const {
    const std::string bytes = drawn();
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            i += 2;
            while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) ++i;
            continue;
        }
        text += bytes[i];
    }
    return text;
}

StdoutCapture::StdoutCapture() : file_(test_machine().root / "stdout"), saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

StdoutCapture::~StdoutCapture() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
}

std::string StdoutCapture::text() const { return file_bytes(file_); }
