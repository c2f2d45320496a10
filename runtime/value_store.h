// What the runtime's own sources share about storing values; not for
// scripts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/script.h"

// Writes bytes into a variable from its first byte on and ends them with a
// NUL. What does not fit the 127 bytes is left out and the variable is
// marked cut; a value made from a cut text is cut as well.
void put_text(StrVar& var, const char* bytes, size_t length, bool cut);

// The decimal digits of an unsigned value, without sign or fill, into
// digits (room for 10); returns how many were written.
size_t write_decimal(uint32_t value, char* digits);
