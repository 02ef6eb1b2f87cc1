// Caller identities from host credentials and the host's group database.
#include "service/peer_identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace service {

// Classifies a socket peer by its uid and gid with the help of the host's user and group
// databases. Root is settled first without a lookup, then membership of the administrators group
// if one is configured. A user lookup that fails counts as no membership, which leaves the caller
// an ordinary user.
std::optional<gid_t> LookUpGroup(const std::string& name) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
}

bool IsGroupMember(uid_t uid, gid_t gid, gid_t group) {
    if (gid == group) return true;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    int count = 64;
    std::vector<gid_t> groups(count);
    // A too small array makes getgrouplist return -1 and store the needed size in count: with 100
    // groups the first call fails at 64 and the second has room for 100.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
    }
    for (int i = 0; i < count; ++i) {
        if (groups[i] == group) return true;
    }
    return false;
}

CallerIdentity IdentityOfPeer(uid_t uid, gid_t gid, std::optional<gid_t> administrators) {
    if (uid == 0) return CallerIdentity::LocalSystem;
    if (administrators && IsGroupMember(uid, gid, *administrators)) return CallerIdentity::Administrator;
    return CallerIdentity::User;
}

}  // namespace service
