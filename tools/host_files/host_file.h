// The tools' one engine for host files: an owned descriptor with looped
// reads and writes, open directories and the names in them, temporary files
// beside a final name, and putting a file in place of another whole.
//
// Every operation on a name takes a Place: an open directory and a name in
// it. A tool that works on paths opens the directory of the path once; one
// that must not be led elsewhere while it works (uncover, restoring below a
// target that may change under it) reaches each directory from the one
// before and hands those to the same operations.
//
// A temporary file has no name where the file system can make one
// (O_TMPFILE), so that even a process killed outright leaves nothing; else
// it is a hidden file beside its final name, ".NAME.TAG-XXXXXX", locked
// (flock) while its writer lives. That lock tells the leftovers of a killed
// writer, which a later run removes, from the files being written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace host {

// ------------------------------------------------------------------ files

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
    // Hands the descriptor over to the caller; the File is then closed.
    int release();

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
    // Gives the file its permissions, and its times as the final file has
    // them. On a file system that keeps no permissions the file has those
    // it gives every file.
    void set_mode(mode_t mode) const;
    void set_times(struct timespec accessed, struct timespec modified) const;
    void set_mtime(struct timespec mtime) const;
    // Claims the disk blocks of the file's first `length` bytes ahead of
    // the writes that fill them, its size left as it is. Only a hint: where
    // the file system cannot, the blocks are claimed as the bytes come, and
    // a full disk shows when they are written.
    void preallocate(uint64_t length) const;
    // Writes the file out to the disk.
    void sync() const;
    void close();
    // A close whose failure (data the system could not write) is a Failure.
    void close_checked();

private:
    int fd_ = -1;
    std::string name_;   // what messages call this file
};

// Opens `host_path` with `flags` as open(2) does, links on the way
// followed, also where the path is longer than the host takes in one call
// (PATH_MAX): a tree may lie deeper than that, and its files are the
// user's all the same. The descriptor, or -1 with errno set.
int open_path(const std::string& host_path, int flags);

// The whole of a regular file; a Failure names `shown`.
std::string read_whole(const std::string& host_path, const std::string& shown);

// The permissions a new file gets when no other are asked for: 0666 less
// the process's umask.
mode_t new_file_mode();

// ------------------------------------------------------------ directories

// An open directory, through which the names in it are made, examined,
// renamed and removed.
class Directory {
public:
    Directory(File file, std::string host_path) : file_(std::move(file)), host_path_(std::move(host_path)) {}

    // Opens the directory at `host_path`, links on the way to it followed:
    // they are the user's. A Failure begins with `failure` ("cannot open X").
    static Directory open(const std::string& host_path, const std::string& failure);
    // The same, but nothing when the user may not read the directory.
    static std::optional<Directory> open_if_readable(const std::string& host_path, const std::string& failure);

    int fd() const { return file_.fd(); }
    // The path it was reached by when it was opened: for messages and to
    // tell it from other directories, never a way to reach it again.
    const std::string& host_path() const { return host_path_; }
    std::string path_of(const std::string& name) const;
    // Writes the directory out to the disk: the renames in it last then.
    void sync(const std::string& shown) const;
    // Gives it the permissions `mode`, as File::set_mode does a file.
    void set_mode(mode_t mode, const std::string& shown) const;

private:
    File file_;
    std::string host_path_;
};

// A name in an open directory.
struct Place {
    const Directory& directory;
    std::string name;
};

// What is at `place`, a link not followed; nothing when it cannot be
// examined.
std::optional<struct stat> examine(const Place& place);

// Calls `each` with every name in `directory` but "." and "..", and its
// type as the listing gives it (a dirent's d_type); 0, or the errno of why
// the listing could not be read (whole).
int for_each_name(const Directory& directory, const std::function<void(const std::string&, unsigned char)>& each);

// ------------------------------------------------------- temporary files

// ".NAME.TAG-": what the temporary names of the final name `final_name`
// begin with, the name cut so that a temporary name fits a host name's
// 255 bytes.
std::string temporary_prefix(const std::string& final_name, const std::string& tag);
// Whether `name` is a temporary name of some final name with this tag.
bool is_temporary_name(const std::string& name, const std::string& tag);

// A new, empty file without a name in `directory`; nothing where the file
// system makes none. Any other failure is a Failure naming `shown`.
std::optional<File> create_unnamed(const Directory& directory, const std::string& shown);

// A new, empty file under a temporary name beside `final_place`, locked.
struct LockedTemporary {
    File file;
    std::string name;   // in the directory of the final place
};
LockedTemporary create_locked_temporary(const Place& final_place, const std::string& tag, const std::string& shown);

