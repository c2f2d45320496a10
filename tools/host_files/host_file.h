// Host files for the tools: an owned descriptor with looped reads
// and writes, and output that replaces its final file whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace host {

// An open host file descriptor, closed when the File goes.
class File {
public:
    File() = default;
    File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens an existing regular file for reading, never waiting on a FIFO;
    // a Failure names `shown` on error or when it is no regular file.
    static File open_read(const std::string& host_path, const std::string& shown);

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }

    // Reads up to buffer.size() bytes at offset; fewer only at the end of
    // the file. POSIX may return fewer bytes than asked at once, so the
    // reads are looped.
    size_t read_at(uint64_t offset, std::span<uint8_t> buffer) const;
    // Reads exactly buffer.size() bytes at offset, or fails as `what`.
    void read_exact_at(uint64_t offset, std::span<uint8_t> buffer, const std::string& what) const;
    // Writes all bytes at the current position (looped, as reads are).
    void write_all(std::span<const uint8_t> bytes) const;
    void write_all_at(uint64_t offset, std::span<const uint8_t> bytes) const;
    uint64_t size() const;
    void close();
    // A close whose failure (data the system could not write) is a Failure.
    void close_checked();

private:
    int fd_ = -1;
    std::string name_;   // what messages call this file
};

// ".NAME.TAG-": what the temporary names of `final_path` begin with, the
// name cut so that a temporary name fits a host name's 255 bytes.
std::string temporary_prefix(const std::string& final_path, const std::string& tag);

// A new, empty temporary file beside `final_path`, named ".NAME.TAG-XXXXXX"
// and locked (flock) while its writer lives.
struct LockedTemporary {
    File file;
    std::string path;
};
LockedTemporary create_locked_temporary(const std::string& final_path, const std::string& tag, const std::string& shown);

// What an output's temporary file is: a file without a name where the
// file system can make one (O_TMPFILE), so that even a process killed
// outright leaves nothing, else a hidden named file beside the final one.
enum class Temporary { unnamed_where_possible, named };

// Output that replaces `final_path` whole or not at all: the bytes go to a
// temporary file in its directory, which commit() writes out to the disk
// and renames over the final name. An output that is never committed is
// removed, also when SIGINT, SIGTERM or SIGHUP ends the process, so a
// failed or interrupted run leaves the earlier file as it was and no
// leftover. A named temporary file (".NAME.TAG-XXXXXX") is locked (flock)
// while its writer lives, which tells remove_stale_outputs the leftovers of
// a killed writer from the files being written; an unnamed one gets its
// name only for the rename.
class AtomicOutput {
public:
    // `shown` names the final file in messages; `mode` is the permission
    // the final file gets.
    AtomicOutput(const std::string& final_path, const std::string& shown, const std::string& tag, mode_t mode,
                 Temporary temporary = Temporary::unnamed_where_possible);
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    ~AtomicOutput();

    File& file() { return file_; }
    // The temporary file's name; empty while it has none.
    const std::string& temp_path() const { return temp_path_; }
    // Sets the modification time (seconds since the epoch) the final file gets.
    void set_mtime(int64_t mtime);
    // Puts the file in place once it is whole: for archives. The file is
    // written out to the disk before it takes the final name, and the
    // directory after, so that a crash finds the earlier file or the new
    // one, never a part of one.
    void commit();
    // Puts the file in place without waiting for the disk: for restored
    // files. A file already there is swapped out in one step where the file
    // system can (renaming over it makes some file systems write the new
    // file out at once) and is left under the temporary name, which is
    // returned for the caller to remove; empty when nothing was left.
    std::string commit_unflushed();

private:
    // Gives an unnamed temporary file its hidden name beside the final one.
    void name_temporary();

    std::string final_path_;
    std::string temp_path_;
    std::string shown_;
    std::string tag_;
    File file_;
    bool committed_ = false;
};

// Removes the temporary files that killed writers of `final_path` left
// (those of AtomicOutput with this tag that no living writer holds).
void remove_stale_outputs(const std::string& final_path, const std::string& tag);
// The same for every final name in `directory`; the names removed.
std::vector<std::string> remove_stale_outputs_in(const std::string& directory, const std::string& tag);
// Whether `name` is a temporary name of some final name with this tag.
bool is_temporary_output_name(const std::string& name, const std::string& tag);

// The lock that one writer of a file holds from reading it until its
// replacement is in place (reform for an archive, move for its target), so
// that two writers run one after the other and neither's work is lost. It
// is an flock on the file's directory: the file itself is replaced by a
// rename, which would leave a lock on it with the old file, and a lock file
// beside it would outlive a killed writer; the directory stays the one
// file across the rename, and its lock goes with the process that held it.
// Every file of one directory shares the lock.
class WriterLock {
public:
    // Waits until no other writer holds the lock of `final_path`'s
    // directory. When one does, `may_wait` is asked first: false means the
    // holder is one this writer must not wait for (its own caller), and the
    // writer goes on under that holder's lock. A Failure names `shown` when
    // the directory cannot be locked.
    WriterLock(const std::string& final_path, const std::string& shown, const std::function<bool()>& may_wait);
    WriterLock(WriterLock&&) = default;
    WriterLock& operator=(WriterLock&&) = default;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    File directory_;   // holds the lock while it is open
};

// Puts the file at `from` in place of `to` in one step. With `swap`, a file
// at `to` is swapped out to `from` (RENAME_EXCHANGE) where the file system
// can, and then true; else whatever is at `to` is replaced. A failure names
// `shown`.
bool swap_or_rename(const std::string& from, const std::string& to, bool swap, const std::string& shown);

// The directory part and the last component of a host path.
std::string host_parent(const std::string& host_path);
std::string host_basename(const std::string& host_path);
std::string host_join(const std::string& directory, const std::string& name);

// Makes a host directory; one that exists is no failure.
void make_host_directory(const std::string& host_path, const std::string& shown);

}  // namespace host
