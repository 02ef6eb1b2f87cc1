// The in-memory registry tree: path resolution, key and value changes, snapshots for the hive,
// and the installed store that absolute paths are resolved in.
#include "platform/registry_store.h"

#include <algorithm>
#include <cstring>
#include <utility>

// Keeps the registry as a tree of shared nodes in which a parent owns its subkeys and handles
// given to callers can outlive the key. The operations that take a path split it into components
// before locking, then walk down by binary search over the sorted subkeys. Tree changes and reads
// run under the store's one mutex, where a handle's Deleted flag is tested before its contents are
// changed. A change to a persistent key is remembered until the lock is released and only then
// passed to the hook. Snapshots turn the tree into plain copies, and Replace builds a complete new
// tree from one before swapping it in.
struct RegistryNode {
    const RegistryStore* Owner = nullptr;  // identity only, never dereferenced
    std::u16string Name;
    bool Volatile = false;
    bool Permanent = false;  // "\REGISTRY" and the hive roots
    // Set by MarkDeleted and never cleared, so a handle to a removed key cannot come back to life
    // when a key of the same name is created later.
    bool Deleted = false;
    size_t Depth = 0;                     // 0 for the root
    // A raw pointer, because an owning one would form a cycle with Subkeys and the nodes would
    // never be freed. MarkDeleted clears it before the parent lets go of the child.
    RegistryNode* Parent = nullptr;       // null for the root and for deleted keys
    std::vector<RegistryKeyRef> Subkeys;  // sorted by folded name
    // Not sorted, as the order of first writing must survive; FindValue therefore searches
    // linearly.
    std::vector<RegistryValueData> Values;
};

namespace {

constexpr char16_t kSeparator = u'\\';
constexpr std::u16string_view kRootName = u"REGISTRY";
constexpr std::u16string_view kHiveRoots[] = {u"MACHINE", u"USER"};

// Case folding of the registry's name comparison: ASCII and the Latin-1 letters.
char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    // 0xE9 becomes 0xC9, for example. 0xF7 is the division sign, and subtracting 0x20 would make
    // it equal to the multiplication sign 0xD7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    // The upper case of U+00FF lies outside Latin-1; subtracting 0x20 would give 0xDF, an
    // unrelated letter.
    if (c == 0xFF) return 0x178;
    return c;
}

// Orders by folded code units, then the shorter name first: "ab" comes before "ABC". Subkeys are
// sorted by this order, so changing it or Fold changes what the binary search finds.
int CompareNames(std::u16string_view a, std::u16string_view b) {
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        char16_t fa = Fold(a[i]), fb = Fold(b[i]);
        if (fa != fb) return fa < fb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
    // Folding maps one character to one character, so names of different length can never be equal
    // and the size test settles them early.
    return a.size() == b.size() && CompareNames(a, b) == 0;
}

bool ValidKeyName(std::u16string_view name) {
    // SplitPath has already cut at separators, so the separator test matters for names that Build
    // takes from a snapshot.
    return !name.empty() && name.size() <= kRegistryMaxKeyNameChars && name.find(kSeparator) == name.npos;
}

// Subkey position: the first subkey not ordered before name.
std::vector<RegistryKeyRef>::iterator LowerBound(RegistryNode& parent, std::u16string_view name) {
    // Correct only while Subkeys is sorted by CompareNames, which AddSubkey preserves by inserting
    // at this position. Returns end() when all subkeys are ordered before name.
    return std::lower_bound(
        parent.Subkeys.begin(), parent.Subkeys.end(), name,
        [](const RegistryKeyRef& key, std::u16string_view n) { return CompareNames(key->Name, n) < 0; });
}

RegistryNode* FindSubkey(RegistryNode& parent, std::u16string_view name) {
    auto it = LowerBound(parent, name);
    // The position found may hold a later key: a search for "Sys" can stop at "System", so the
    // name has to be compared again.
    return it != parent.Subkeys.end() && NamesEqual((*it)->Name, name) ? it->get() : nullptr;
}

