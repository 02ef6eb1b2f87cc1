// The registry hive: text serialisation of the registry tree, its parser, and the atomic save and
// the load of the hive file in a machine's state directory.
#include "machine/registry_hive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/registry.h"
#include "platform/verifier.h"

namespace {

// Only the writer uses this limit. The parser accepts any number of bytes per line, so changing it
// does not make existing hive files unreadable.
constexpr size_t kHexBytesPerLine = 32;
constexpr const char kHexDigits[] = "0123456789abcdef";

// --- Writing ---------------------------------------------------------------------------------

bool PrintableAscii(char16_t c) { return c >= 0x20 && c < 0x7F; }

void AppendHex16(std::string& out, char16_t c) {
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
}

// Escapes a key name for one path component: "50%" becomes "50%0025" and U+00E9 becomes "%00e9". A
// ']' stays as it is, since ParseKey takes only the last character of the line as the closing
// bracket. A backslash is not escaped either; it separates components, and ParseKey rejects a name
// that decodes to one.
std::string EscapeKeyName(std::u16string_view name) {
    std::string out;
    for (char16_t c : name) {
        if (PrintableAscii(c) && c != u'%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            AppendHex16(out, c);
        }
    }
    return out;
}

// A quoted literal of UTF-16 units.
std::string QuoteUnits(std::u16string_view units) {
    std::string out = "\"";
    for (char16_t c : units) {
        if (c == u'\\' || c == u'"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == 0) {
            // Exactly one character follows the backslash, so a null unit before a digit stays
            // unambiguous: "\01" reads back as a null and then '1'. ReadQuoted relies on this.
            out += "\\0";
        } else if (PrintableAscii(c)) {
            out += static_cast<char>(c);
        } else {
            // Units are escaped one by one without pairing surrogates, so even an unpaired
            // surrogate survives a save and a load.
            out += "\\u";
            AppendHex16(out, c);
        }
    }
    return out + "\"";
}

// Writes exactly the given number of digits, zero-padded, highest nibble first: value 3 with 8
// digits starts at shift 28 and gives "0x00000003".
std::string HexNumber(uint64_t value, int digits) {
    std::string out = "0x";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
    return out;
}

// Short data stay on the value's line; longer data go on indented lines of kHexBytesPerLine.
void AppendHexBytes(std::string& out, const std::vector<UCHAR>& data) {
    // Once data exceed one line, the value's own line holds no bytes at all, because index 0 also
    // starts a new line. 32 bytes stay on the value's line; 33 bytes give an empty first line, one
    // indented line of 32 and one of 1. The indentation is what makes ParseLine treat a line as a
    // continuation.
    bool continued = data.size() > kHexBytesPerLine;
    for (size_t i = 0; i < data.size(); ++i) {
        if (continued && i % kHexBytesPerLine == 0) {
            out += "\n  ";
        } else if (i != 0) {
            out += ' ';
        }
        out += kHexDigits[data[i] >> 4];
        out += kHexDigits[data[i] & 0xF];
    }
}

// Starts at the last byte, the most significant one: 03 00 00 00 gives 3. At most 8 bytes fit the
// result, which ValueLine ensures by checking the size first.
uint64_t LittleEndian(const std::vector<UCHAR>& data) {
    uint64_t value = 0;
    for (size_t i = data.size(); i-- > 0;) value = (value << 8) | data[i];
    return value;
}

// Uses the readable forms only when they can reproduce the data exactly. A REG_SZ of odd size or a
// REG_DWORD that is not 4 bytes long falls through to hex(type), which keeps both the type number
// and every byte. An empty name is written as '@', and ParseValue refuses a quoted empty name.
std::string ValueLine(const RegistryValueData& value) {
    std::string line = value.Name.empty() ? "@" : QuoteUnits(value.Name);
    line += '=';
    const std::vector<UCHAR>& data = value.Data;
    if (value.Type == REG_SZ && data.size() % 2 == 0) {
        std::u16string units(data.size() / 2, u'\0');
        if (!data.empty()) memcpy(units.data(), data.data(), data.size());
        line += "sz:" + QuoteUnits(units);
    } else if (value.Type == REG_DWORD && data.size() == 4) {
        line += "dword:" + HexNumber(LittleEndian(data), 8);
    } else if (value.Type == REG_QWORD && data.size() == 8) {
        line += "qword:" + HexNumber(LittleEndian(data), 16);
    } else {
        if (value.Type == REG_BINARY) {
            line += "binary:";
        } else {
            char type[24];
            snprintf(type, sizeof(type), "hex(%x):", static_cast<unsigned>(value.Type));
            line += type;
        }
        AppendHexBytes(line, data);
    }
    return line + "\n";
}

// Writes a key before its subkeys, depth first, so the parser meets each parent before its
// children. The path passed down is already escaped; only the child's own name is escaped here.
// The blank line in front of each header also ends a hex value left open by the key before.
void AppendKey(std::string& out, const RegistryKeySnapshot& key, const std::string& path) {
    out += "\n[" + path + "]\n";
    for (const auto& value : key.Values) out += ValueLine(value);
    for (const auto& child : key.Subkeys) AppendKey(out, child, path + "\\" + EscapeKeyName(child.Name));
}

// --- Reading ---------------------------------------------------------------------------------

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads four hex digits at text[pos] as one UTF-16 unit.
bool ReadHex16(std::string_view text, size_t pos, char16_t* unit) {
    // Callers pass positions past the end of the text when an escape is cut short; this check
    // turns them into a failure instead of a read beyond the text.
    if (pos + 4 > text.size()) return false;
    unsigned value = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        int digit = HexValue(text[i]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    *unit = static_cast<char16_t>(value);
    return true;
}

// Reads a hex number of 1 to maxDigits digits with a "0x" prefix, all of text.
bool ReadHexNumber(std::string_view text, size_t maxDigits, uint64_t* value) {
    // The lower bound demands at least one digit after "0x". The upper bound keeps the value
    // within its type: 8 digits for 32 bits, 16 for 64, so the multiplication below cannot
    // overflow.
    if (text.size() < 3 || text.size() > maxDigits + 2 || text.substr(0, 2) != "0x") return false;
    *value = 0;
    for (char c : text.substr(2)) {
        int digit = HexValue(c);
        if (digit < 0) return false;
        *value = *value * 16 + static_cast<uint64_t>(digit);
    }
    return true;
}

// Reads a quoted literal at the start of *text and advances past it.
bool ReadQuoted(std::string_view* text, std::u16string* units) {
    // Works on a copy, so *text moves only when the whole literal was read. The units already
    // collected stay in *units on failure.
    std::string_view s = *text;
    if (s.empty() || s.front() != '"') return false;
    units->clear();
    size_t i = 1;
    while (i < s.size() && s[i] != '"') {
        char c = s[i];
        if (c != '\\') {
            if (!PrintableAscii(static_cast<unsigned char>(c))) return false;
            units->push_back(static_cast<char16_t>(c));
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) return false;
        char escape = s[i + 1];
        if (escape == '\\' || escape == '"') {
            units->push_back(static_cast<char16_t>(escape));
            i += 2;
        } else if (escape == '0') {
            units->push_back(u'\0');
            i += 2;
        } else if (escape == 'u') {
            char16_t unit;
            if (!ReadHex16(s, i + 2, &unit)) return false;
            units->push_back(unit);
            // Skips the backslash, the 'u' and the four digits ReadHex16 has just checked.
            i += 6;
        } else {
            return false;
        }
    }
    // The loop ended at the end of the text, not at a quote: the literal was never closed.
    if (i >= s.size()) return false;
    text->remove_prefix(i + 1);
    return true;
}

// Appends the whitespace-separated hex bytes of text.
bool ReadHexBytes(std::string_view text, std::vector<UCHAR>* data) {
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return false;
        int high = HexValue(text[i]), low = HexValue(text[i + 1]);
        // Each byte needs exactly two digits followed by whitespace or the end, so "0102" and "1
        // 2" are both rejected while "01 02" is accepted.
        if (high < 0 || low < 0 || (i + 2 < text.size() && text[i + 2] != ' ' && text[i + 2] != '\t')) return false;
        data->push_back(static_cast<UCHAR>(high * 16 + low));
        i += 2;
    }
    return true;
}

// Decodes one escaped key name; false when it is malformed.
bool DecodeKeyName(std::string_view text, std::u16string* name) {
    name->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            char16_t unit;
            if (!ReadHex16(text, i + 1, &unit)) return false;
            name->push_back(unit);
            i += 4;
        } else if (PrintableAscii(static_cast<unsigned char>(text[i]))) {
            name->push_back(static_cast<char16_t>(text[i]));
        } else {
            return false;
        }
    }
    return true;
}

