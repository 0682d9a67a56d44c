// File mode: each NAME.ext argument converted into NAME.wrd beside it.
#pragma once

#include "cli/convert_words.h"

namespace quorvel {

// Converts the files named by arguments[0] to arguments[count - 1], in order, and reports
// each failure under its argument. Returns the exit status: 0 when every file converted,
// 1 when any failed. A file that cannot be opened, or whose output cannot be created,
// ends the run there. Every conversion goes through `buffers`.
int convert_files(int count, char* const* arguments, conversion_buffers& buffers);

}  // namespace quorvel
