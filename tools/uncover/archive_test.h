// uncover -t ARCHIVE: reads every entry of an archive through its CRC, on
// all CPUs at once, and writes nothing.
#pragma once

#include "tools/archive/zip_reader.h"
#include "tools/uncover/interruption.h"

namespace uncover {

// Names each damaged entry on standard error, one line each, and sums up
// on standard output: "ARCHIVE: N entries, M bytes, all whole" or "...,
// K damaged". check_clean when every entry is whole, check_found when one
// is damaged or the test was interrupted.
int test_archive(const archive::ZipReader& reader, Interruption& interruption);

}  // namespace uncover
