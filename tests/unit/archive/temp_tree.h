// A temporary directory for one test, removed with everything in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "tools/archive/archive_builder.h"

// Gives a test its own directory under the system's temporary one, and deletes it when the object
// goes out of scope. Names passed to the methods are relative to that root. Copying is ruled out,
// since two owners would each delete the same tree.
class TempTree {
public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "archive-test-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in NUL.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        root_ = mkdtemp(name.data());
    }
    ~TempTree() { std::filesystem::remove_all(root_); }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    std::string path(const std::string& name) const { return (root_ / name).string(); }

    std::string write(const std::string& name, const std::string& bytes, int64_t mtime = 1600000000) const {
        std::string full = path(name);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, std::ios::binary) << bytes;
        // Set after the stream, a temporary, has been closed at the end of its statement; a later
        // write would replace this time.
        struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        utimes(full.c_str(), times);
        return full;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    archive::FileFacts facts(const std::string& name) const {
        struct stat st {};
        stat(path(name).c_str(), &st);
        // Ticks are units of 100 ns, so 123456789 ns gives 1234567; status_changed keeps full
        // nanoseconds.
        return {.size = static_cast<uint64_t>(st.st_size),
                .mtime = st.st_mtime,
                .mode = st.st_mode,
                .mtime_ticks = static_cast<uint32_t>(st.st_mtim.tv_nsec / 100),
                .status_changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                .device = st.st_dev,
                .inode = st.st_ino};
    }

private:
    std::filesystem::path root_;
};
