// druvel_reg: lists the registry of a machine from its state directory, a key and everything
// below it with typed values, in the manner of "reg query /s". Reads the hive file only.
//
//   druvel_reg <state-dir> [key-path]
//
// key-path is a full path ("\Registry\Machine\System\CurrentControlSet\Services\Druvel") or
// starts with HKLM\ or HKEY_LOCAL_MACHINE\; names are case-insensitive. Default: "\Registry".
#include <cstdio>
#include <cstring>
#include <string>

#include "machine/registry_hive.h"
#include "platform/registry.h"

namespace {

constexpr size_t kHexBytesPerLine = 32;

std::string Printable(std::u16string_view units) {
    std::string out;
    for (char16_t c : units) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out;
}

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

uint64_t LittleEndian(const std::vector<UCHAR>& data) {
    uint64_t value = 0;
    for (size_t i = data.size(); i-- > 0;) value = (value << 8) | data[i];
    return value;
}

// A string value up to its first null unit (an odd trailing byte is ignored).
std::string StringData(const std::vector<UCHAR>& data) {
    std::u16string units(data.size() / 2, u'\0');
    memcpy(units.data(), data.data(), units.size() * 2);
    return Printable(units.substr(0, units.find(u'\0')));
}

// Hex digits, continued on indented lines for long data.
std::string HexData(const std::vector<UCHAR>& data, const std::string& indent) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i != 0 && i % kHexBytesPerLine == 0) out += "\n" + indent;
        char byte[3];
        snprintf(byte, sizeof(byte), "%02X", data[i]);
        out += byte;
    }
    return out;
}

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

void PrintKey(const RegistryKeySnapshot& key, const std::string& path) {
    printf("%s\n", path.c_str());
    for (const auto& value : key.Values) PrintValue(value);
    printf("\n");
    for (const auto& child : key.Subkeys) PrintKey(child, path + "\\" + Printable(child.Name));
}

// The key path as the registry names it: HKLM\ and HKEY_LOCAL_MACHINE\ stand for \Registry\Machine.
std::u16string RegistryPath(const char* argument) {
    std::string path = argument;
    for (const char* prefix : {"HKLM", "HKEY_LOCAL_MACHINE"}) {
        size_t length = strlen(prefix);
        if (strncasecmp(path.c_str(), prefix, length) == 0 && (path.size() == length || path[length] == '\\')) {
            path = "\\Registry\\Machine" + path.substr(length);
        }
    }
    std::u16string units;
    for (unsigned char c : path) units += static_cast<char16_t>(c);
    return units;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s <state-dir> [key-path]\n", argv[0]);
        return 2;
    }
    RegistryHive hive;
    std::string error;
    NTSTATUS status = hive.Load(argv[1], &error);
    if (status != STATUS_SUCCESS) {
        fprintf(stderr, "cannot load the registry of %s: %s %s\n", argv[1], NtStatusName(status), error.c_str());
        return 2;
    }
    const auto& store = hive.Store();
    RegistryKeyRef key;
    if (store->OpenKey(nullptr, RegistryPath(argc == 3 ? argv[2] : "\\Registry"), &key) != STATUS_SUCCESS) {
        fprintf(stderr, "ERROR: no key %s\n", argv[2]);
        return 1;
    }
    PrintKey(store->Snapshot(key), Printable(store->PathOf(key)));
    return 0;
}