// Parses a hive line by line into a private store, so key names, depth and values pass the same
// checks as in a live registry. The caller's tree is replaced only after the last line succeeded.
// current_ and the pending hex value carry over from line to line, so one object serves one parse.
class HiveParser {
public:
    NTSTATUS Parse(std::string_view text, RegistryKeySnapshot* root, std::string* error) {
        size_t lineNumber = 0;
        NTSTATUS status = STATUS_SUCCESS;
        while (status == STATUS_SUCCESS && !text.empty()) {
            size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // The last line may lack its newline; the whole rest is then consumed, which also ends
            // the loop.
            text.remove_prefix(end == text.npos ? text.size() : end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            ++lineNumber;
            status = ParseLine(line);
        }
        // A hex value on the last lines has no following line to commit it, so it is added here,
        // before the snapshot.
        if (status == STATUS_SUCCESS) status = CommitPending();
        if (status != STATUS_SUCCESS) {
            if (error) *error = "line " + std::to_string(lineNumber) + ": " + problem_;
            return STATUS_REGISTRY_CORRUPT;
        }
        *root = store_->Snapshot();
        return STATUS_SUCCESS;
    }

private:
    NTSTATUS Fail(const char* problem) {
        problem_ = problem;
        return STATUS_REGISTRY_CORRUPT;
    }

    NTSTATUS ParseLine(std::string_view line) {
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // Indentation continues a hex value only while one is pending; otherwise the line may
            // hold nothing but whitespace. A whitespace-only line inside a pending value adds no
            // bytes and keeps it open, whereas an empty line or a comment ends it.
            if (!pendingHex_)
                return line.find_first_not_of(" \t") == line.npos ? STATUS_SUCCESS : Fail("stray continuation line");
            return ReadHexBytes(line, &pending_.Data) ? STATUS_SUCCESS : Fail("bad hex bytes");
        }
        // A line that is not indented ends the pending hex value. This has to happen before
        // ParseKey changes current_, or the value would land in the next key.
        NTSTATUS status = CommitPending();
        if (status != STATUS_SUCCESS || line.empty() || line.front() == ';') return status;
        if (line.front() == '[') return ParseKey(line);
        return ParseValue(line);
    }

