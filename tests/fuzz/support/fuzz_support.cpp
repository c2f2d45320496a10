/*
 * Builds the temporary machine that fuzz targets run against and reports checks that fail. The
 * first call of machine() silences the console, writes the tree, points the environment variables
 * for drives and machine state into it, and only then starts the script context and changes to the
 * starting directory. That one object serves the whole process, and the clean-up at exit still
 * reads it. A failed check prints the value last passed to note() and aborts, which skips the exit
 * handlers, so the tree then stays on disk.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace fuzz {
namespace {

void redirect(int fd, const char* path, int flags) {
    const int opened = ::open(path, flags);
    if (opened < 0) check_failed("open /dev/null", __FILE__, __LINE__);
    ::dup2(opened, fd);
    ::close(opened);
}

// Host names as the tree holds them, below the temporary directory. A name
// ending in "/" is a directory.
const std::vector<std::string> tree = {
    "c/FILE.TXT",
    "c/readme",
    "c/Mixed.Case.txt",
    "c/.hidden",
    "c/trail.",
    "c/LONG_HOST_NAME_NOT_8_3.text",
    "c/" + std::string(70, 'x') + ".txt",
    "c/ro.dat",
    "c/star*.txt",
    "c/a:b.txt",
    "c/x\\y.txt",
    "c/x/y.txt",
    "c/c.zip/a.doc",
    "c/C.ZIP/b.doc",
    "c/EMPTY/",
    "c/DIR1/A.B",
    "c/DIR1/SUB/Rec1.tmp",
    "c/DIR1/SUB/deep.txt",
    "c/ctl\x01" "dir/inner.txt",
    "c/LEVEL_ONE_LONG/LEVEL_TWO_LONG/LEVEL_THREE_LONG/LEVEL_FOUR_LONG/f.txt",
    "d/X.TXT",
    "d/DATA/Y.DOC",
    "z/Z.TXT",
    "a/",
};

// Each file holds its own tree name and CR LF, so its content tells which host file was opened,
// even between case twins.
void make_tree(const fs::path& base) {
    for (const std::string& name : tree) {
        const fs::path path = base / name;
        if (name.back() == '/') {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << name << "\r\n";
    }
    // Set after the loop, since the loop has to open this file for writing first.
    fs::permissions(base / "c/ro.dat", fs::perms::owner_read | fs::perms::group_read);
}

pid_t attaching_process = 0;
// A copy, so it outlives the caller's bytes; it stays until the next note(), even across inputs.
std::string noted;

void remove_base() {
    // A forked child inherits the exit handler; without this test its exit would delete the tree
    // under the parent.
    if (::getpid() != attaching_process) return;
    std::error_code ignored;
    fs::remove_all(machine().base, ignored);
}

Machine* attach() {
    quiet_console();
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "drivepack-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) check_failed("mkdtemp", __FILE__, __LINE__);
    auto* m = new Machine;
    // Symbolic links are resolved here because lies_within() compares paths as plain text.
    m->base = fs::canonical(pattern).string();
    make_tree(m->base);
    // Drive settings inherited from the caller's environment would add drives, so all 26 are
    // cleared before four are set.
    for (char letter = 'A'; letter <= 'Z'; ++letter) ::unsetenv((std::string("DRIVEPACK_") + letter).c_str());
    for (const char* letter : {"A", "C", "D", "Z"}) {
        std::string lower(1, static_cast<char>(*letter - 'A' + 'a'));
        ::setenv((std::string("DRIVEPACK_") + letter).c_str(), (m->base + "/" + lower).c_str(), 1);
    }
    ::unsetenv("DRIVEPACK_CLOCK");
    ::unsetenv("DRIVEPACK_PATH");
    ::setenv("DRIVEPACK_MACHINE", (m->base + "/machine.state").c_str(), 1);
    if (::chdir((m->base + "/c").c_str()) != 0) check_failed("chdir", __FILE__, __LINE__);

    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    script_start(m->ctx, 1, argv, Parameters::taken);
    if (dos::change_directory("C:\\DIR1\\SUB") != dos::Error::none) {
        check_failed("change to C:\\DIR1\\SUB", __FILE__, __LINE__);
    }
    attaching_process = ::getpid();
    std::atexit(remove_base);
    return m;
}

}  // namespace

void note(std::string_view what) { noted = what; }

void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
    if (!noted.empty()) {
        std::string shown;
        for (unsigned char c : noted) {
            char escaped[8];
            // Bytes outside 32 to 126 are shown in hexadecimal: a CR becomes \x0D, four characters
            // and a NUL, which fits the eight.
            std::snprintf(escaped, sizeof escaped, c < 32 || c > 126 ? "\\x%02X" : "%c", c);
            shown += escaped;
        }
        std::fprintf(stderr, "  while checking: %s\n", shown.c_str());
    }
    std::fflush(stderr);
    std::abort();
}

Buffer::Buffer(std::string_view bytes, char terminator)
    : bytes_(new char[bytes.size() + 1]), size_(bytes.size()) {
    std::memcpy(bytes_.get(), bytes.data(), bytes.size());
    bytes_[bytes.size()] = terminator;
}

std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

StrVar value_of(std::string_view bytes) {
    // The copy supplies the ending NUL that str_set needs; without a NUL in the input, find gives
    // npos and the whole view is taken.
    const std::string text(bytes.substr(0, bytes.find('\0')));
    StrVar var;
    str_set(var, text.c_str());
    return var;
}

void quiet_console() {
    ::setenv("DRIVEPACK_SCREEN", "/dev/null", 1);
    redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
    redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
}

Machine& machine() {
    // Never deleted, so the reference stays valid in remove_base(), which runs during exit.
    static Machine* m = attach();
    return *m;
}

std::string Machine::root_of(char letter) const {
    switch (letter) {
    case 'A':
        return base + "/a";
    case 'C':
        return base + "/c";
    case 'D':
        return base + "/d";
    case 'Z':
        return base + "/z";
    default:
        return {};
    }
}

std::string Machine::on_c(std::string_view relative) const { return base + "/c/" + std::string(relative); }

bool lies_within(std::string_view host_path, std::string_view root) {
    if (root.empty() || host_path.substr(0, root.size()) != root) return false;
    std::string_view below = host_path.substr(root.size());
    if (below.empty()) return true;
    // A shared prefix is not enough: with root "/t/c", the path "/t/cd/x" leaves "d/x" and is
    // refused here.
    if (below.front() != '/') return false;
    below.remove_prefix(1);
    for (;;) {
        const size_t slash = below.find('/');
        const std::string_view part = below.substr(0, slash);
        // A trailing or doubled slash gives an empty part, so "/t/c/" is refused although "/t/c"
        // passes.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        below.remove_prefix(slash + 1);
    }
}

}  // namespace fuzz
