// File names between NTFS's UTF-16 and the host's UTF-8, strictly: what does not convert is
// reported, never replaced.
#pragma once

#include <optional>
#include <string>

namespace agent {

// The UTF-8 of a name; nullopt when it holds an unpaired surrogate, which no UTF-8 can say.
std::optional<std::string> NameToUtf8(const std::u16string& name);
// The UTF-16 of a name; throws AgentError when it is not UTF-8.
std::u16string NameToUtf16(const std::string& name);
// The name for messages: its UTF-8, or with \uXXXX for every code unit outside printable ASCII
// when it has none.
std::string PrintableName(const std::u16string& name);

}  // namespace agent
