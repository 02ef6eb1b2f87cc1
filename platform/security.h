// Access rights, the callers of the simulated system, and the security descriptors of devices:
// parsing the SDDL form the framework's control devices are created with (a DACL of allow ACEs
// for well-known groups, optionally protected) and the access check of an open.
#pragma once

#include <string>
#include <vector>

#include "platform/nt_status.h"

// Standard, generic and file access rights.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define MAXIMUM_ALLOWED 0x02000000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

// Who opens a device: the local system account, a member of the built-in Administrators group,
// or an ordinary user.
enum class CallerIdentity { LocalSystem, Administrator, User };

// Well-known groups an ACE can name, by their SDDL abbreviations.
enum class WellKnownSid { LocalSystem /*SY*/, Administrators /*BA*/, Users /*BU*/, AuthenticatedUsers /*AU*/, Everyone /*WD*/ };

struct AccessAllowedAce {
    WellKnownSid Sid;
    ACCESS_MASK Mask;  // generic rights already mapped to file rights
};

struct SecurityDescriptor {
    bool DaclProtected = false;  // "P": inherits nothing
    std::vector<AccessAllowedAce> Dacl;
};

// Parses "D:[P][AI][AR](A;;RIGHTS;;;SID)...", where RIGHTS is a run of GA, GR, GW, GX, FA, FR,
// FW, FX or a hexadecimal mask (0x...), and SID one of SY, BA, BU, AU, WD. Anything else:
// STATUS_INVALID_PARAMETER.
NTSTATUS SecurityParseSddl(const std::u16string& sddl, SecurityDescriptor* descriptor);

// Replaces the generic rights in Mask by the file rights they stand for.
ACCESS_MASK SecurityMapGenericFileAccess(ACCESS_MASK mask);

// Whether the caller gets DesiredAccess (generic rights mapped; MAXIMUM_ALLOWED: whatever the ACEs
// allow, at least something): STATUS_SUCCESS with the granted rights, or STATUS_ACCESS_DENIED.
NTSTATUS SecurityCheckAccess(const SecurityDescriptor& descriptor, CallerIdentity caller, ACCESS_MASK desiredAccess,
                             ACCESS_MASK* grantedAccess);