    NTSTATUS ParseKey(std::string_view line) {
        if (line.size() < 2 || line.back() != ']') return Fail("key line without closing ']'");
        std::string_view path = line.substr(1, line.size() - 2);
        if (path.empty() || path.front() != '\\') return Fail("key path must start with '\\'");
        path.remove_prefix(1);
        RegistryKeyRef key;
        bool first = true;
        for (;;) {
            size_t end = path.find('\\');
            std::u16string name;
            if (!DecodeKeyName(path.substr(0, end), &name) || name.empty() || name.find(u'\\') != name.npos) {
                return Fail("bad key name");
            }
            NTSTATUS status;
            // The first component is only opened, never created, so a path outside the store's
            // root fails. The later ones go through CreateKey, with `created` ignored, so parents
            // without a header of their own come into being on the way.
            if (first) {
                status = store_->OpenKey(nullptr, u"\\" + name, &key);
            } else {
                RegistryKeyRef child;
                bool created = false;
                status = store_->CreateKey(key, name, false, &child, &created);
                key = std::move(child);
            }
            if (status != STATUS_SUCCESS)
                return Fail(first ? "key path outside \\REGISTRY" : "bad key name or key too deep");
            first = false;
            if (end == path.npos) break;
            path.remove_prefix(end + 1);
        }
        current_ = std::move(key);
        return STATUS_SUCCESS;
    }

