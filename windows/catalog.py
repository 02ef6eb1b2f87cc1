#!/usr/bin/env python3
"""Writes the unsigned content of a driver package's catalog: a certificate trust list naming each
file of the package by its hash, with the digest record a signature check compares.

    catalog.py OUT.der NAME=SPC_INDIRECT_DATA.der... NAME=FILE...

A NAME=X.der argument gives a PE image's Authenticode record (osslsigncode extract-data's output); a plain
file is hashed whole (SHA-256, as a flat file)."""
import hashlib
import os
import sys
import time


def der(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + body


def seq(*items):
    return der(0x30, b"".join(items))


def set_of(*items):
    return der(0x31, b"".join(sorted(items)))


def oid(text):
    parts = [int(p) for p in text.split(".")]
    body = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return der(0x06, body)


def integer(value):
    return der(0x02, value.to_bytes((value.bit_length() + 8) // 8, "big"))


def octets(data):
    return der(0x04, data)


def bmp(text):
    return der(0x1E, text.encode("utf-16-be"))


SHA256 = seq(oid("2.16.840.1.101.3.4.2.1"), der(0x05, b""))
CAT_NAMEVALUE = "1.3.6.1.4.1.311.12.2.1"
CAT_MEMBERINFO = "1.3.6.1.4.1.311.12.2.2"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_FLAT_FILE_DATA = "1.3.6.1.4.1.311.2.1.25"
# The subject interface package of flat files and of PE images.
SIP_FLAT_FILE = "{DE351A42-8E59-11D0-8C47-00C04FC295EE}"
SIP_PE_IMAGE = "{C689AAB8-8E78-11D0-8C47-00C04FC295EE}"


def member(name, indirect, digest, sip):
    tag = octets(digest.hex().upper().encode("utf-16-le"))
    name_value = seq(oid(CAT_NAMEVALUE), set_of(seq(bmp("File"), integer(0x10010001), octets((name + "\0").encode("utf-16-le")))))
    member_info = seq(oid(CAT_MEMBERINFO), set_of(seq(bmp(sip), integer(512))))
    indirect_data = seq(oid(SPC_INDIRECT_DATA), set_of(indirect))
    return seq(tag, set_of(name_value, member_info, indirect_data))


def tlv_length(data, at):
    """The length of the whole element that starts at data[at]."""
    first = data[at + 1]
    if first < 0x80:
        return 2 + first
    count = first & 0x7F
    return 2 + count + int.from_bytes(data[at + 2:at + 2 + count], "big")


def indirect_data_of(signed):
    """The SpcIndirectDataContent inside osslsigncode's extract-data output (a PKCS #7 signed-data
    shell): the element after the content type's OID and its [0] wrapper."""
    marker = oid(SPC_INDIRECT_DATA)
    at = signed.index(marker) + len(marker)
    at += 2 if signed[at + 1] < 0x80 else 2 + (signed[at + 1] & 0x7F)  # the [0] wrapper's header
    return signed[at:at + tlv_length(signed, at)]


def pe_digest(indirect):
    # The record ends with DigestInfo { algorithm, OCTET STRING digest }: the last 32 bytes.
    return indirect[-32:]


def main():
    out, entries = sys.argv[1], sys.argv[2:]
    members = []
    for entry in entries:
        name, path = entry.split("=", 1)
        if path.endswith(".der"):
            indirect = indirect_data_of(open(path, "rb").read())
            members.append(member(name, indirect, pe_digest(indirect), SIP_PE_IMAGE))
        else:
            digest = hashlib.sha256(open(path, "rb").read()).digest()
            indirect = seq(seq(oid(SPC_FLAT_FILE_DATA), der(0x03, b"\x00")), seq(SHA256, octets(digest)))
            members.append(member(name, indirect, digest, SIP_FLAT_FILE))
    ctl = seq(
        seq(oid("1.3.6.1.4.1.311.12.1.1")),  # catalog list
        octets(os.urandom(16)),  # list identifier
        der(0x17, time.strftime("%y%m%d%H%M%SZ", time.gmtime()).encode()),
        seq(oid("1.3.6.1.4.1.311.12.1.2"), der(0x05, b"")),  # catalog list member
        seq(*members),
    )
    open(out, "wb").write(ctl)


main()