// Gives the unnamed file `file` a temporary name beside `final_place`,
// locked first, so that it is never taken for a leftover; that name.
std::string link_temporary_name(const File& file, const Place& final_place, const std::string& tag,
                                const std::string& shown);

// Gives the unnamed file `file` the name of `place`; false when the name is
// taken.
bool link_as(const File& file, const Place& place, const std::string& shown);

// Removes the temporary files with this tag in `directory` that killed
// writers left: those no living writer holds locked. The names removed.
std::vector<std::string> remove_stale_temporaries(const Directory& directory, const std::string& tag);
// The same for the temporary files of the one final file `final_path`.
void remove_stale_temporaries_of(const std::string& final_path, const std::string& tag);

// ------------------------------------------------------ putting in place

// Puts the file at `from` in place of `to` in one step. With `swap`, a file
// at `to` is swapped out to `from` (RENAME_EXCHANGE) where the file system
// can, and then true; else whatever is at `to` is replaced. A failure names
// `shown`.
bool swap_or_rename(const Place& from, const Place& to, bool swap, const std::string& shown);

// Swaps the entries at `a` and `b` in one step; 0, or the errno of why not.
int exchange(const Place& a, const Place& b);

// Renames the file at `from` to `to` unless a file came there meanwhile;
// false then. Where the file system cannot tell, `to` is as free as the
// caller found it.
bool rename_unless_taken(const Place& from, const Place& to, const std::string& shown);

// What an output's temporary file is: without a name where the file
// system can make one, or always a hidden named file.
enum class Temporary { unnamed_where_possible, named };

// Output that replaces a final file whole or not at all: the bytes go to a
// temporary file in its directory, which takes the final name once it is
// whole. An output that is never committed is removed, also when SIGINT,
// SIGTERM or SIGHUP ends the process (one output of a process at a time has
// a named temporary file), so that a failed or interrupted run leaves the
// earlier file as it was and no leftover.
class AtomicOutput {
public:
    // The file `final_path`; `shown` names it in messages; `mode` is the
    // permission the final file gets.
    AtomicOutput(const std::string& final_path, const std::string& shown, const std::string& tag, mode_t mode,
                 Temporary temporary = Temporary::unnamed_where_possible);
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    ~AtomicOutput();

    File& file() { return file_; }
    // The temporary file's host path; empty while it has no name.
    std::string temp_path() const;
    // Puts the file in place once it is whole: for archives and moved
    // files. The file is written out to the disk before it takes the final
    // name, and the directory after, so that a crash finds the earlier file
    // or the new one, never a part of one. With `held_to_the_end`, SIGINT,
    // SIGTERM and SIGHUP are held back from just before the file takes the
    // name until the process ends, and then dropped: what the caller does
    // once the file is in place is done whole.
    enum class Signals { as_before, held_to_the_end };
    void commit(Signals once_in_place = Signals::as_before);
    // Puts the file in place without waiting for the disk: for work files.
    // A file already there is swapped out in one step where the file
    // system can (renaming over it makes some file systems write the new
    // file out at once) and is left under the temporary name, whose host
    // path is returned for the caller to remove; empty when nothing was left.
    std::string commit_unflushed();

private:
    Place final_place() const { return {directory_, final_name_}; }
    Place temporary_place() const { return {directory_, temp_name_}; }
    void name_temporary();

    Directory directory_;
    std::string final_name_;
    std::string temp_name_;   // empty while the temporary file has no name
    std::string shown_;
    std::string tag_;
    File file_;
    bool committed_ = false;
};

// Replaces `target_path` whole by a copy of `source`, with its permissions
// and times, written out to the disk before it takes the name (see
// AtomicOutput::commit). The copy is a hidden named file while it is
// written, removed by the next copy to the target when a kill left it. A
// signal that would end the process ends it during the copy, which is then
// removed; from the moment the copy takes the name it is held back to the
// end of the process, so that a mover removes its source before any ends
// it, and the file never stays under both names.
void replace_with_copy(const File& source, const std::string& target_path, const std::string& shown,
                       const std::string& tag);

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

// ------------------------------------------------------------------ paths

// The directory part and the last component of a host path.
std::string host_parent(const std::string& host_path);
std::string host_basename(const std::string& host_path);
std::string host_join(const std::string& directory, const std::string& name);

// Makes a host directory; one that exists is no failure.
void make_host_directory(const std::string& host_path, const std::string& shown);

// How many descriptors the process may hold open at once (its soft limit);
// SIZE_MAX when that has no limit.
size_t descriptor_limit();

}  // namespace host
