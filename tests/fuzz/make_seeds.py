#!/usr/bin/env python3
"""Writes the seeds of the block map's, the zip directory's and the children's
one-frame answers' fuzz targets into corpus/block_map, corpus/zip_directory
and corpus/answers beside this file (the block
map's corpus keeps bmaptool's map of an ext4 image as well, which is not
made here). Each seed gets its target past the outer checks to the ones
behind them; block_map_test and zip_directory_test hold them to that.

Run it again after changing what the targets read, and commit what it
writes: the zip tool's archives carry the time they were made."""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(data)


# ---- Block maps ----

def bmap(version, size, block, ranges, attribute, checksum_type=None, own=None, comment=True, tight=False):
    """A map as bmaptool lays it out, `own` the field of its own checksum
    (sealed with the first place it stands zeroed), `tight` without spaces."""
    count = (size + block - 1) // block
    mapped = sum(last - first + 1 for first, last, _ in ranges)
    x = '<?xml version="1.0" ?>\n'
    if comment:
        x += '<!-- A block map of a small image, for the fuzzer to start from. -->\n'
    x += '<bmap version="%s">\n' % version
    x += '    <ImageSize> %d </ImageSize>\n    <BlockSize> %d </BlockSize>\n' % (size, block)
    x += '    <BlocksCount> %d </BlocksCount>\n    <MappedBlocksCount> %d </MappedBlocksCount>\n' % (count, mapped)
    if checksum_type:
        x += '    <ChecksumType> %s </ChecksumType>\n' % checksum_type
    if own:
        x += '    <%s> @OWN@ </%s>\n' % (own, own)
    x += '    <BlockMap>\n'
    for first, last, checksum in ranges:
        blocks = str(first) if first == last else '%d-%d' % (first, last)
        x += '        <Range %s="%s"> %s </Range>\n' % (attribute, checksum, blocks)
    x += '    </BlockMap>\n</bmap>\n'
    if tight:
        x = re.sub(r'>\s+', '>', re.sub(r'\s+<', '<', x)).replace('<?xml version="1.0" ?>', '')
    if own:
        digest = hashlib.sha1 if own == 'BmapFileSHA1' else hashlib.sha256
        zeros = '0' * digest().digest_size * 2
        x = x.replace('@OWN@', zeros)
        x = x.replace(zeros, digest(x.encode()).hexdigest(), 1)
    return x.encode()


def checksums(ranges, size):
    kind = 'sha1' if size == 20 else 'sha256'
    return [(first, last, hashlib.new(kind, b'%d-%d' % (first, last)).hexdigest()) for first, last in ranges]


def record(tag, a=0, b=0, c=0, payload=b''):
    """One record as the parsing child sends it, a frame in this machine's byte order."""
    return struct.pack('=IIqqq', tag, len(payload), a, b, c) + payload


def records(version, size, block, ranges, kind, extra=b''):
    count = (size + block - 1) // block
    mapped = sum(last - first + 1 for first, last, _ in ranges)
    out = record(1, *version) + record(2, size) + record(3, block) + record(4, count) + record(5, mapped) + extra
    for first, last, checksum in ranges:
        out += record(9, first, last, kind, bytes.fromhex(checksum))
    return out + record(11)


