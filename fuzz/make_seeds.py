#!/usr/bin/env python3
"""Writes the generated seeds of the document, ZIP and package targets into fuzz/corpus/.

    fuzz/make_seeds.py

Real-world shaped inputs made here rather than downloaded: a PDF with link annotations and a
compressed text stream, office files packed by `zip`, compound documents, ZIP archives with
folders, a comment and ZIP64 records, and tar archives made by `tar`. The link targets read a
first byte that chooses the file name; the seeds carry it. Run again when a reader learns a new
form; the files are small and checked in.
"""
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# Indexes into the document target's name table (fuzz/link_documents.cpp).
DOCX, XLSX, PDF, DOC, XLS, ODT, PLIST, PPTX = range(8)


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def pdf_with_links():
    content = b"BT /F1 12 Tf 72 712 Td [(see http://example.com/) -20 (in-text.pdf)] TJ ET\n"
    stream = zlib.compress(content)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots [5 0 R 6 0 R] >>",
        b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /URI /URI (https://example.com/a.zip) >> >>",
        b"<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /URI /URI <687474703a2f2f6578616d706c652e636f6d2f68> >> >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def zipped(files, options=()):
    """A ZIP archive of `files` ({name: bytes}) packed by the zip program."""
    with tempfile.TemporaryDirectory() as work:
        for name, data in files.items():
            path = os.path.join(work, "in", name)
            if name.endswith("/"):
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
        # A fixed time, so that the archives come out the same on every run.
        for folder, names, files_here in os.walk(os.path.join(work, "in")):
            for name in names + files_here + [""]:
                os.utime(os.path.join(folder, name), (1704067200, 1704067200))
        archive = os.path.join(work, "out.zip")
        subprocess.run(["zip", "-q", "-X", "-r", *options, archive, "."], cwd=os.path.join(work, "in"), check=True,
                       input=b"an archive's comment\n")
        with open(archive, "rb") as result:
            return result.read()


def compound(streams):
    """A compound document (version 3, 512-byte sectors) of small streams, all in the mini stream."""
    end, free = 0xFFFFFFFE, 0xFFFFFFFF
    mini = b""
    mini_fat = []
    starts = []
    for _, data in streams:
        starts.append(len(mini) // 64)
        count = (len(data) + 63) // 64
        for k in range(count):
            mini_fat.append(end if k + 1 == count else starts[-1] + k + 1)
        mini += data + b"\0" * ((64 - len(data) % 64) % 64)

    def sectors(size):
        return (size + 511) // 512

    fat = [free] * 128
    fat[0] = 0xFFFFFFFD
    following = [1]

    def chain(count):
        first = end if count == 0 else following[0]
        for k in range(count):
            fat[following[0]] = end if k + 1 == count else following[0] + 1
            following[0] += 1
        return first

    dir_start = chain(sectors((len(streams) + 1) * 128))
    minifat_sectors = sectors(len(mini_fat) * 4)
    minifat_start = chain(minifat_sectors)
    mini_start = chain(sectors(len(mini)))

    header = bytearray(512)
    header[0:8] = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"
    struct.pack_into("<HHHHH", header, 0x18, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into("<IIIIIII", header, 0x2C, 1, dir_start, 0, 4096, minifat_start, minifat_sectors, end)
    struct.pack_into("<I", header, 0x48, 0)
    for i in range(109):
        struct.pack_into("<I", header, 0x4C + 4 * i, 0 if i == 0 else free)

    def entry(name, kind, start, size, child=free, right=free):
        record = bytearray(128)
        encoded = name.encode("utf-16-le") + b"\0\0"
        record[0:len(encoded)] = encoded
        struct.pack_into("<HBB", record, 0x40, len(encoded), kind, 1)
        struct.pack_into("<III", record, 0x44, free, right, child)
        struct.pack_into("<IQ", record, 0x74, start, size)
        return bytes(record)

    directory = entry("Root Entry", 5, mini_start, len(mini), child=1 if streams else free)
    for i, (name, data) in enumerate(streams):
        directory += entry(name, 2, starts[i], len(data), right=i + 2 if i + 1 < len(streams) else free)
    directory += b"\0" * ((512 - len(directory) % 512) % 512)
    minifat = b"".join(struct.pack("<I", v) for v in mini_fat)
    minifat += b"\xff" * ((512 - len(minifat) % 512) % 512)
    mini_padded = mini + b"\0" * ((512 - len(mini) % 512) % 512)
    fat_sector = b"".join(struct.pack("<I", v) for v in fat)
    return bytes(header) + fat_sector + directory + minifat + mini_padded


def utf16(text):
    return text.encode("utf-16-le")


def documents():
    write("link_documents", "links.pdf", bytes([PDF]) + pdf_with_links())
    rels = (b'<?xml version="1.0"?><Relationships><Relationship Id="rId1" TargetMode="External" '
            b'Target="https://example.com/rel.zip"/></Relationships>')
    write("link_documents", "letter.docx", bytes([DOCX]) + zipped({
        "[Content_Types].xml": b'<?xml version="1.0"?><Types/>',
        "word/document.xml": b'<w:document><w:body><w:p><w:r><w:t>get http://exa</w:t></w:r><w:r><w:t>mple.com/'
                             b'runs.iso</w:t></w:r></w:p><w:hyperlink r:id="rId1"><w:r><w:t>here</w:t></w:r>'
                             b'</w:hyperlink></w:body></w:document>',
        "word/_rels/document.xml.rels": rels,
    }))
    write("link_documents", "book.xlsx", bytes([XLSX]) + zipped({
        "xl/sharedStrings.xml": b'<sst><si><t>ftp://example.com/pub/file.tar</t></si><si><t>a &amp; b</t></si></sst>',
        "xl/worksheets/_rels/sheet1.xml.rels": rels,
        "xl/worksheets/sheet1.xml": b'<worksheet><hyperlinks><hyperlink ref="A1" r:id="rId1"/></hyperlinks></worksheet>',
    }))
    write("link_documents", "text.odt", bytes([ODT]) + zipped({
        "mimetype": b"application/vnd.oasis.opendocument.text",
        "content.xml": b'<office:document-content><text:a xlink:href="http://example.com/odt.7z">odt</text:a>'
                       b'</office:document-content>',
        "Pictures/": b"",
    }))
    word = b"\0" * 64 + utf16('\x13 HYPERLINK "http://example.com/word.zip" \x14go\x15') + b"\0" * 64
    write("link_documents", "letter.doc", bytes([DOC]) + compound([
        ("WordDocument", word),
        ("1Table", b'\x13HYPERLINK "https://example.com/eight-bit.pdf"\x14'),
    ]))
    write("link_documents", "book.xls", bytes([XLS]) + compound([
        ("Workbook", b"\x01" + utf16("ftp://example.com/book.xls") + b"\0\0"),
    ]))
    write("link_documents", "list.plist", bytes([PLIST]) + b"bplist00\xd1\x01\x02SURL_\x10\x1ahttps://example.com/p.dmg\x08\x0b\x0f"
          + b"\0" * 6 + b"\x01\x01" + b"\0" * 7 + b"\x03" + b"\0" * 15 + b"\x2a")


def zip_listings():
    files = {
        "docs/": b"",
        "docs/readme.txt": b"read me\n" * 40,
        "docs/deep/nested/file.bin": bytes(range(256)),
        "top.txt": b"top",
    }
    write("zip_listing", "folders.zip", zipped(files))
    write("zip_listing", "commented.zip", zipped({"a.txt": b"a"}, ["-z"]))
    write("zip_listing", "zip64.zip", zipped({"big.txt": b"b" * 1000}, ["-fz"]))
    write("zip_listing", "stored.zip", zipped({"s.txt": b"stored"}, ["-0"]))
    # A self-extracting archive: a program before the archive moves every recorded offset.
    write("zip_listing", "prefixed.zip", b"\x7fELF" + b"\0" * 300 + zipped({"x.txt": b"x"}))
    write("zip_listing", "empty.zip", b"PK\x05\x06" + b"\0" * 18)


def tar_of(members):
    """A tar archive made by the tar program from a folder of `members` ({name: bytes or None})."""
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "in")
        os.makedirs(root)
        for name, data in members.items():
            path = os.path.join(root, name)
            if data is None:
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
        archive = os.path.join(work, "out.tar")
        subprocess.run(["tar", "--format=gnu", "--sort=name", "--owner=0", "--group=0", "--mtime=@0", "-cf",
                        archive, "-C", root, "."], check=True)
        with open(archive, "rb") as result:
            return result.read()


def hostile_tar():
    """Entries that must stay inside the unpack folder: climbing names, an absolute name, links."""
    import io
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name, kind, target in [("../outside", tarfile.REGTYPE, ""), ("/abs", tarfile.REGTYPE, ""),
                                   ("link", tarfile.SYMTYPE, "/etc"), ("hard", tarfile.LNKTYPE, "zorv"),
                                   ("dir/../../up", tarfile.REGTYPE, ""), ("fifo", tarfile.FIFOTYPE, "")]:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.linkname = target
            data = b"x" if kind == tarfile.REGTYPE else b""
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def packages():
    # The package target reads a first byte: 2 takes the rest as a tar archive (compressed by the
    # target), 5 the same with the headers' checksums made right, 3 as the package's bytes as they
    # come.
    good = tar_of({"zorv": b"#!/bin/sh\n", "lib/": None, "lib/data.txt": b"data\n", "share/": None})
    for selector, suffix in ((b"\x02", ""), (b"\x05", "_checked")):
        write("update_package", f"program{suffix}.tar", selector + good)
        write("update_package", f"hostile{suffix}.tar", selector + hostile_tar())
    write("update_package", "program.tar.gz", b"\x03" + subprocess.run(["gzip", "-9n"], input=good,
                                                                        capture_output=True, check=True).stdout)


def signatures():
    """Genuine signature files of the package target's own key (a fixed seed of sevens)."""
    import base64
    import hashlib
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.from_private_bytes(b"\x07" * 32)
    key_id = bytes(range(1, 9))
    data = b"the package's bytes"

    def signature_file(trusted, prehashed=True):
        message = hashlib.blake2b(data).digest() if prehashed else data
        sig = key.sign(message)
        line = (b"ED" if prehashed else b"Ed") + key_id + sig
        return (b"untrusted comment: signature\n" + base64.b64encode(line) + b"\ntrusted comment: " + trusted + b"\n"
                + base64.b64encode(key.sign(sig + trusted)) + b"\n")

    claims = b"timestamp:1767225600\tfile:zorv-2.0.0-linux-x86_64.tar.gz\tversion:2.0.0\tplatform:linux-x86_64"
    write("update_package", "signature", b"\x01" + signature_file(claims))
    write("update_package", "signature_other_version", b"\x01" + signature_file(claims.replace(b"2.0.0\tp", b"1.9.0\tp")))
    write("update_package", "signature_file_itself", b"\x01" + signature_file(claims, prehashed=False))
    write("update_package", "comment", b"\x04" + claims)
    write("update_package", "comment_twice", b"\x04" + claims + b"\tversion:2.0.0")
    write("update_package", "manifest", b"\x00" + b'{"version":"v2.0.0-rc.1+build","notes":"n","pub_date":"2026-12-01",'
          b'"changelog":"c","platforms":{"linux-x86_64":{"url":"https://example.com/p.tar.gz","signature":"c2ln"},'
          b'"linux-aarch64":{"url":"","signature":" "}}}')
    write("update_package", "manifest_older", b"\x00" + b'{"version":"1.4.2-alpha.10","platforms":7}')


if __name__ == "__main__":
    for tool in ("zip", "tar", "gzip"):
        if shutil.which(tool) is None:
            sys.exit(f"make_seeds: {tool} is missing")
    documents()
    zip_listings()
    packages()
    signatures()
