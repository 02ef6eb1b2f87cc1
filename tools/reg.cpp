// druvel_reg: lists the registry of a machine from its state directory, a key and everything
// below it with typed values, in the manner of "reg query /s". Reads the hive file only.
//
//   druvel_reg STATE_DIR [KEY]
//
// KEY is a full path ("\Registry\Machine\System\CurrentControlSet\Services\Druvel") or starts
// with HKLM\ or HKEY_LOCAL_MACHINE\; names are case-insensitive. Default: "\Registry".
#include <cstdio>
#include <cstring>
#include <string>

#include "machine/registry_hive.h"
#include "platform/registry.h"
#include "tools/command_line.h"

namespace {

constexpr size_t kHexBytesPerLine = 32;

std::string Printable(std::u16string_view units) {
    std::string out;
    for (char16_t c : units) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // A unit has at most four hex digits, so the escape takes six characters and the
            // terminator.
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out;
}

// A type without a case here falls through to its number in hex, so a value of an unknown type is
// still listed.
std::string TypeName(ULONG type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN:
            return "REG_DWORD_BIG_ENDIAN";
        case REG_LINK:
            return "REG_LINK";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
    }
    char name[24];
    snprintf(name, sizeof(name), "REG_0x%X", static_cast<unsigned>(type));
    return name;
}

// Goes from the last byte to the first, shifting earlier ones up: 78 56 34 12 gives 0x12345678.
// Only the lowest eight bytes would survive in longer data; PrintValue calls this with exactly
// four or eight.
uint64_t LittleEndian(const std::vector<UCHAR>& data) {
    uint64_t value = 0;
    for (size_t i = data.size(); i-- > 0;) value = (value << 8) | data[i];
    return value;
}

// A string value up to its first null unit (an odd trailing byte is ignored).
std::string StringData(const std::vector<UCHAR>& data) {
    std::u16string units(data.size() / 2, u'\0');
    // Copied rather than cast, because a byte vector may not be read through a char16_t pointer.
    memcpy(units.data(), data.data(), units.size() * 2);
    // Without a null unit find returns npos, and substr then takes the whole string, so
    // unterminated data is printed in full.
    return Printable(units.substr(0, units.find(u'\0')));
}

// Hex digits, continued on indented lines for long data.
std::string HexData(const std::vector<UCHAR>& data, const std::string& indent) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        // The break comes before a byte, not after one, so data of exactly 32 bytes stays on one
        // line and 33 bytes put one byte on the second.
        if (i != 0 && i % kHexBytesPerLine == 0) out += "\n" + indent;
        char byte[3];
        snprintf(byte, sizeof(byte), "%02X", data[i]);
        out += byte;
    }
    return out;
}

// Picks the format by type and size together. A value whose size does not fit its type, such as a
// two-byte REG_DWORD, is shown as hex under its type name instead of being misread as a number.
// The types without a branch, REG_MULTI_SZ among them, are shown as hex too.
void PrintValue(const RegistryValueData& value) {
    std::string name = value.Name.empty() ? "(Default)" : Printable(value.Name);
    std::string type = TypeName(value.Type);
    std::string text;
    char number[24];
    if ((value.Type == REG_SZ || value.Type == REG_EXPAND_SZ) && value.Data.size() >= 2) {
        text = StringData(value.Data);
    } else if (value.Type == REG_DWORD && value.Data.size() == 4) {
        snprintf(number, sizeof(number), "0x%x", static_cast<unsigned>(LittleEndian(value.Data)));
        text = number;
    } else if (value.Type == REG_QWORD && value.Data.size() == 8) {
        snprintf(number, sizeof(number), "0x%llx", static_cast<unsigned long long>(LittleEndian(value.Data)));
        text = number;
    } else {
        text = HexData(value.Data, "        ");
    }
    printf("    %s    %s    %s\n", name.c_str(), type.c_str(), text.c_str());
}

// Prints the key and its values before its subkeys. The snapshot holds the subkeys nested in it,
// so the recursion needs no further call to the store. The path arrives already escaped, and only
// the child's name is escaped when it is appended.
void PrintKey(const RegistryKeySnapshot& key, const std::string& path) {
    printf("%s\n", path.c_str());
    for (const auto& value : key.Values) PrintValue(value);
    printf("\n");
    for (const auto& child : key.Subkeys) PrintKey(child, path + "\\" + Printable(child.Name));
}

// The key path as the registry names it: HKLM\ and HKEY_LOCAL_MACHINE\ stand for \Registry\Machine.
std::u16string RegistryPath(const std::string& argument) {
    std::string path = argument;
    for (const char* prefix : {"HKLM", "HKEY_LOCAL_MACHINE"}) {
        size_t length = strlen(prefix);
        // The prefix must be a whole path component: "hklm\System" becomes
        // "\Registry\Machine\System" and "HKLM" alone "\Registry\Machine", while "HKLMX" stays as
        // it is. After a replacement the path starts with a backslash, so the second prefix cannot
        // match it again.
        if (strncasecmp(path.c_str(), prefix, length) == 0 && (path.size() == length || path[length] == '\\')) {
            path = "\\Registry\\Machine" + path.substr(length);
        }
    }
    std::u16string units;
    for (unsigned char c : path) units += static_cast<char16_t>(c);
    return units;
}

constexpr int kExitNoKey = 1;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Lists a machine's registry from its state directory: a key and everything below it.", "druvel_reg"};
    std::string stateDir;
    std::string keyPath = "\\Registry";
    app.add_option("STATE_DIR", stateDir, "state directory of a machine (holds its registry.hive)")->required();
    // The default shown in the help is captured at this call, so keyPath must have its initial
    // value by then.
    app.add_option("KEY", keyPath, "key to list: \\Registry\\..., HKLM\\... or HKEY_LOCAL_MACHINE\\...")
        ->capture_default_str();
    app.footer("Exit codes: 0 listed; 1 no such key; 2 wrong arguments, or STATE_DIR holds no machine's registry.");
    if (int code = ParseCommandLine(app, argc, argv); code >= 0) return code;

    RegistryHive hive;
    std::string error;
    NTSTATUS status = hive.Load(stateDir, &error);
    if (status != STATUS_SUCCESS) {
        return UsageError(app, "no machine's registry in " + stateDir + ": " + error + " (" + NtStatusName(status) + ")");
    }
    const auto& store = hive.Store();
    RegistryKeyRef key;
    if (store->OpenKey(nullptr, RegistryPath(keyPath), &key) != STATUS_SUCCESS) {
        fprintf(stderr, "druvel_reg: no key %s\n", keyPath.c_str());
        return kExitNoKey;
    }
    // The heading comes from the store's path of the opened key, not from the argument, so a key
    // asked for through HKLM is not listed under that abbreviation.
    PrintKey(store->Snapshot(key), Printable(store->PathOf(key)));
    return 0;
}
