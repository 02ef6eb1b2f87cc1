// SDDL parsing (the subset device security uses) and the access check against a caller's groups.
#include "platform/security.h"

namespace {

// Turns an SDDL string into a list of allow entries and answers access requests from that list.
// Parsing narrows step by step: the string gives flags and parenthesised bodies, a body gives six
// fields, and the rights field gives a mask. Generic rights are mapped to file rights both when an
// entry is stored and when a request is checked, so the two masks compare bit by bit. Entries name
// groups rather than callers, and membership is decided only at check time. No state is kept
// between calls.
struct Abbreviation {
    const char16_t* Text;
    ACCESS_MASK Mask;
};

const Abbreviation kRights[] = {
    {u"GA", GENERIC_ALL},  {u"GR", GENERIC_READ},      {u"GW", GENERIC_WRITE},      {u"GX", GENERIC_EXECUTE},
    {u"FA", FILE_ALL_ACCESS}, {u"FR", FILE_GENERIC_READ}, {u"FW", FILE_GENERIC_WRITE}, {u"FX", FILE_GENERIC_EXECUTE},
};

struct SidName {
    const char16_t* Text;
    WellKnownSid Sid;
};

const SidName kSids[] = {
    {u"SY", WellKnownSid::LocalSystem},        {u"BA", WellKnownSid::Administrators},
    {u"BU", WellKnownSid::Users},              {u"AU", WellKnownSid::AuthenticatedUsers},
    {u"WD", WellKnownSid::Everyone},
};

// Accepts "0x" and one to eight digits, so the shifts cannot push bits out of a 32-bit mask.
// "0x1F" goes 0, 1, then 1 * 16 + 15 = 31. The output is written only on success, which lets
// ParseRights try this form first and fall back to abbreviations.
bool ParseHex(const std::u16string& text, ACCESS_MASK* mask) {
    if (text.size() < 3 || text.size() > 10 || text[0] != u'0' || (text[1] != u'x' && text[1] != u'X')) return false;
    ACCESS_MASK value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        char16_t c = text[i];
        int digit = c >= u'0' && c <= u'9' ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
        if (digit < 0) return false;
        value = (value << 4) | (ACCESS_MASK)digit;
    }
    *mask = value;
    return true;
}

bool ParseRights(const std::u16string& text, ACCESS_MASK* mask) {
    if (ParseHex(text, mask)) return true;
    if (text.empty() || text.size() % 2 != 0) return false;
    ACCESS_MASK value = 0;
    // Each two-character pair adds its mask, so "GRGW" yields both generic rights; one unknown
    // pair rejects the whole run.
    for (size_t i = 0; i < text.size(); i += 2) {
        std::u16string pair = text.substr(i, 2);
        bool known = false;
        for (const Abbreviation& right : kRights) {
            if (pair == right.Text) {
                value |= right.Mask;
                known = true;
            }
        }
        if (!known) return false;
    }
    *mask = value;
    return true;
}

// One "(A;;RIGHTS;;;SID)" body, without the parentheses.
bool ParseAce(const std::u16string& body, AccessAllowedAce* ace) {
    std::vector<std::u16string> fields;
    size_t start = 0;
    for (;;) {
        size_t semicolon = body.find(u';', start);
        // The last field has no semicolon after it and takes the rest of the body. "A;;GA;;;SY"
        // gives six fields, while a trailing semicolon would add an empty seventh and fail the
        // count.
        fields.push_back(body.substr(start, semicolon == std::u16string::npos ? std::u16string::npos : semicolon - start));
        if (semicolon == std::u16string::npos) break;
        start = semicolon + 1;
    }
    // type;flags;rights;object guid;inherit object guid;sid
    if (fields.size() != 6 || fields[0] != u"A" || !fields[1].empty() || !fields[3].empty() || !fields[4].empty()) {
        return false;
    }
    // The mask is filled in before the SID is known, so after a failure the caller must discard
    // the entry.
    if (!ParseRights(fields[2], &ace->Mask)) return false;
    for (const SidName& sid : kSids) {
        if (fields[5] == sid.Text) {
            ace->Sid = sid.Sid;
            ace->Mask = SecurityMapGenericFileAccess(ace->Mask);
            return true;
        }
    }
    return false;
}