def block_maps(out):
    # Version 1.2 has no checksum of its own for a mutation to break. Ten
    # blocks, the last one short: ranges side by side, alone, at the end.
    v12 = checksums([(0, 1), (2, 3), (5, 5), (9, 9)], 20)
    write(out, 'v1.2.bmap', bmap('1.2', 9 * 4096 + 100, 4096, v12, 'sha1'))
    write(out, 'v1.2-records', records((1, 2), 9 * 4096 + 100, 4096, v12, 1))
    # Blocks of 512 bytes, a long range, a ChecksumType that 1.2 does not go by.
    small = checksums([(1, 200), (201, 201), (1000, 1023)], 20)
    write(out, 'v1.2-512.bmap', bmap('1.2', 1024 * 512, 512, small, 'sha1', checksum_type='sha256', comment=False))
    write(out, 'v1.2-512-records', records((1, 2), 1024 * 512, 512, small, 1, extra=record(6, 2)))
    # As small as a map can be written: every byte a mutation hits counts.
    tight = checksums([(0, 1), (2, 3), (6, 6)], 20)
    write(out, 'v1.2-tight.bmap', bmap('1.2', 6 * 4096 + 1, 4096, tight, 'sha1', comment=False, tight=True))
    write(out, 'v1.2-tight-records', records((1, 2), 6 * 4096 + 1, 4096, tight, 1))
    # Sealed with their own checksums: 1.3 (SHA-1 throughout) and 2.0.
    write(out, 'v1.3.bmap', bmap('1.3', 9 * 4096 + 100, 4096, v12, 'sha1', own='BmapFileSHA1'))
    v20 = checksums([(0, 1), (2, 3), (5, 5), (9, 9)], 32)
    write(out, 'v2.0.bmap', bmap('2.0', 9 * 4096 + 100, 4096, v20, 'chksum', checksum_type='sha256',
                                 own='BmapFileChecksum'))
    # Numbers the target writes a sealed map from (mapFromNumbers): the
    # version, the block size, the blocks after the last range, the last
    # block's shortfall, the counts' offsets, then each range's gap, length
    # and checksum offset. Any text reads as such a map too.
    write(out, 'numbers-v2.0', bytes([2, 9, 1, 100, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 2, 3, 0]))
    write(out, 'numbers-v1.3', bytes([1, 12, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0]))


# ---- Zip archives ----

IMAGE = b'an image, small enough to read at a glance\n'


def archive(entries, prefix=b'', zip64=False, comment=b'', counted_from_prefix=True):
    """Entries: dicts of name, data, mode, system, dos (attributes), method,
    descriptor (None, 'sig', 'nosig', 'wide', 'widenosig') and wide (which of
    'u'ncompressed, 'c'ompressed, 'o'ffset the ZIP64 field holds)."""
    import zlib
    body, directory = b'', b''
    base = len(prefix) if counted_from_prefix else 0
    for e in entries:
        name, data = e['name'].encode(), e.get('data', b'')
        method = e.get('method', 0)
        packed = data if method == 0 else zlib.compress(data, 9)[2:-4]
        crc, sizes = zlib.crc32(data), (len(packed), len(data))
        form = e.get('descriptor')
        flags = 8 if form else 0
        offset = len(body) + base
        body += struct.pack('<IHHHHHIIIHH', 0x04034B50, 20, flags, method, 0, 0, 0 if form else crc,
                            *((0, 0) if form else sizes), len(name), 0) + name + packed
        if form:
            signature = b'' if 'nosig' in form else struct.pack('<I', 0x08074B50)
            body += signature + struct.pack('<IQQ' if 'wide' in form else '<III', crc, *sizes)
        wide = e.get('wide', '')
        values = {'u': sizes[1], 'c': sizes[0], 'o': offset}
        field = b''.join(struct.pack('<Q', values[k]) for k in 'uco' if k in wide)
        extra = struct.pack('<HH', 1, len(field)) + field if wide else b''
        value = lambda k: 0xFFFFFFFF if k in wide else values[k]
        directory += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, e.get('system', 3) << 8 | 30, 20, flags,
                                 method, 0, 0, crc, value('c'), value('u'), len(name), len(extra), 0, 0, 0,
                                 e.get('mode', 0o100644) << 16 | e.get('dos', 0), value('o')) + name + extra
    start = len(body) + base
    n = len(entries)
    if zip64:
        at = len(prefix) + len(body) + len(directory)
        tail = struct.pack('<IQHHIIQQQQ', 0x06064B50, 44, 45, 45, 0, 0, n, n, len(directory), start)
        tail += struct.pack('<IIQI', 0x07064B50, 0, at, 1)
        tail += struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, len(comment))
    else:
        tail = struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, n, n, len(directory), start, len(comment))
    return prefix + body + directory + tail + comment