// The pointer leads into the Values vector and is good only until a value is added or erased
// there.
RegistryValueData* FindValue(RegistryNode& key, std::u16string_view name) {
    for (auto& value : key.Values) {
        if (NamesEqual(value.Name, name)) return &value;
    }
    return nullptr;
}

// Leaves Parent and Depth at the values of a root; AddSubkey sets them when the node is linked
// below another.
RegistryKeyRef NewNode(const RegistryStore* owner, std::u16string_view name, bool isVolatile, bool permanent) {
    auto node = std::make_shared<RegistryNode>();
    node->Owner = owner;
    node->Name = name;
    node->Volatile = isVolatile;
    node->Permanent = permanent;
    return node;
}

// The caller must have checked that no subkey has an equal name. The returned pointer survives
// later insertions, since the vector moves the references and not the nodes.
RegistryNode* AddSubkey(RegistryNode& parent, RegistryKeyRef child) {
    child->Parent = &parent;
    child->Depth = parent.Depth + 1;
    auto it = LowerBound(parent, child->Name);
    return parent.Subkeys.insert(it, std::move(child))->get();
}

// Goes through the children first, because clearing Subkeys may free them. Children still held by
// a handle stay behind as empty, parentless nodes that keep their Name and Volatile flag. Both
// CreateKey and Build limit the depth, which also bounds this recursion.
void MarkDeleted(RegistryNode& node) {
    for (auto& child : node.Subkeys) MarkDeleted(*child);
    node.Deleted = true;
    node.Parent = nullptr;
    node.Subkeys.clear();
    node.Values.clear();
}

void EnsureHiveRoots(const RegistryStore* owner, RegistryNode& root) {
    for (std::u16string_view name : kHiveRoots) {
        if (RegistryNode* existing = FindSubkey(root, name)) {
            // Build creates its nodes as not permanent, so a hive root that came from a snapshot
            // gets its protection from deletion here.
            existing->Permanent = true;
        } else {
            AddSubkey(root, NewNode(owner, name, false, true));
        }
    }
}

// Splits path into its components: below base when given, else below "\REGISTRY".
NTSTATUS SplitPath(bool relative, std::u16string_view path, std::vector<std::u16string_view>* components) {
    // The components are views into path and need the caller's characters to stay alive.
    // "\Registry\Machine\System" gives "Machine" and "System"; "\REGISTRY" alone gives an empty
    // list, which callers take as the root itself.
    components->clear();
    if (relative) {
        if (!path.empty() && path.front() == kSeparator) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    } else {
        if (path.empty() || path.front() != kSeparator) return STATUS_OBJECT_PATH_SYNTAX_BAD;
        path.remove_prefix(1);
    }
    // An absolute path that was a lone backslash is empty by now and names no root.
    if (path.empty()) return relative ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
    for (;;) {
        size_t end = path.find(kSeparator);
        std::u16string_view component = path.substr(0, end);
        // Also refuses doubled and trailing separators: "A\" is cut into "A" and an empty
        // component.
        if (!ValidKeyName(component)) return STATUS_OBJECT_NAME_INVALID;
        components->push_back(component);
        if (end == path.npos) break;
        path.remove_prefix(end + 1);
    }
    if (!relative) {
        if (!NamesEqual(components->front(), kRootName)) return STATUS_OBJECT_PATH_NOT_FOUND;
        components->erase(components->begin());
    }
    return STATUS_SUCCESS;
}

// Copies a key and its persistent subkeys.
RegistryKeySnapshot Copy(const RegistryNode& node) {
    // The starting key is copied even when it is volatile. Skipping a volatile child drops its
    // whole subtree, which loses nothing persistent because CreateKey allows no persistent key
    // below a volatile one.
    RegistryKeySnapshot copy{node.Name, node.Values, {}};
    for (const auto& child : node.Subkeys) {
        if (!child->Volatile) copy.Subkeys.push_back(Copy(*child));
    }
    return copy;
}

