// Who is at the other end of a service socket, as the machine sees callers: uid 0 is the local
// system account, members of the machine's administrators group are Administrators, anyone else
// an ordinary user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/security.h"

namespace service {

// The host group's id; nullopt when no group has the name.
std::optional<gid_t> LookUpGroup(const std::string& name);
// Whether the user (with primary group Gid, as the peer's credentials give it) belongs to Group,
// as its primary or a supplementary group of the host's group database.
bool IsGroupMember(uid_t uid, gid_t gid, gid_t group);
// The caller identity of a peer; Administrators: none configured when nullopt.
CallerIdentity IdentityOfPeer(uid_t uid, gid_t gid, std::optional<gid_t> administrators);

}  // namespace service
