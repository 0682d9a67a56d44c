// The program's entry, called by the host's main with the argument vector: on Windows the
// arguments of the wide command line, as UTF-8.
#pragma once

namespace quorvel {

int run(int argc, char** argv);

}  // namespace quorvel
