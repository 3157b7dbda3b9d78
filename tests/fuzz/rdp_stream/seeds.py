#!/usr/bin/env python3
"""Writes the seeds of the rdp_stream harness (run by hand from this directory).
An input is four set-up bytes (flags, the failure to inject, the connect behaviour per
application id % 4, the piece size) and the agent's stream."""
import os
import struct

def pkt(t, body): return bytes([t]) + struct.pack('<I', len(body)) + body
def init(version=2, options=None):
    return pkt(0, struct.pack('<I', version) + (b'' if options is None else struct.pack('<I', options)))
def data(app, conn, payload): return pkt(1, struct.pack('<II', app, conn) + payload)
def open_(app, conn): return pkt(2, struct.pack('<II', app, conn))
def ack(app, conn, status): return pkt(3, struct.pack('<III', app, conn, status))
def close(app, conn): return pkt(4, struct.pack('<II', app, conn))
def transit(conn, inner): return pkt(10, struct.pack('<I', conn) + inner)

NOW, PARKED, FAILS = 0x55, 0xAA, 0xFF   # every application id alike
USB, ENV = 33000, 4001

def seed(name, stream, flags=0, fail=0, apps=NOW, cuts=0):
    with open(os.path.join('seeds', name), 'wb') as f:
        f.write(bytes([flags, fail, apps, cuts]) + stream)

echo = init() + open_(7, 1) + data(7, 1, b'hello') + data(7, 1, b'world') + close(7, 1)
seed('init', init())
seed('init-old-version', init(1) + open_(7, 1))
seed('echo', echo)
seed('echo-pieces', echo, cuts=3)
seed('echo-rdp-data', echo, flags=1, cuts=7)
seed('refused', init() + open_(7, 1) + data(7, 1, b'x'), apps=0)
seed('parked', init() + open_(7, 1) + data(7, 1, b'early') + open_(6, 1) + close(6, 1) +
     data(7, 1, b'late'), apps=PARKED, cuts=13)
seed('connect-fails', init() + open_(7, 1) + open_(7, 1), apps=FAILS)
seed('already-open', init() + open_(7, 1) + open_(7, 1) + open_(8, 1) + close(7, 1) + close(8, 1))
seed('app-shuts', init() + open_(7, 1) + data(7, 1, b'last words \xfe'), cuts=5)
seed('app-closes', init() + open_(7, 1) + data(7, 1, b'gone \xfd') + data(7, 1, b'after'))
seed('reinit', init() + open_(7, 1) + open_(8, 2) + init() + open_(7, 1) + data(7, 1, b'again'))
seed('bad-packets', init() + pkt(3, b'') + pkt(9, b'xyz') + open_(7, 1) + pkt(1, b'\x07\x00'))
seed('before-init', open_(7, 1) + data(7, 1, b'x') + init() + open_(7, 1))
seed('short-init', pkt(0, b'\x02\x00'))
seed('huge-length', init() + bytes([1]) + b'\xff\xff\xff\xff' + b'abc')
# The echoing application finishes the handshake over several rounds; ACKs (which the
# engine skips) keep the agent's DATA until it is over.
wait = ack(0, 0, 0) * 4
seed('usb-handshake', init() + open_(USB, 1) + wait + data(USB, 1, b'to the device'), cuts=9)
seed('env-handshake', init() + open_(ENV, 1) + wait + data(ENV, 1, b'env'), cuts=9)
seed('handshake-refused-reconnect', init() + open_(USB, 1), apps=0x01 | 0x00)
tr = init(2, 1) + open_(7, 1) + transit(1, data(7, 1, b'inner') + close(7, 1))
seed('transit', tr, cuts=5)
seed('transit-pieces', tr, cuts=4)
split = data(7, 1, b'split across') + open_(8, 1)
seed('transit-split', init(2, 1) + open_(7, 1) + transit(1, split[:9]) + transit(1, split[9:]) +
     data(8, 1, b'direct'), cuts=6)
seed('transit-pending', init(2, 1) + open_(7, 1) + transit(1, split[:9]) + data(7, 1, b'early'), cuts=7)
seed('transit-not-allowed', init() + open_(7, 1) + transit(1, data(7, 1, b'x')))
seed('transit-absent', init(2, 1) + transit(9, open_(7, 9)) + transit(1, init()), cuts=3)
seed('transit-nested', init(2, 1) + open_(7, 1) + transit(1, transit(1, close(7, 1))), cuts=4)
seed('transit-reinit', init(2, 1) + open_(7, 1) + transit(1, init(2, 1) + open_(7, 1)), cuts=5)
seed('alloc-fail', echo, fail=3)
seed('alloc-fail-late', echo, fail=12, cuts=5)
seed('writer-refuses', echo, flags=2, fail=2)
seed('session-ends', echo + init() + open_(7, 1) + data(7, 1, b'second'), flags=0x20, cuts=20)
seed('write-completes', echo, flags=4, cuts=6)
seed('ack-from-agent', init() + ack(7, 1, 0) + open_(7, 1))
