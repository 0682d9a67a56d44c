// Helpers shared by the unit tests.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::test {

// The bytes with LF, CR, tab, NUL and every byte outside printable ASCII written as escapes,
// so that a failing comparison shows exactly which byte differs.
std::string visible(std::string_view bytes);

}  // namespace quorvel::test
