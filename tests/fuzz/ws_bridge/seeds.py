#!/usr/bin/env python3
# Writes the seeds of the bridge harness (run by hand from this directory): client messages
# of vqnl packets, application writes and closes, and the transport's takes, in the step
# encoding ws_bridge.cpp describes.
import os
import struct

INIT, DATA, OPEN, ACK, CLOSE, TRANSIT = 0, 1, 2, 3, 4, 10


def le32(v):
    return struct.pack('<I', v)


def packet(t, body):
    return bytes([t]) + le32(len(body)) + body


def init(version=2, options=None):
    return packet(INIT, le32(version) + (le32(options) if options is not None else b''))


def chan(t, app, conn, payload=b''):
    return packet(t, le32(app) + le32(conn) + payload)


def transit(tid, inner):
    return packet(TRANSIT, le32(tid) + inner)


def msg(b):
    """One client message (several steps when longer than a length byte allows)."""
    out = b''
    while len(b) > 255:
        out += bytes([0, 255]) + b[:255]
        b = b[255:]
    return out + bytes([0, len(b)]) + b


def rest(b):
    return bytes([1]) + b


PASS = bytes([2])


def app_write(index, b):
    return bytes([3 | index << 3, len(b)]) + b


def app_close(index):
    return bytes([4 | index << 3])


def take(messages=0, batch=False):
    return bytes([5 | (messages << 1 | int(batch)) << 3])


def seed(flags, fail, steps):
    return bytes([flags, fail]) + steps


seeds = {
    # Opens, data both ways, the application closes, the client closes another.
    'open-data-close': seed(0x06, 0,
        msg(init()) + take() + msg(chan(OPEN, 1, 7) + chan(OPEN, 2, 8)) + take() +
        msg(chan(DATA, 1, 7, b'hello')) + PASS + app_write(0, b'world') + PASS + take() +
        app_close(0) + PASS + take() + msg(chan(CLOSE, 2, 8)) + PASS + take()),
    # Refused OPEN, OPEN twice, DATA and CLOSE for absent channels, packets before INIT.
    'refusals': seed(0x02, 0,
        msg(chan(OPEN, 1, 1)) + msg(init(3)) + msg(chan(OPEN, 1, 1)) + msg(init()) +
        msg(chan(OPEN, 0, 1) + chan(OPEN, 1, 1) + chan(OPEN, 1, 1)) +
        msg(chan(DATA, 9, 9, b'x') + chan(CLOSE, 9, 9) + chan(ACK, 1, 1, le32(0))) + take()),
    # Packets cut across messages; a packet too short for its type fails the bridge.
    'split': seed(0x02, 0,
        msg(init()[:3]) + msg(init()[3:] ) + take() +
        msg(chan(OPEN, 1, 2)[:6]) + msg(chan(OPEN, 1, 2)[6:] + chan(DATA, 1, 2, b'abc')[:9]) +
        msg(chan(DATA, 1, 2, b'abc')[9:]) + PASS + take() + msg(packet(OPEN, le32(1)))),
    # TRANSIT accepted after INIT with the option, inner packets cut across TRANSITs.
    'transit': seed(0x08, 0,
        msg(init(2, 1)) + take() +
        msg(transit(5, chan(OPEN, 3, 1)[:4])) +
        msg(transit(5, chan(OPEN, 3, 1)[4:] + chan(DATA, 3, 1, b'in transit'))) +
        msg(transit(6, transit(7, b''))) + PASS + app_write(0, b'back') + PASS + take(1, True) +
        msg(transit(5, chan(CLOSE, 3, 1))) + take()),
    # TRANSIT refused without the option; an INIT inside a TRANSIT resets.
    'transit-init': seed(0x08, 0,
        msg(init()) + msg(transit(1, chan(OPEN, 3, 1))) + msg(init(2, 0xffffffff)) +
        msg(chan(OPEN, 3, 2)) + msg(transit(2, init(2) + chan(OPEN, 3, 3))) + take()),
    # A long application write taken as several messages, zero8 framing, then a new INIT
    # after part of it went out.
    'long-output': seed(0x82, 0,
        msg(init()) + msg(chan(OPEN, 1, 1)) + app_write(0, bytes(range(200)) * 1) +
        app_write(0, b'z' * 255) * 8 + PASS + PASS + take(1) + msg(init()) + take()),
    # The options exchange for 4001 answered at once, then relayed.
    'options': seed(0x40, 0,
        msg(init()) + msg(chan(OPEN, 4001, 1)) + PASS +
        app_write(0, le32(0) + b'VQPLUGIN_v1'.ljust(36, b'\0')) + PASS +
        app_write(0, le32(0xffff0000) + le32(0) + b'after') + PASS + PASS + take() +
        app_close(0) + PASS + PASS + take()),
    # The options exchange refused, and a plain reconnect.
    'options-refused': seed(0x40, 0,
        msg(init()) + msg(chan(OPEN, 4001, 1)) + PASS +
        app_write(0, le32(1) + b'x' * 36) + PASS + app_write(1, b'plain') + PASS + take()),
    # Allocation failures along a session.
    'alloc-3': seed(0x02, 3,
        msg(init()) + msg(chan(OPEN, 1, 1) + chan(DATA, 1, 1, b'a')) + PASS +
        app_write(0, b'b') + PASS + take()),
    'alloc-7': seed(0x0a, 7,
        msg(init(2, 1) + b'') + msg(transit(1, chan(OPEN, 3, 1))) + PASS +
        app_write(0, b'b') + PASS + take()),
    # A header announcing 4 GiB, the rest of the input as one message.
    'huge-length': seed(0x02, 0, msg(init()) + rest(bytes([DATA]) + b'\xff\xff\xff\xff' + b'x' * 40)),
}

os.makedirs('seeds', exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join('seeds', name), 'wb') as f:
        f.write(data)