    NTSTATUS ParseValue(std::string_view line) {
        if (!current_) return Fail("value outside any key");
        RegistryValueData value;
        if (line.front() == '@') {
            // The name is removed before '=' and ':' are looked for, so a value name may contain
            // either character. The type ends at the first colon after '=', which leaves colons
            // inside string data alone.
            line.remove_prefix(1);
        } else if (!ReadQuoted(&line, &value.Name) || value.Name.empty()) {
            return Fail("bad value name");
        }
        if (line.empty() || line.front() != '=') return Fail("'=' expected after the value name");
        line.remove_prefix(1);
        size_t colon = line.find(':');
        if (colon == line.npos) return Fail("value type expected");
        std::string_view type = line.substr(0, colon), data = line.substr(colon + 1);

        uint64_t number = 0;
        if (type == "sz") {
            std::u16string units;
            if (!ReadQuoted(&data, &units) || !data.empty()) return Fail("bad string data");
            value.Type = REG_SZ;
            value.Data.resize(units.size() * 2);
            if (!units.empty()) memcpy(value.Data.data(), units.data(), value.Data.size());
        } else if (type == "dword" || type == "qword") {
            size_t bytes = type == "dword" ? 4 : 8;
            if (!ReadHexNumber(data, bytes * 2, &number)) return Fail("bad number");
            value.Type = type == "dword" ? REG_DWORD : REG_QWORD;
            // Stores the lowest byte first, the reverse of LittleEndian: 0x00000003 as a dword
            // becomes 03 00 00 00. Fewer digits than the full width are accepted and the high
            // bytes become zero.
            for (size_t i = 0; i < bytes; ++i) value.Data.push_back(static_cast<UCHAR>(number >> (8 * i)));
        } else {
            if (type == "binary") {
                value.Type = REG_BINARY;
            } else if (type.size() > 5 && type.substr(0, 4) == "hex(" && type.back() == ')' &&
                       ReadHexNumber("0x" + std::string(type.substr(4, type.size() - 5)), 8, &number)) {
                // The type is the hex text between the parentheses: for "hex(7)", of size 6, that
                // is one character from position 4. "hex()" fails the size test.
                value.Type = static_cast<ULONG>(number);
            } else {
                return Fail("unknown value type");
            }
            if (!ReadHexBytes(data, &value.Data)) return Fail("bad hex bytes");
            // The value is not added yet, since indented lines may still bring more bytes.
            // CommitPending adds it when the next unindented line or the end of the text arrives.
            pending_ = std::move(value);
            pendingHex_ = true;
            return STATUS_SUCCESS;
        }
        return AddValue(value);
    }

    NTSTATUS CommitPending() {
        if (!pendingHex_) return STATUS_SUCCESS;
        pendingHex_ = false;
        return AddValue(pending_);
    }

    // Looks the name up first because a hive listing a value twice counts as corrupt, and setting
    // it blindly would hide that. current_ is set by then: ParseValue refuses values before the
    // first key.
    NTSTATUS AddValue(const RegistryValueData& value) {
        RegistryValueData existing;
        if (store_->QueryValue(current_, value.Name, &existing) == STATUS_SUCCESS) return Fail("value listed twice");
        NTSTATUS status = store_->SetValue(current_, value.Name, value.Type, value.Data.data(), value.Data.size());
        return status == STATUS_SUCCESS ? status : Fail("bad value name");
    }

    const std::shared_ptr<RegistryStore> store_ = RegistryStore::Create();
    RegistryKeyRef current_;
    RegistryValueData pending_;  // a hex value whose bytes may continue on the next lines
    bool pendingHex_ = false;
    std::string problem_;
};

