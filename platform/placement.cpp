// Where a program of the suite runs when another one starts it. The host
// puts a new process on an idle CPU and moves it again when it loads its
// program; in a virtual machine each move wakes a sleeping CPU, which costs
// more than a small tool's whole run, and a batch nests three starts for
// every directory. A child that is a program of the suite therefore starts
// bound to the CPU its parent runs on (the parent sleeps while it runs) and
// spreads over the parent's CPUs again as the first step of its start. Other
// programs start as the host places them: they would not know to spread.
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core.h"
#include "platform/host.h"

// Every executable that links the machine carries this note: it is what
// makes a host file a program of the suite.
asm(R"(.pushsection .note.drivepack, "a", @note
.balign 4
.long 10, 0, 1
.asciz "drivepack"
.balign 4
.popsection)");

namespace dos::host {
namespace {

constexpr std::string_view note_name("drivepack\0", 10);
constexpr uint32_t note_type = 1;
constexpr size_t max_headers = 64;
constexpr size_t max_note_segment = 64 * 1024;

bool read_exactly(int fd, void* buffer, size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

size_t padded(size_t size) {
    return (size + 3) & ~size_t{3};
}

bool holds_suite_note(const std::vector<char>& notes) {
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes.data() + at, sizeof header);
        size_t name_at = at + sizeof header;
        size_t next = name_at + padded(header.n_namesz) + padded(header.n_descsz);
        if (next > notes.size() || next <= at) return false;
        if (header.n_type == note_type &&
            std::string_view(notes.data() + name_at, header.n_namesz) == note_name) {
            return true;
        }
        at = next;
    }
    return false;
}

bool has_suite_note(int fd) {
    Elf64_Ehdr file;
    if (!read_exactly(fd, &file, sizeof file, 0)) return false;
    if (std::memcmp(file.e_ident, ELFMAG, SELFMAG) != 0 || file.e_ident[EI_CLASS] != ELFCLASS64 ||
        file.e_phentsize != sizeof(Elf64_Phdr) || file.e_phnum > max_headers) {
        return false;
    }
    std::array<Elf64_Phdr, max_headers> segments;
    if (!read_exactly(fd, segments.data(), file.e_phnum * sizeof(Elf64_Phdr),
                      static_cast<off_t>(file.e_phoff))) {
        return false;
    }
    for (size_t i = 0; i < file.e_phnum; ++i) {
        const Elf64_Phdr& segment = segments[i];
        if (segment.p_type != PT_NOTE || segment.p_filesz > max_note_segment) continue;
        std::vector<char> notes(segment.p_filesz);
        if (read_exactly(fd, notes.data(), notes.size(), static_cast<off_t>(segment.p_offset)) &&
            holds_suite_note(notes)) {
            return true;
        }
    }
    return false;
}

// "0-3,8": the kernel's own way to write a CPU list.
std::string cpu_list(const cpu_set_t& cpus) {
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cpus)) ++last;
        if (!list.empty()) list += ',';
        list += std::to_string(cpu);
        if (last > cpu) list += '-' + std::to_string(last);
        cpu = last;
    }
    return list;
}

std::optional<int> cpu_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    int number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number >= CPU_SETSIZE) return std::nullopt;
    return number;
}

std::optional<cpu_set_t> parse_cpu_list(std::string_view list) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view range = list.substr(0, comma);
        size_t dash = range.find('-');
        std::optional<int> first = cpu_number(range.substr(0, dash));
        std::optional<int> last = dash == std::string_view::npos ? first : cpu_number(range.substr(dash + 1));
        if (!first || !last || *last < *first) return std::nullopt;
        for (int cpu = *first; cpu <= *last; ++cpu) CPU_SET(cpu, &cpus);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (comma != std::string_view::npos && list.empty()) return std::nullopt;
    }
    if (CPU_COUNT(&cpus) == 0) return std::nullopt;
    return cpus;
}

}  // namespace

bool is_suite_executable(const std::string& host_path) {
    int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool suite = has_suite_note(fd);
    ::close(fd);
    return suite;
}

std::optional<SuiteChildPlacement> SuiteChildPlacement::for_this_process() {
    SuiteChildPlacement placement;
    if (::sched_getaffinity(0, sizeof placement.spread_, &placement.spread_) != 0 ||
        CPU_COUNT(&placement.spread_) < 2) {
        return std::nullopt;
    }
    return placement;
}

std::string SuiteChildPlacement::handed_cpus() const {
    return cpu_list(spread_);
}

bool SuiteChildPlacement::bind_to_this_cpu() const {
    int cpu = ::sched_getcpu();
    if (cpu < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

void SuiteChildPlacement::spread_again() const {
    ::sched_setaffinity(0, sizeof spread_, &spread_);
}

void spread_over_handed_cpus() {
    const char* handed = std::getenv(cpus_variable);
    if (handed == nullptr) return;
    std::optional<cpu_set_t> cpus = parse_cpu_list(handed);
    if (!cpus) core::fail(std::string("the CPU list handed over in ") + cpus_variable + " is damaged");
    // A CPU taken away meanwhile leaves the process where it was placed.
    ::sched_setaffinity(0, sizeof *cpus, &*cpus);
}

}  // namespace dos::host