bool CallerHas(CallerIdentity caller, WellKnownSid sid) {
    switch (sid) {
        case WellKnownSid::LocalSystem:
            return caller == CallerIdentity::LocalSystem;
        case WellKnownSid::Administrators:
            return caller == CallerIdentity::LocalSystem || caller == CallerIdentity::Administrator;
        // Administrators count as users too, but the local system account does not: an entry for
        // BU alone gives it nothing.
        case WellKnownSid::Users:
            return caller != CallerIdentity::LocalSystem;
        case WellKnownSid::AuthenticatedUsers:
        case WellKnownSid::Everyone:
            return true;
    }
    return false;
}

}  // namespace

NTSTATUS SecurityParseSddl(const std::u16string& sddl, SecurityDescriptor* descriptor) {
    // Built locally and moved out at the end, so a failed parse leaves the caller's descriptor as
    // it was.
    SecurityDescriptor parsed;
    if (sddl.compare(0, 2, u"D:") != 0) return STATUS_INVALID_PARAMETER;
    size_t at = 2;
    while (at < sddl.size() && sddl[at] != u'(') {
        if (sddl[at] == u'P') {
            parsed.DaclProtected = true;
            ++at;
        } else if (sddl.compare(at, 2, u"AI") == 0 || sddl.compare(at, 2, u"AR") == 0) {
            // The AI and AR flags are accepted but leave no trace in the result.
            at += 2;
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    }
    while (at < sddl.size()) {
        if (sddl[at] != u'(') return STATUS_INVALID_PARAMETER;
        size_t close = sddl.find(u')', at);
        if (close == std::u16string::npos) return STATUS_INVALID_PARAMETER;
        AccessAllowedAce ace{};
        if (!ParseAce(sddl.substr(at + 1, close - at - 1), &ace)) return STATUS_INVALID_PARAMETER;
        parsed.Dacl.push_back(ace);
        at = close + 1;
    }
    *descriptor = std::move(parsed);
    return STATUS_SUCCESS;
}

// Bits other than the four generic ones pass through, so mapping an already mapped mask changes
// nothing. GENERIC_READ alone becomes 0x00120089.
ACCESS_MASK SecurityMapGenericFileAccess(ACCESS_MASK mask) {
    ACCESS_MASK mapped = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) mapped |= FILE_GENERIC_READ;
    if (mask & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
    if (mask & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
    if (mask & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

NTSTATUS SecurityCheckAccess(const SecurityDescriptor& descriptor, CallerIdentity caller, ACCESS_MASK desiredAccess,
                             ACCESS_MASK* grantedAccess) {
    ACCESS_MASK allowed = 0;
    // With allow entries only, rights add up across all matching entries and their order has no
    // effect.
    for (const AccessAllowedAce& ace : descriptor.Dacl) {
        if (CallerHas(caller, ace.Sid)) allowed |= ace.Mask;
    }
    // MAXIMUM_ALLOWED is a request mode, not a right to be matched, so it is removed before the
    // comparison.
    ACCESS_MASK wanted = SecurityMapGenericFileAccess(desiredAccess & ~MAXIMUM_ALLOWED);
    if (desiredAccess & MAXIMUM_ALLOWED) {
        if (allowed == 0 || (wanted & ~allowed) != 0) return STATUS_ACCESS_DENIED;
        *grantedAccess = allowed;
        return STATUS_SUCCESS;
    }
    // Every wanted bit must be allowed. Wanting 0x00120116 (write) against 0x00120089 (read)
    // leaves 0x116, so the request is denied.
    if ((wanted & ~allowed) != 0) return STATUS_ACCESS_DENIED;
    *grantedAccess = wanted;
    return STATUS_SUCCESS;
}
