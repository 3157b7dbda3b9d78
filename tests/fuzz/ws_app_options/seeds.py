#!/usr/bin/env python3
# Writes the seeds of the options-exchange harness (run by hand from this directory): the
# application's side of the exchange in pieces, in the encoding ws_app_options.cpp describes.
# Flags 0x08 (log lines rendered) on some: the version text of the reply reaches them.
import os
import struct


def le32(v):
    return struct.pack('<I', v)


def reply(status, version=b'VQAPP_v1'):
    return le32(status) + version.ljust(36, b'\0')[:36]


def record(t, body):
    return le32(t) + le32(len(body)) + body


END, STRING_LIST = 0xFFFF0000, 0xFFFF0002


def pieces(b, size=127, passes=True):
    out = b''
    if not passes:
        size = min(size, 126)  # 0xff is the client's CLOSE
    while b:
        n = min(size, len(b))
        out += bytes([n | (0 if passes else 0x80)]) + b[:n]
        b = b[n:]
    return out


CLOSE = b'\0'
PASS = b'\x80'
CLIENT_CLOSE = b'\xff'


def seed(flags, fail, steps):
    return bytes([flags, fail]) + steps


seeds = {
    # Accepted: reply, answer record, then data; each its own piece.
    'accepted': seed(0x0c, 0, pieces(reply(0)) + pieces(record(END, b'')) + pieces(b'data after')),
    # Everything in one read: reply, record with a body, data.
    'one-read': seed(0x04, 0, pieces(reply(0) + record(7, b'okay') + b'tail', passes=False) + PASS),
    # Byte by byte.
    'bytewise': seed(0x02, 0, pieces(reply(0) + record(END, b'') + b'xy', size=1)),
    # Refused, reconnect found; refused, reconnect refused.
    'refused': seed(0x0d, 0, pieces(reply(1)) + PASS + pieces(b'plain data')),
    'refused-no-app': seed(0x04, 0, pieces(reply(2))),
    # The application closes before its reply, after it, inside the record.
    'close-early': seed(0x07, 0, pieces(reply(0)[:10]) + CLOSE + PASS + pieces(b'plain')),
    'close-in-record': seed(0x0d, 0, pieces(reply(0)) + pieces(record(END, b'abc')[:9]) + CLOSE),
    # A record whose length never arrives in full; a version text without a terminator.
    'huge-record': seed(0x0e, 0, pieces(reply(0) + le32(END) + b'\xff\xff\xff\xff' + b'z' * 20)),
    'version-36': seed(0x0c, 0, pieces(le32(0) + b'V' * 36) + pieces(record(END, b''))),
    # The client closes the channel during the hello, during the options, after the ACK.
    'client-close-hello': seed(0x04, 0, PASS + CLIENT_CLOSE + pieces(reply(0))),
    'client-close-options': seed(0x04, 0, pieces(reply(0)) + CLIENT_CLOSE + pieces(record(END, b''))),
    'client-close-relay': seed(0x04, 0, pieces(reply(0) + record(END, b'') + b'x') + CLIENT_CLOSE +
                               pieces(b'more')),
    # Allocation failures during the exchange.
    'alloc-2': seed(0x05, 2, pieces(reply(0)) + pieces(record(END, b'')) + pieces(b'd')),
    'alloc-6': seed(0x0d, 6, pieces(reply(0)) + pieces(record(END, b'')) + pieces(b'd')),
}

os.makedirs('seeds', exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join('seeds', name), 'wb') as f:
        f.write(data)
