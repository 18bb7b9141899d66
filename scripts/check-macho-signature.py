#!/usr/bin/env python3
"""Checks the ad-hoc code signature of the arm64 slice of a Mach-O file.

macOS on Apple silicon kills an arm64 program whose code pages do not match the hashes in
its signature, and no Mac is at hand to try it. So we recompute every page hash of the
code directory and compare, for a thin arm64 file or the arm64 slice of a universal one.

Usage: check-macho-signature.py FILE
Exits 0 when the signature matches, 1 with a message on standard error when it does not.
"""
import hashlib
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_ARM64 = 0x0100000C
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


class SignatureError(Exception):
    pass


def arm64_slice(data):
    """Returns the arm64 Mach-O image inside `data` (a thin file or a universal one)."""
    if struct.unpack_from(">I", data, 0)[0] == FAT_MAGIC:
        (count,) = struct.unpack_from(">I", data, 4)
        for index in range(count):
            cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * index)
            if cputype == CPU_TYPE_ARM64:
                return data[offset : offset + size]
        raise SignatureError("no arm64 slice")
    return data


def check(image):
    magic, cputype, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", image, 0)
    if magic != MH_MAGIC_64 or cputype != CPU_TYPE_ARM64:
        raise SignatureError("not a 64-bit arm64 Mach-O image")
    position = 32
    signature = None
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", image, position)
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", image, position + 8)
        position += cmdsize
    if signature is None:
        raise SignatureError("no LC_CODE_SIGNATURE")
    data_offset, data_size = signature
    if data_offset + data_size > len(image):
        raise SignatureError("the signature lies past the end of the image")

    blob = image[data_offset : data_offset + data_size]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise SignatureError(f"signature magic {magic:#x}")
    directory = None
    for index in range(count):
        slot, offset = struct.unpack_from(">II", blob, 12 + 8 * index)
        if slot == CSSLOT_CODEDIRECTORY:
            directory = blob[offset:]
    if directory is None:
        raise SignatureError("no code directory")

    (magic, _, _, flags, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
     page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", directory, 0)
    if magic != CSMAGIC_CODEDIRECTORY:
        raise SignatureError(f"code directory magic {magic:#x}")
    if not flags & CS_ADHOC:
        raise SignatureError("not an ad-hoc signature")
    if hash_type not in HASHES:
        raise SignatureError(f"unknown hash type {hash_type}")
    if code_limit != data_offset:
        raise SignatureError(f"code limit {code_limit} is not the signature offset {data_offset}")
    page_size = 1 << page_shift
    if code_slots != (code_limit + page_size - 1) // page_size:
        raise SignatureError(f"{code_slots} code slots for {code_limit} bytes")
    for page in range(code_slots):
        start = page * page_size
        actual = HASHES[hash_type](image[start : min(start + page_size, code_limit)]).digest()
        stored = directory[hash_offset + page * hash_size : hash_offset + (page + 1) * hash_size]
        if actual[:hash_size] != stored:
            raise SignatureError(f"hash of page {page} does not match")
    return code_slots


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = sys.argv[1]
    try:
        with open(path, "rb") as file:
            pages = check(arm64_slice(file.read()))
    except (OSError, struct.error, SignatureError) as error:
        print(f"check-macho-signature: {path}: {error}", file=sys.stderr)
        return 1
    print(f"check-macho-signature: {path}: arm64 signature matches its {pages} pages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
