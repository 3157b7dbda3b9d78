#!/usr/bin/env python3
"""Writes the seeds of pcoip_client and pcoip_server (run by hand from this directory).

An input is 7 bytes of setup (allocation to fail, submission to fail, bytes per receive,
the applications of ids % 4 = 0..3: kind in the low 3 bits, bytes sent in the high 5), then
the channel's bytes. Kinds: 0 nowhere, 1 silent, 2 path only, 3 sends and stops sending, 4 denied,
5 no thread, 6 gone, 7 silent."""
import os
import struct

def setup(apps=(1, 1, 1, 1), alloc_fail=0, submit_fail=0, chunk=0):
    return bytes([alloc_fail, submit_fail, chunk, *apps])

def pkt(kind, body):
    return struct.pack('<BI', kind, len(body)) + body

def init(version=2, options=None):
    body = struct.pack('<I', version) + (b'' if options is None else struct.pack('<I', options))
    return pkt(0, body)

def data(app, conn, payload):
    return pkt(1, struct.pack('<II', app, conn) + payload)

def open_(app, conn):
    return pkt(2, struct.pack('<II', app, conn))

def ack(app, conn, status):
    return pkt(3, struct.pack('<III', app, conn, status))

def close(app, conn):
    return pkt(4, struct.pack('<II', app, conn))

def transit(conn, inner):
    return pkt(10, struct.pack('<I', conn) + inner)

def sends(n):
    return 3 | (n << 3)

client = {
    'init': setup() + init(2, 1) + init(2) + init(3) + pkt(0, b'\x02\x00'),
    'open-data-close': setup() + init(2) + open_(7, 1) + data(7, 1, b'hello') + open_(7, 1) +
                       close(7, 1) + data(7, 1, b'late'),
    'app-sends-and-closes': setup(apps=(1, 1, 1, sends(5))) + open_(7, 1) + data(7, 1, b'hi') +
                            open_(7, 2),
    'apps-of-every-kind': setup(apps=(0, 4, 5, 2)) + open_(4, 1) + open_(5, 1) + open_(6, 1) +
                          open_(7, 1) + data(7, 1, b'x') + open_(9, 1) + close(6, 1),
    'app-gone': setup(apps=(6, 1, 1, 1)) + open_(8, 3) + data(8, 3, b'into the void') + close(8, 3),
    'transit': setup() + init(2, 1) +
               transit(1, open_(7, 1)[:6]) + data(7, 1, b'dropped: transit unfinished') +
               transit(1, open_(7, 1)[6:] + data(7, 1, b'inner')[:9]) +
               transit(1, data(7, 1, b'inner')[9:] + close(7, 1)) +
               transit(2, transit(2, open_(5, 2))) + transit(3, b''),
    'one-byte-receives': setup(chunk=1) + open_(7, 1) + data(7, 1, b'0123456789') + close(7, 1),
    'allocation-fails': setup(alloc_fail=2) + open_(7, 1) + data(7, 1, b'abc') +
                        transit(4, open_(6, 4)) + close(7, 1),
    'submission-fails': setup(submit_fail=1) + open_(7, 1) + open_(6, 1) + close(7, 1),
    'endless-length': setup() + pkt(1, b'')[:1] + b'\xff\xff\xff\xff' + init(2),
    'unknown-and-misplaced': setup() + pkt(9, b'zz') + ack(7, 1, 0) + pkt(2, b'\x07\x00\x00\x00') +
                             pkt(4, b'') + pkt(1, b'\x07'),
}

server = {
    'init-answer': setup() + init(2) + init(2, 1) + init(7),
    'ack-data-close': setup(apps=(1, 1, 1, 1)) + ack(7, 1, 0) + data(7, 1, b'hello') +
                      ack(7, 1, 0) + close(7, 1) + close(7, 1),
    'app-sends-and-closes': setup(apps=(0, 0, 0, sends(4)), chunk=17) + ack(7, 1, 0) +
                            b'\x00' * 153 + ack(7, 2, 0) + data(7, 2, b'ok'),
    'refusals': setup(apps=(1, 4, 5, 6)) + ack(4, 1, 1) + ack(4, 1, 2) + ack(5, 1, 0) +
                ack(6, 1, 0) + ack(7, 1, 0) + data(7, 1, b'to a closed app') + ack(9, 1, 0),
    'misplaced': setup() + open_(7, 1) + transit(1, data(4, 1, b'x')) + ack(4, 1, 0)[:-1] +
                 pkt(3, struct.pack('<IIII', 4, 1, 0, 0)),
    'data-before-ack': setup(apps=(0, 0, 0, sends(3))) + data(7, 1, b'early') + ack(7, 1, 0),
    'one-byte-receives': setup(chunk=1) + ack(4, 1, 0) + data(4, 1, b'abc') + close(4, 1),
    'allocation-fails': setup(alloc_fail=1, apps=(1, 1, 1, 1)) + ack(4, 1, 0) + ack(5, 1, 0),
    'submission-fails': setup(submit_fail=3) + ack(4, 1, 0) + ack(9, 9, 0),
}

here = os.path.dirname(os.path.abspath(__file__))
for name, seeds in (('pcoip_client', client), ('pcoip_server', server)):
    out = os.path.join(here, '..', name, 'seeds')
    os.makedirs(out, exist_ok=True)
    for seed, content in seeds.items():
        with open(os.path.join(out, seed), 'wb') as f:
            f.write(content)
