// Helpers shared by the unit tests.
#include "test_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quorvel::test {

std::string test_name_of(const kernel& k)
{
    std::string name = k.name;
    auto is_not_alphanumeric = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
    std::replace_if(name.begin(), name.end(), is_not_alphanumeric, '_');
    return name;
}

std::string visible(std::string_view bytes)
{
    std::string shown = "\"";
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\n': shown += "\\n"; break;
        case '\r': shown += "\\r"; break;
        case '\t': shown += "\\t"; break;
        case '\0': shown += "\\0"; break;
        case '\\': shown += "\\\\"; break;
        case '"': shown += "\\\""; break;
        default:
            if (byte < 0x20 || byte >= 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                shown += escape;
            } else {
                shown += c;
            }
        }
    }
    return shown + "\"";
}

}  // namespace quorvel::test
