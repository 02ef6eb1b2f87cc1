// The registered file systems, by the device name of their volume.
#include "platform/file_system_provider.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_mutex;
std::map<std::u16string, std::shared_ptr<FileSystemProvider>> g_providers;  // guarded by g_mutex

// Folds only ASCII a to z, so other letters match only when they are identical.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; }

// The prefix must end at the end of the name or at a backslash: "\Device\HarddiskVolume1" matches
// "\Device\HarddiskVolume1\a" but not "\Device\HarddiskVolume10\a", where the next character is
// '0'.
bool PrefixMatches(std::u16string_view name, std::u16string_view prefix, bool caseInsensitive) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (caseInsensitive ? Fold(name[i]) != Fold(prefix[i]) : name[i] != prefix[i]) return false;
    }
    return name.size() == prefix.size() || name[prefix.size()] == u'\\';
}

}  // namespace

void FileSystemRegister(const std::u16string& deviceName, std::shared_ptr<FileSystemProvider> provider) {
    // Must stay declared before the guard: locals are destroyed in reverse order, so the mutex is
    // released before a last reference can run the provider's destructor.
    std::shared_ptr<FileSystemProvider> replaced;  // released outside the lock
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_providers.find(deviceName);
    if (it != g_providers.end()) {
        replaced = std::move(it->second);
        g_providers.erase(it);
    }
    // emplace leaves an existing key alone, so replacing depends on the erase above.
    if (provider) g_providers.emplace(deviceName, std::move(provider));
}

// The path is a view into the caller's objectName and lives only as long as those characters. It
// is left untouched when nothing matches.
std::shared_ptr<FileSystemProvider> FileSystemResolve(std::u16string_view objectName, bool caseInsensitive,
                                                      std::u16string_view* path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    for (const auto& [deviceName, provider] : g_providers) {
        if (PrefixMatches(objectName, deviceName, caseInsensitive)) {
            *path = objectName.substr(deviceName.size());
            return provider;
        }
    }
    return nullptr;
}
