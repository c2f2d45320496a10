// Where a program of the suite runs when another one starts it. The host
// puts a new process on an idle CPU, moves it again when it loads its
// program, and wakes a parent whose child has ended on yet another one; in a
// virtual machine each such move wakes a sleeping CPU, which costs more than
// a small tool's whole run, and a batch nests three starts for every
// directory. A child that is a program of the suite therefore starts bound
// to the CPU its parent runs on and spreads over the parent's CPUs again as
// the first step of its start, and the parent stays bound while it waits,
// so that the child's end wakes it where the child ran. Other programs start
// as the host places them: they would not know to spread.
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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
// The linker puts the notes just after the program headers, at the start of
// the file: one read of its first block finds them.
constexpr size_t head_size = 4096;

size_t padded(size_t size) {
    return (size + 3) & ~size_t{3};
}

bool holds_suite_note(std::string_view notes) {
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes.data() + at, sizeof header);
        size_t name_at = at + sizeof header;
        size_t next = name_at + padded(header.n_namesz) + padded(header.n_descsz);
        if (next > notes.size()) return false;
        if (header.n_type == note_type && notes.substr(name_at, header.n_namesz) == note_name) return true;
        at = next;
    }
    return false;
}

// The part [offset, offset + size) of the head, or nothing when it lies
// beyond it.
std::optional<std::string_view> part_of(std::string_view head, uint64_t offset, uint64_t size) {
    if (offset > head.size() || size > head.size() - offset) return std::nullopt;
    return head.substr(offset, size);
}

bool has_suite_note(std::string_view head) {
    Elf64_Ehdr file;
    if (head.size() < sizeof file) return false;
    std::memcpy(&file, head.data(), sizeof file);
    if (std::memcmp(file.e_ident, ELFMAG, SELFMAG) != 0 || file.e_ident[EI_CLASS] != ELFCLASS64 ||
        file.e_phentsize != sizeof(Elf64_Phdr)) {
        return false;
    }
    std::optional<std::string_view> headers =
        part_of(head, file.e_phoff, uint64_t{file.e_phnum} * sizeof(Elf64_Phdr));
    if (!headers) return false;
    for (size_t i = 0; i < file.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, headers->data() + i * sizeof segment, sizeof segment);
        if (segment.p_type != PT_NOTE) continue;
        std::optional<std::string_view> notes = part_of(head, segment.p_offset, segment.p_filesz);
        if (notes && holds_suite_note(*notes)) return true;
    }
    return false;
}

// "0-3,8": the kernel's own way to write a CPU list.
std::string cpu_list(const cpu_set_t& cpus) {
    std::string list;
    int left = CPU_COUNT(&cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE && left > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cpus)) ++last;
        if (!list.empty()) list += ',';
        list += std::to_string(cpu);
        if (last > cpu) list += '-' + std::to_string(last);
        left -= last - cpu + 1;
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

// Where none of the CPUs is to be had any more (a cpuset changed meanwhile),
// every CPU the host allows rather than the one the process was bound to.
void run_on(const cpu_set_t& cpus) {
    if (::sched_setaffinity(0, sizeof cpus, &cpus) == 0) return;
    cpu_set_t any;
    std::memset(&any, 0xFF, sizeof any);
    ::sched_setaffinity(0, sizeof any, &any);
}

}  // namespace

bool is_suite_executable(const std::string& host_path) {
    int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[head_size];
    ssize_t got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    return got > 0 && has_suite_note(std::string_view(head, static_cast<size_t>(got)));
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
    run_on(spread_);
}

void spread_over_handed_cpus() {
    const char* handed = std::getenv(cpus_variable);
    if (handed == nullptr) return;
    std::optional<cpu_set_t> cpus = parse_cpu_list(handed);
    if (!cpus) core::fail(std::string("the CPU list handed over in ") + cpus_variable + " is damaged");
    run_on(*cpus);
}

}  // namespace dos::host
