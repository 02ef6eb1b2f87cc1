// Strict name conversions over the host's UTF-16 <-> UTF-8 helpers.
#include "agent/file_names.h"

#include <cstdio>

#include "agent/block_reader.h"
#include "platform/host.h"

namespace agent {

std::optional<std::string> NameToUtf8(const std::u16string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            return std::nullopt;
        }
    }
    return HostNarrow(name);
}

std::u16string NameToUtf16(const std::string& name) {
    std::u16string wide = HostWiden(name);
    // Bytes that are not UTF-8 (or say a character the long way) do not come back the same.
    if (HostNarrow(wide) != name) throw AgentError("the name \"" + name + "\" is not UTF-8");
    return wide;
}

std::string PrintableName(const std::u16string& name) {
    if (std::optional<std::string> text = NameToUtf8(name)) return *text;
    std::string out;
    for (char16_t unit : name) {
        if (unit >= 0x20 && unit < 0x7F) {
            out += (char)unit;
        } else {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04X", (unsigned)unit);
            out += escape;
        }
    }
    return out;
}

}  // namespace agent