// Builds the nodes of a snapshot; false when a name is invalid or repeated.
bool Build(const RegistryStore* owner, const RegistryKeySnapshot& snapshot, RegistryNode& node) {
    // Names are compared folded, so siblings "Path" and "PATH" count as repeated. On false the
    // nodes built so far remain in place for the caller to discard.
    for (const auto& value : snapshot.Values) {
        if (value.Name.size() > kRegistryMaxValueNameChars || FindValue(node, value.Name)) return false;
        node.Values.push_back(value);
    }
    for (const auto& child : snapshot.Subkeys) {
        // The same depth limit as in CreateKey. The order of the snapshot's subkeys does not
        // matter, since AddSubkey sorts each one in.
        if (!ValidKeyName(child.Name) || FindSubkey(node, child.Name) || node.Depth >= kRegistryMaxDepth) return false;
        RegistryNode* added = AddSubkey(node, NewNode(owner, child.Name, false, false));
        if (!Build(owner, child, *added)) return false;
    }
    return true;
}

std::mutex g_installMutex;
std::shared_ptr<RegistryStore> g_installed;  // guarded by g_installMutex

}  // namespace

std::shared_ptr<RegistryStore> RegistryStore::Create() {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<RegistryStore> store(new RegistryStore());
    return store;
}

RegistryStore::RegistryStore() : root_(NewNode(this, kRootName, false, true)) { EnsureHiveRoots(this, *root_); }

// Handles may outlive the store. Marking the tree leaves them as deleted keys without pointers to
// parents that are about to be freed.
RegistryStore::~RegistryStore() { MarkDeleted(*root_); }