std::string JoinPath(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

RegistryKeySnapshot DefaultRegistry() {
    // Built from the leaves upwards, since an initialiser list copies its elements: a subkey must
    // be complete before it goes into its parent.
    RegistryKeySnapshot services{u"Services", {}, {}};
    RegistryKeySnapshot controlSet{u"CurrentControlSet", {}, {services}};
    RegistryKeySnapshot system{u"SYSTEM", {}, {controlSet}};
    RegistryKeySnapshot software{u"SOFTWARE", {}, {}};
    RegistryKeySnapshot machine{u"MACHINE", {}, {software, system}};
    RegistryKeySnapshot user{u"USER", {}, {}};
    return RegistryKeySnapshot{u"REGISTRY", {}, {machine, user}};
}

std::string HiveSerialize(const RegistryKeySnapshot& root) {
    // The parser skips this line as a comment; the format number in it is not checked.
    std::string out = "; Registry hive of a simulated machine (text format 1)\n";
    AppendKey(out, root, "\\" + EscapeKeyName(root.Name));
    return out;
}

NTSTATUS HiveParse(std::string_view text, RegistryKeySnapshot* root, std::string* error) {
    return HiveParser().Parse(text, root, error);
}

namespace {

// The lazy writer's delay for new hives: DRUVEL_REGISTRY_LAZY_WRITE_MS, "off", or the default.
std::chrono::milliseconds LazyWriteDelayOfProcess() {
    const char* setting = getenv("DRUVEL_REGISTRY_LAZY_WRITE_MS");
    if (!setting || !*setting) return RegistryHive::kDefaultLazyWriteDelay;
    if (strcmp(setting, "off") == 0) return RegistryHive::kLazyWriterOff;
    char* end = nullptr;
    const unsigned long long milliseconds = strtoull(setting, &end, 10);
    // Trailing characters make the setting invalid and select the default: "250" gives 250 ms,
    // "250ms" gives the default.
    return *end == 0 ? std::chrono::milliseconds(milliseconds) : RegistryHive::kDefaultLazyWriteDelay;
}

}  // namespace

// The default tree goes in before the hooks are set, so it does not count as a change. The hooks
// hold a bare pointer to this hive, while the store is shared and may outlive it through a copy of
// Store().
RegistryHive::RegistryHive() : store_(RegistryStore::Create()), lazyDelay_(LazyWriteDelayOfProcess()) {
    store_->Replace(DefaultRegistry());
    store_->SetChangedHook([this] { OnChanged(); });
    store_->SetFlushHook([this] { return Flush(); });
}

// Saves nothing: the lazy writer leaves its loop without a last save, so whoever wants to keep
// waiting changes calls Flush first. stopping_ is set under the mutex so the writer cannot miss it
// between its test and its wait, and the lock is released before join because the writer needs it
// to wake.
RegistryHive::~RegistryHive() {
    Uninstall();
    store_->Detach();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (lazyWriter_.joinable()) lazyWriter_.join();
}

namespace {

bool IsDirectory(const std::string& stateDir, std::string* error) {
    // An empty path is refused up front, because an empty stateDir_ means "not bound" to Save,
    // Reload and OnChanged.
    if (!stateDir.empty() && HostIsDirectory(stateDir)) return true;
    if (error) *error = (HostFileExists(stateDir) ? "not a directory: " : "no directory ") + stateDir;
    return false;
}

}  // namespace

NTSTATUS RegistryHive::Create(const std::string& stateDir, std::string* error) {
    if (!IsDirectory(stateDir, error)) return STATUS_OBJECT_PATH_NOT_FOUND;
    std::lock_guard<std::mutex> guard(mutex_);
    // Save writes to stateDir_, so the new directory has to be in place before it runs; the old
    // one is put back on failure.
    std::string previous = std::exchange(stateDir_, stateDir);
    NTSTATUS status = store_->Replace(DefaultRegistry());
    if (status == STATUS_SUCCESS) status = Save();
    if (status != STATUS_SUCCESS) {
        if (error) *error = "cannot write " + JoinPath(stateDir, kFileName);
        stateDir_ = previous;
    }
    return status;
}

NTSTATUS RegistryHive::Load(const std::string& stateDir, std::string* error) {
    if (!IsDirectory(stateDir, error)) return STATUS_OBJECT_PATH_NOT_FOUND;
    std::lock_guard<std::mutex> guard(mutex_);
    std::string previous = std::exchange(stateDir_, stateDir);
    NTSTATUS status = Reload(error);
    if (status != STATUS_SUCCESS) stateDir_ = previous;
    return status;
}

NTSTATUS RegistryHive::Flush() {
    std::lock_guard<std::mutex> guard(mutex_);
    return Save();
}

NTSTATUS RegistryHive::Crash(std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Cleared even if the file then cannot be read, so that the lazy writer does not save changes
    // the crash was meant to lose.
    unsaved_ = false;
    return Reload(error);
}

void RegistryHive::SetFlushPolicy(RegistryFlushPolicy policy) {
    std::lock_guard<std::mutex> guard(mutex_);
    policy_ = policy;
}

void RegistryHive::SetLazyWriteDelay(std::chrono::milliseconds delay) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lazyDelay_ = delay;
    }
    // The writer may be sleeping until the old due time. Woken, it computes the time again from
    // changedAt_: with a change 1000 ms old and a new delay of 100 ms, it saves at once.
    wake_.notify_all();
}