def zip_directories(out):
    f = {'name': 'disk.img', 'data': IMAGE}
    seeds = {
        'stored.zip': archive([f]),
        'deflated.zip': archive([dict(f, method=8)]),
        # The data descriptor in each of its forms.
        'descriptor.zip': archive([dict(f, descriptor='sig')]),
        'descriptor-nosig.zip': archive([dict(f, descriptor='nosig', method=8)]),
        'descriptor-wide.zip': archive([dict(f, descriptor='wide')]),
        'descriptor-wide-nosig.zip': archive([dict(f, descriptor='widenosig')]),
        # Every value in the ZIP64 field, or the offset alone; the ZIP64 end
        # record and its locator.
        'zip64-all-wide.zip': archive([dict(f, wide='uco', descriptor='wide')], zip64=True),
        'zip64-offset-wide.zip': archive([dict(f, wide='o')], zip64=True),
        # Directories before the file: by name, by DOS attribute, by mode.
        'directories-first.zip': archive([{'name': 'd/', 'mode': 0o40755},
                                          {'name': 'dos', 'system': 0, 'mode': 0, 'dos': 0x10},
                                          {'name': 'e', 'mode': 0o40755}, dict(f, descriptor='sig')]),
        'link.zip': archive([{'name': 'link.img', 'data': b'disk.img', 'mode': 0o120777}]),
        # Data before the archive, which its offsets do not count; a comment after it.
        'prefixed.zip': archive([dict(f, descriptor='sig')], prefix=b'#!/bin/sh\nexit 0\n',
                                counted_from_prefix=False),
        'comment.zip': archive([f], comment=b'made for the fuzzer to start from'),
    }
    for name, data in seeds.items():
        write(out, name, data)
    # A directory alone, counted from 0: its first record is the input's start.
    whole = archive([dict(f, wide='uco')])
    at = whole.index(b'PK\x01\x02')
    write(out, 'directory-only',
          whole[at:-22] + struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 1, 1, len(whole) - 22 - at, 0, 0))
    # As the zip tool writes them.
    with tempfile.TemporaryDirectory() as d:
        write(d, 'disk.img', IMAGE)
        os.mkdir(os.path.join(d, 'sub'))
        for name, command in {'zip-stored.zip': 'zip -q -0 "$OUT" disk.img',
                              'zip-zip64.zip': 'zip -q -fz "$OUT" disk.img',
                              'zip-streamed.zip': 'cat disk.img | zip -q - - > "$OUT"',
                              'zip-directory.zip': 'zip -q -r "$OUT" sub disk.img'}.items():
            subprocess.run(command, shell=True, cwd=d, check=True,
                           env=dict(os.environ, OUT=os.path.join(os.path.abspath(out), name)))
    # Numbers the target writes an archive from (archiveFromNumbers): its
    # form, how far its end record and locator are off, then four bytes an
    # entry: its kind and ZIP64 values, its descriptor, how far its ZIP64
    # field's size and its comment length are off. Any bytes read as such
    # an archive too; these reach each form on purpose.
    numbers = {
        'numbers-zip64': [0x01, 0, 0, 0, 0x70, 3, 0, 0],
        'numbers-all-wide': [0x01, 0, 0, 0, 0x74, 0, 0, 0, 0x75, 0, 0, 0, 0x76, 0, 0, 0, 0x70, 3, 0, 0],
        'numbers-directories': [0x06, 0, 0, 0, 0x04, 0, 0, 0, 0x15, 0, 0, 0, 0x06, 0, 0, 0, 0x00, 1, 0, 0],
        'numbers-descriptors': [0x0B, 0, 0, 0, 0x30, 2, 0, 0, 0x40, 4, 0, 0],
        'numbers-link': [0x00, 0, 0, 0, 0x07, 0, 0, 0],
    }
    for name, values in numbers.items():
        write(out, name, bytes(values))


# ---- The one-frame answers of the partition table reader and the compressor ----

def answers(out):
    # Each answer the partition table reader sends: an end, and the three refusals.
    write(out, 'found', record(1, 0, 9437696))
    for code, name in ((1, 'no-table'), (2, 'no-partitions'), (3, 'cannot-probe')):
        write(out, name, record(1, code))
    # The compressor's end, a failed write (ENOSPC) and the encoder's failure.
    write(out, 'encoded', record(1, 4096, 512))
    write(out, 'encode-failed', record(2, 2, 28))
    write(out, 'encoder-failed', record(2, 3))


if __name__ == '__main__':
    if len(sys.argv) != 1:
        sys.exit('usage: make_seeds.py')
    block_maps(os.path.join(HERE, 'corpus', 'block_map'))
    zip_directories(os.path.join(HERE, 'corpus', 'zip_directory'))
    answers(os.path.join(HERE, 'corpus', 'answers'))