NTSTATUS RegistryStore::OpenKey(const RegistryKeyRef& base, std::u16string_view path, RegistryKeyRef* key) const {
    std::vector<std::u16string_view> components;
    NTSTATUS status = SplitPath(base != nullptr, path, &components);
    if (status != STATUS_SUCCESS) return status;
    // Owner is set when the node is made and not changed afterwards, so it can be read before
    // locking. Deleted can change at any time and is read under the mutex.
    if (base && base->Owner != this) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(mutex_);
    RegistryKeyRef found = base ? base : root_;
    if (found->Deleted) return STATUS_KEY_DELETED;
    for (std::u16string_view component : components) {
        // Searches here rather than through FindSubkey because the walk needs the shared
        // reference, not a raw pointer.
        auto it = LowerBound(*found, component);
        if (it == found->Subkeys.end() || !NamesEqual((*it)->Name, component)) return STATUS_OBJECT_NAME_NOT_FOUND;
        found = *it;
    }
    *key = std::move(found);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::CreateKey(const RegistryKeyRef& base, std::u16string_view path, bool isVolatile,
                                  RegistryKeyRef* key, bool* created) {
    std::vector<std::u16string_view> components;
    NTSTATUS status = SplitPath(base != nullptr, path, &components);
    if (status != STATUS_SUCCESS) return status;
    if (base && base->Owner != this) return STATUS_INVALID_PARAMETER;
    bool persistentChange = false;
    {
        // The search and the insertion share one hold of the lock; otherwise two threads could
        // both miss the name and both add it.
        std::lock_guard<std::mutex> guard(mutex_);
        RegistryKeyRef parent = base ? base : root_;
        if (parent->Deleted) return STATUS_KEY_DELETED;
        // Stops before the last component. Written as i + 1 because size() - 1 would wrap around
        // for an empty list.
        for (size_t i = 0; i + 1 < components.size(); ++i) {
            auto it = LowerBound(*parent, components[i]);
            if (it == parent->Subkeys.end() || !NamesEqual((*it)->Name, components[i])) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            parent = *it;
        }
        if (components.empty()) {
            *key = parent;
            *created = false;
            return STATUS_SUCCESS;
        }
        std::u16string_view name = components.back();
        auto it = LowerBound(*parent, name);
        if (it != parent->Subkeys.end() && NamesEqual((*it)->Name, name)) {
            *key = *it;
            *created = false;
            return STATUS_SUCCESS;
        }
        // Tested only once the name is known to be missing, so opening an existing volatile key
        // with isVolatile false still succeeds.
        if (parent->Volatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
        // A parent at depth 511 may still get a child at 512; a parent at 512 may not.
        if (parent->Depth >= kRegistryMaxDepth) return STATUS_INVALID_PARAMETER;
        RegistryKeyRef child = NewNode(this, name, isVolatile, false);
        AddSubkey(*parent, child);
        *key = std::move(child);
        *created = true;
        persistentChange = !isVolatile;
    }
    // Must stay outside the block above: NotifyChanged locks the same mutex, which is not
    // recursive.
    NotifyChanged(persistentChange);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::CreateKeyPath(std::u16string_view absolutePath, RegistryKeyRef* key) {
    std::vector<std::u16string_view> components;
    NTSTATUS status = SplitPath(false, absolutePath, &components);
    if (status != STATUS_SUCCESS) return status;
    RegistryKeyRef current;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        current = root_;
    }
    // Each step locks and notifies on its own. For "\REGISTRY\MACHINE\A\B" in a new store, MACHINE
    // is opened, A and B are created and the hook runs twice. If a later step fails, the keys
    // created before it remain.
    for (std::u16string_view component : components) {
        bool created = false;
        RegistryKeyRef next;
        status = CreateKey(current, component, false, &next, &created);
        if (status != STATUS_SUCCESS) return status;
        current = std::move(next);
    }
    *key = std::move(current);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::QueryValue(const RegistryKeyRef& key, std::u16string_view name,
                                   RegistryValueData* value) const {
    if (!key || key->Owner != this) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(mutex_);
    if (key->Deleted) return STATUS_KEY_DELETED;
    // Points into the key, so the value is copied out while the lock is still held.
    const RegistryValueData* found = FindValue(*key, name);
    if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = *found;
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::SetValue(const RegistryKeyRef& key, std::u16string_view name, ULONG type, const void* data,
                                 size_t size) {
    // Null data is accepted with size 0 and stores an empty value.
    if (!key || key->Owner != this || (size != 0 && data == nullptr)) return STATUS_INVALID_PARAMETER;
    if (name.size() > kRegistryMaxValueNameChars) return STATUS_INVALID_PARAMETER;
    const UCHAR* bytes = static_cast<const UCHAR*>(data);
    bool persistentChange = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (key->Deleted) return STATUS_KEY_DELETED;
        RegistryValueData* value = FindValue(*key, name);
        if (!value) {
            key->Values.push_back(RegistryValueData{std::u16string(name), type, {}});
            // Taken again after push_back, which may have moved the vector's elements.
            value = &key->Values.back();
        }
        // The stored name is left alone: writing "PATH" over "Path" keeps "Path". Old and new data
        // are not compared, so rewriting the same bytes also counts as a change.
        value->Type = type;
        value->Data.assign(bytes, bytes + size);
        persistentChange = !key->Volatile;
    }
    NotifyChanged(persistentChange);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::DeleteValue(const RegistryKeyRef& key, std::u16string_view name) {
    if (!key || key->Owner != this) return STATUS_INVALID_PARAMETER;
    bool persistentChange = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (key->Deleted) return STATUS_KEY_DELETED;
        auto it = std::find_if(key->Values.begin(), key->Values.end(),
                               [name](const RegistryValueData& value) { return NamesEqual(value.Name, name); });
        if (it == key->Values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        key->Values.erase(it);
        persistentChange = !key->Volatile;
    }
    NotifyChanged(persistentChange);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::DeleteKey(const RegistryKeyRef& key) {
    if (!key || key->Owner != this) return STATUS_INVALID_PARAMETER;
    bool persistentChange = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (key->Deleted) return STATUS_KEY_DELETED;
        // Volatile subkeys block the deletion too.
        if (key->Permanent || !key->Subkeys.empty()) return STATUS_CANNOT_DELETE;
        // Parent cannot be null here: the root is permanent and deleted keys were turned away
        // above.
        RegistryNode& parent = *key->Parent;
        // Compares references, not names. The caller's own reference keeps the node alive after
        // the erase, so it can still be marked below.
        parent.Subkeys.erase(std::find(parent.Subkeys.begin(), parent.Subkeys.end(), key));
        persistentChange = !key->Volatile;
        MarkDeleted(*key);
    }
    NotifyChanged(persistentChange);
    return STATUS_SUCCESS;
}

std::u16string RegistryStore::PathOf(const RegistryKeyRef& key) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::u16string path;
    // Builds the path from the leaf upwards: "\System", "\MACHINE\System",
    // "\REGISTRY\MACHINE\System". A null key gives an empty string.
    for (const RegistryNode* node = key.get(); node; node = node->Parent) {
        path.insert(0, node->Name);
        path.insert(path.begin(), kSeparator);
    }
    return path;
}

bool RegistryStore::IsVolatile(const RegistryKeyRef& key) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return key->Volatile;
}

RegistryKeySnapshot RegistryStore::Snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return Copy(*root_);
}

RegistryKeySnapshot RegistryStore::Snapshot(const RegistryKeyRef& key) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // A deleted key gives just its name, because MarkDeleted has emptied its values and subkeys.
    // The key must not be null.
    return Copy(*key);
}