bool RegistryHive::HasUnsavedChanges() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return unsaved_;
}

RegistryFlushPolicy RegistryHive::FlushPolicy() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return policy_;
}

NTSTATUS RegistryHive::LastSaveStatus() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastSave_;
}

std::string RegistryHive::FilePath() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return JoinPath(stateDir_, kFileName);
}

void RegistryHive::Install() { RegistryInstallStore(store_); }

void RegistryHive::Uninstall() {
    // Removes the store only if it is the installed one, so destroying this hive leaves another
    // hive's registry in place.
    if (RegistryInstalledStore() == store_) RegistryInstallStore(nullptr);
}

NTSTATUS RegistryHive::Reload(std::string* error) {
    if (stateDir_.empty()) return STATUS_INVALID_DEVICE_STATE;
    std::string path = JoinPath(stateDir_, kFileName);
    if (!HostFileExists(path)) {
        if (error) *error = "no registry hive " + path;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::string text;
    if (!HostReadFile(path, &text)) {
        if (error) *error = "cannot read " + path;
        return STATUS_REGISTRY_IO_FAILED;
    }
    // The text is parsed into a local tree and the store is touched only after that succeeds. The
    // defaults are not merged in: a successful parse overwrites them with what the file holds.
    RegistryKeySnapshot root = DefaultRegistry();
    NTSTATUS status = HiveParse(text, &root, error);
    if (status != STATUS_SUCCESS) return status;
    unsaved_ = false;
    return store_->Replace(root);
}

// The host writes a temporary file, flushes it and renames it over the hive file, so the hive
// file is at every moment either the old or the new one, complete. The fault site "hive.save"
// fails a save as a full disk would.
NTSTATUS RegistryHive::Save() {
    if (stateDir_.empty()) return STATUS_INVALID_DEVICE_STATE;
    // A change made after this snapshot is not lost: its OnChanged waits for mutex_ until the save
    // is over and then marks the registry unsaved again. As OnChanged can lead here, the store
    // must call its hook without holding a lock that Snapshot needs.
    std::string text = HiveSerialize(store_->Snapshot());
    bool saved =
        FaultSiteCheck("hive.save") == STATUS_SUCCESS && HostWriteFileAtomically(JoinPath(stateDir_, kFileName), text);
    lastSave_ = saved ? STATUS_SUCCESS : STATUS_REGISTRY_IO_FAILED;
    // A failed save leaves the changes waiting: a later save may still write them.
    if (saved) unsaved_ = false;
    return lastSave_;
}

void RegistryHive::OnChanged() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stateDir_.empty()) return;
    if (policy_ == RegistryFlushPolicy::WriteThrough) {
        // The result is kept only in lastSave_; LastSaveStatus is where a failed write-through
        // save shows.
        Save();
        return;
    }
    // Only the first unsaved change sets the time, so a steady stream of changes cannot keep
    // pushing the save back.
    if (unsaved_) return;
    unsaved_ = true;
    changedAt_ = std::chrono::steady_clock::now();
    if (!lazyWriter_.joinable()) lazyWriter_ = std::thread([this] { LazyWriterLoop(); });
    wake_.notify_all();
}

// Saves the registry once its first unsaved change has waited the delay; sleeps otherwise.
void RegistryHive::LazyWriterLoop() {
    std::unique_lock<std::mutex> guard(mutex_);
    while (!stopping_) {
        // Every wait returns to this test, which covers spurious wake-ups and a Flush that saved
        // in the meantime. kLazyWriterOff must be caught before the due time is computed, since
        // adding the largest duration to a time point would overflow.
        if (!unsaved_ || lazyDelay_ == kLazyWriterOff) {
            wake_.wait(guard);
            continue;
        }
        const auto due = changedAt_ + lazyDelay_;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(guard, due);
            continue;
        }
        // A failed save is tried again one delay later.
        if (Save() != STATUS_SUCCESS) changedAt_ = std::chrono::steady_clock::now();
    }
}
