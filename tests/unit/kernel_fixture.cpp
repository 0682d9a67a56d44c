// The fixture every kernel test shares.
#include "kernel_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quorvel {

void PrintTo(const kernel& k, std::ostream* out) { *out << k.name; }

namespace test {

std::string kernel_test_name(const testing::TestParamInfo<kernel>& info)
{
    std::string name = info.param.name;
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

}  // namespace test
}  // namespace quorvel
