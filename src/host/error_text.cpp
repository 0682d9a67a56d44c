// Error texts, the same on every host: the C runtime's texts, with a few numbers folded into
// the texts users of quorvel know from every platform.
#include "host/host.h"

#include <cerrno>
#include <cstring>

namespace host {

const char* error_text(error_number error)
{
    switch (error) {
    case 0: return "No error";  // some runtimes say "Success", which no report should
    case EISDIR:
    case EROFS: return "Permission denied";
    // Also the text of quorvel's own limit of 260 name units (bytes; UTF-16 units on Windows).
    case ENAMETOOLONG: return "File name too long";
    case ENOTDIR: return "No such file or directory";
#ifdef EDQUOT
    case EDQUOT: return "No space left on device";
#endif
    default: break;
    }
    const char* text = std::strerror(error);
    // Runtimes make up "Unknown error", often followed by the number, for numbers they do not
    // know.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return "Unknown error";
    return text;
}

}  // namespace host
