// DOS names for the tools: resolved through the machine, failures turned
// into one-line reasons, missing directories made on the way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "tools/host_files/host_file.h"

namespace dos_glue {

// The reason a name did not resolve: a missing drive names the variable
// that maps it ("drive Q: is not mapped: set DRIVEPACK_Q to a host directory")
// and what it names when it is set.
std::string resolve_failure_text(std::string_view dos_name, dos::Error error);

// Resolves a DOS name against the machine's current drive and directory;
// a Failure with resolve_failure_text when it does not resolve.
dos::HostName resolve_dos_name(std::string_view dos_name);

// Resolves a DOS directory, making it and every missing directory above
// it. A file in its place is a Failure.
dos::HostName ensure_dos_directory(std::string_view dos_name);

// The components of a full DOS name below its drive's root: "C:\DATA\OLD"
// gives {"DATA", "OLD"}, "C:\" none.
std::vector<std::string> dos_path_parts(std::string_view dos_path);

// The host names of the last `count` components of a host path. The machine
// resolves a DOS name one component to one host entry, so these are the
// names, in their host case, of a resolved name's last DOS components.
std::vector<std::string> host_tail(const std::string& host_path, size_t count);

// Whether a host path is the host directory `directory` or lies below it.
bool lies_in_host_directory(const std::string& host_path, const std::string& directory);

// Whether a full DOS name is the DOS directory `directory` or lies below it,
// without regard to letter case.
bool dos_name_lies_in(std::string_view dos_name, std::string_view directory);

// Whether a directory in a drive's root is a store directory: a drive
// letter and ".zip", in any letter case ("C.zip").
bool is_store_directory(std::string_view name);

// An archive in a store (A:\C.zip\P\data.TXT) is the archive of one
// directory (C:\P\data). Where the machine found for it an archive whose
// name differs in letter case alone (P\Data.TXT), and both directories are
// there on the host, that one is the other directory's archive: the name
// given is a file of its own, still to be made. A store on a file system
// that takes the one name for the other cannot hold both: a Failure names
// the two directories.
dos::HostName own_store_archive(std::string_view given, const dos::HostName& found);

// The archive of a store that a restore into `target` reads: where the
// store holds archives whose names differ in letter case alone (P\Data.TXT
// and P\data.TXT), the one of the directory that holds the target, or is
// it; `found` when none is, or no twin is there. Where the store holds the
// archive of one twin directory alone, a restore into the other is a
// Failure that names both.
dos::HostName store_archive_for_target(const dos::HostName& found, std::string_view target);

// The first directory on the way of a full DOS name that names two host
// entries or more, none of them spelled exactly so ("C:\\P\\DATA" where the
// host holds P/Data and P/data): which one the name means cannot be told.
// Nothing when the name leads to one entry at each step, or to none.
std::optional<std::string> twins_on_the_way(std::string_view dos_name);

// The writer's lock of the file `name` (host::WriterLock), `waiting`
// called when another writer holds it. The run that started this one may
// hold the directory as its start directory, with the same lock, and waits
// for this one to end: that holder is not waited for.
host::WriterLock lock_as_writer(const dos::HostName& name, const std::function<void()>& waiting);

// Runs a tool's work: a Failure is printed on standard error as
// "TOOL: REASON" and gives exit code `failure_code`. Output is flushed
// either way.
int run_tool(const char* tool, const std::function<int()>& work, int failure_code = 1);

}  // namespace dos_glue