NTSTATUS RegistryStore::Replace(const RegistryKeySnapshot& root) {
    if (!NamesEqual(root.Name, kRootName)) return STATUS_REGISTRY_CORRUPT;
    // Built without the lock, since no other thread can reach the new tree until it becomes root_.
    RegistryKeyRef fresh = NewNode(this, root.Name, false, true);
    if (!Build(this, root, *fresh)) {
        MarkDeleted(*fresh);
        return STATUS_REGISTRY_CORRUPT;
    }
    EnsureHiveRoots(this, *fresh);
    std::lock_guard<std::mutex> guard(mutex_);
    // Marks the old tree before letting it go, so that handles into it report deletion instead of
    // working on keys outside the store.
    MarkDeleted(*root_);
    root_ = std::move(fresh);
    return STATUS_SUCCESS;
}

void RegistryStore::SetChangedHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    changed_ = std::move(hook);
}

void RegistryStore::SetFlushHook(std::function<NTSTATUS()> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    flush_ = std::move(hook);
}

NTSTATUS RegistryStore::Flush(const RegistryKeyRef& key) {
    if (!key || key->Owner != this) return STATUS_INVALID_PARAMETER;
    std::function<NTSTATUS()> hook;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (key->Deleted) return STATUS_KEY_DELETED;
        hook = flush_;
    }
    return hook ? hook() : STATUS_SUCCESS;
}

void RegistryStore::Detach() {
    std::lock_guard<std::mutex> guard(mutex_);
    MarkDeleted(*root_);
    changed_ = nullptr;
    flush_ = nullptr;
}

void RegistryStore::NotifyChanged(bool persistentChange) const {
    if (!persistentChange) return;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Copied so that it can be called without the lock; a hook that takes a Snapshot would
        // otherwise block on mutex_.
        hook = changed_;
    }
    if (hook) hook();
}

std::shared_ptr<RegistryStore> RegistryInstallStore(std::shared_ptr<RegistryStore> store) {
    std::lock_guard<std::mutex> guard(g_installMutex);
    // The previous store goes to the caller, so if this was its last reference it is destroyed
    // after g_installMutex has been released.
    return std::exchange(g_installed, std::move(store));
}

std::shared_ptr<RegistryStore> RegistryInstalledStore() {
    std::lock_guard<std::mutex> guard(g_installMutex);
    // The returned reference keeps the store alive even if another one is installed meanwhile.
    return g_installed;
}
