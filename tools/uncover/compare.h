// uncover -c ARCHIVE DIR: compares an archive with the directory it
// restores into, and writes nothing.
//
// Each entry is looked for at the place below DIR where a restore with -d
// puts it (its exact name first; else, as a restore finds an existing name,
// one that differs only in letter case and that the archive does not spell
// exactly), and is missing there, differs (in its size, its bytes or its
// date, each named), or is the same. A directory entry asks only for a
// directory at its place: writing into a directory changes its date. The
// files below DIR that the archive does not hold are named as well, by the
// rules the archiver takes files by: for DIR, every regular file of the
// tree and every directory, hidden ones included, as a tree backup takes
// them; for a pattern DIR\*.EXT, the files it matches in DIR and in the
// directories below, hidden ones left out, as the backup of one extension
// takes them. Links to directories, links that lead nowhere, special files
// and other file systems mounted below DIR are never archived, and so never
// named; a link to a file is compared as the file it leads to, wherever
// that lies, as the archiver took it. Files are read on all CPUs at
// once, entry and file side by side, with memory bounded as for a restore.
#pragma once

#include <string>

#include "platform/machine.h"
#include "tools/archive/zip_reader.h"
#include "tools/uncover/entry_checks.h"
#include "tools/uncover/interruption.h"

namespace uncover {

// What the archive is compared with: a directory, and the name pattern of
// the files it holds; an empty pattern stands for the whole tree.
struct CompareTarget {
    dos::HostName directory;
    std::string name_pattern;
    std::string shown;   // as messages name it: "C:\DATA" or "C:\DATA\*.DOC"
};

// DIR as given: a DOS directory, or a directory and a name pattern with
// wildcards. A directory that is not there is a Failure.
CompareTarget compare_target(const std::string& given);

// Prints one line for each difference on standard output and a summary;
// what could not be compared (a damaged entry, a file that cannot be read)
// is named on standard error. check_clean when nothing differs,
// check_found when something does, check_failed when something could not
// be compared.
int compare_archive(const archive::ZipReader& reader, const CompareTarget& target, Interruption& interruption);

}  // namespace uncover
