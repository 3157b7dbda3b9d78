#!/usr/bin/env python3
"""Writes the seeds of the rdp_handshake harness (run by hand from this directory).
An input is four set-up bytes (flags, the failure to inject, the plug-in options, the piece
size) and what the application sends: its answer to the hello, its option record, data."""
import os
import struct

END, DEVICE, STRINGS = 0xFFFF0000, 0xFFFF0001, 0xFFFF0002
ENV = 1                                   # flags: application 4001
RECONNECT_NOW, RECONNECT_PARKED, RECONNECT_FAILS = 1 << 2, 2 << 2, 3 << 2
FIRST_PARKED = 0x10
SHUTS, CLOSES, AGENT_CLOSES = 1 << 5, 2 << 5, 3 << 5

def answer(status, version=b'VQAPP_v1'):
    return (struct.pack('<I', status) + version).ljust(40, b'\0')
def record(type_, length, body=b''): return struct.pack('<II', type_, length) + body

def seed(name, app_bytes, flags=0, fail=0, options=0x0F, cuts=0):
    with open(os.path.join('seeds', name), 'wb') as f:
        f.write(bytes([flags, fail, options, cuts]) + app_bytes)

usb = answer(0) + record(END, 12, struct.pack('<I', 3)) + b'device data'
env = answer(0) + record(END, 0) + b'environment data'
seed('usb', usb)
seed('usb-pieces', usb, cuts=5)
seed('usb-no-options', usb, options=0x80)
seed('usb-long-option', usb, options=0x7F, cuts=40)
seed('usb-zero-length', answer(0) + record(END, 0) + b'never')
seed('usb-short-record', answer(0) + record(END, 3) + b'data', cuts=2)
seed('usb-huge-record', answer(0) + record(DEVICE, 0xFFFFFFF0) + b'data')
seed('env', env, flags=ENV)
seed('env-pieces', env, flags=ENV, cuts=3)
seed('env-record-body', answer(0) + record(STRINGS, 5, b'a=b\0\0') + b'data', flags=ENV)
seed('env-huge-record', answer(0) + record(STRINGS, 0xFFFFFFFF) + b'data', flags=ENV, cuts=9)
seed('refused-plain', answer(1) + b'plain data', flags=RECONNECT_NOW, cuts=11)
seed('refused-env-plain', answer(2) + b'plain data', flags=ENV | RECONNECT_NOW)
seed('refused-no-app', answer(1), flags=0)
seed('refused-parked', answer(1) + b'later', flags=RECONNECT_PARKED, cuts=6)
seed('refused-fails', answer(1), flags=RECONNECT_FAILS)
seed('first-parked', usb, flags=FIRST_PARKED, cuts=8)
seed('closes-mid-hello', answer(0)[:20], flags=CLOSES | RECONNECT_NOW)
seed('closes-mid-record', answer(0) + record(END, 12)[:6], flags=ENV | CLOSES | RECONNECT_NOW)
seed('shuts-after-data', usb, flags=SHUTS, cuts=7)
seed('shuts-mid-hello', answer(0)[:30], flags=SHUTS | RECONNECT_PARKED)
seed('agent-closes', env, flags=ENV | AGENT_CLOSES, cuts=4)
seed('closes-after-data', usb, flags=CLOSES, cuts=13)
seed('alloc-fail-3', usb, fail=3)
seed('alloc-fail-9', env, flags=ENV, fail=9, cuts=5)
seed('alloc-fail-14', answer(1) + b'plain', flags=RECONNECT_NOW, fail=14)
seed('writer-refuses-init', usb, flags=2, fail=1)
seed('writer-refuses-ack', usb, flags=2, fail=2)
seed('writer-refuses-data', usb, flags=2, fail=3, cuts=3)
