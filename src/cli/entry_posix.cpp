// The process entry on Linux: the arguments are the bytes the process received.
#include "cli/entry.h"

int main(int argc, char** argv) { return quorvel::run(argc, argv); }
