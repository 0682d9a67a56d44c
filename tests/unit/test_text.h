// Helpers shared by the unit tests.
#pragma once

#include "core/convert.h"

#include <string>
#include <string_view>

namespace quorvel::test {

// A kernel's name as a test name: letters and digits, everything else an underscore.
std::string test_name_of(const kernel& k);

// The bytes with LF, CR, tab, NUL and every byte outside printable ASCII written as escapes,
// so that a failing comparison shows exactly which byte differs.
std::string visible(std::string_view bytes);

}  // namespace quorvel::test
