#!/usr/bin/env python3
"""Writes the seed corpora (fuzz/corpus/<target>/) from the protocol's worked
examples: the frames, reply payloads and tag reports that the reader and the
library exchange. Run from anywhere; the files are committed, so CI does not
need this script."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def frame(code, payload=b""):
    n = len(payload) + 8
    body = bytes([n >> 8, n & 0xFF, code]) + payload
    x = 0
    for b in body:
        x ^= b
    return b"\xA5\x5A" + body + bytes([x, 0x0D, 0x0A])


def h(text):
    return bytes.fromhex(text)


class Tail:
    """The integers a FuzzedDataProvider consumes from the end of its input:
    each value's bytes, most significant first, are taken from the back."""

    def __init__(self):
        self.consumed = []

    def value(self, v, width):
        self.consumed += [(v >> (8 * (width - 1 - i))) & 0xFF for i in range(width)]
        return self

    def bytes(self):
        return bytes(reversed(self.consumed))


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- frames of the link ------------------------------------------------------
requests = {
    "temperature-request": h("A55A0008343C0D0A"),
    "stop-inventory": h("A55A00088C840D0A"),
    "start-inventory": h("A55A000A820000880D0A"),
    "single-inventory": h("A55A000A800064EE0D0A"),
    "checksum-is-cr": h("A55A000A0600010D0D0A"),
    "set-power-30": h("A55A000E1002010BB80BB81D0D0A"),
    "set-hopping-2": h("A55A000F14020E0A3D0E1CCBF90D0A"),
    "set-ip": h("A55A000FA1010A0000051770C70D0A"),
    "set-filter": h("A55A00106E00010020001030007F0D0A"),
}
replies = {
    "temperature-reply": (0x34, h("A55A000B35010A281D0D0A")),
    "hardware-version-reply": (0x00, h("A55A000B010102030A0D0A")),
    "empty-reply": (0x34, frame(0x35)),
    "protocol-reply": (0x06, h("A55A000A0700010C0D0A")),
    "stray-a5-hides-frame": (0x34, b"\xA5" + h("A55A000B35010A281D0D0A")),
    "bad-checksum-then-good": (0x34, h("A55A000B35010A28FF0D0A") + h("A55A000B35010A281D0D0A")),
    "wrong-code-first": (0x34, h("A55A000B010102030A0D0A") + h("A55A000B35010A281D0D0A")),
    "len-7": (0x34, h("A55A0007350D0A")),
    "len-2049": (0x34, h("A55A0801350D0A")),
    "long-reply-2040": (0x84, frame(0x85, bytes([1, 0, 0x03, 0xFC]) + bytes(range(256)) * 7 + bytes(244))),
}
for name, data in requests.items():
    write("reply_scanner_fuzz", name, data)
for name, (_, data) in replies.items():
    write("reply_scanner_fuzz", name, data)
write("reply_scanner_fuzz", "all-in-a-row", b"".join(requests.values()) + b"".join(d for _, d in replies.values()))

# transaction: the stream goes in as the "head" bytes, delivered at once.
for name, (command, data) in replies.items():
    for kind in (0, 1):
        tail = (Tail().value(kind, 1).value(0, 1).value(command, 1).value(0, 2)
                .value(5, 1).value(2, 1).value(0, 1).value(0, 1).value(len(data), 2))
        write("transaction_fuzz", f"{name}-{'serial' if kind else 'tcp'}", data + tail.bytes())
# the same reply in 3-byte polls
data = replies["temperature-reply"][1]
tail = (Tail().value(0, 1).value(0, 1).value(0x34, 1).value(0, 2).value(5, 1).value(2, 1)
        .value(4, 1).value(3, 2).value(3, 2).value(3, 2).value(3, 2).value(0, 1).value(len(data), 2))
write("transaction_fuzz", "temperature-reply-split", data + tail.bytes())

# ---- continuous inventory ---------------------------------------------------
epc = h("E2000017220B0123456789AB")
epc_only = h("3000") + epc + h("FE0C01")            # L = 17, RSSI -500
epc_only_weak = h("3000") + epc + h("FF3801")       # RSSI -200: refused
with_extra = h("3000") + epc + h("0102030405060708090A0B0C") + h("FE0C01")  # L = 29
stop_reply = frame(0x8D, b"\x01")
reports = {
    "one-report": frame(0x83, epc_only),
    "three-in-one-read": frame(0x83, epc_only) + frame(0x83, with_extra) + frame(0x83, epc_only_weak),
    "empty-report-skipped": frame(0x83) + frame(0x83, epc_only),
    "bad-checksum-skipped": frame(0x83, epc_only)[:-3] + b"\x00\x0D\x0A" + frame(0x83, with_extra),
    "stop-reply": frame(0x83, epc_only) + stop_reply,
    "stop-reply-two-bytes": frame(0x8D, b"\x01\x02") + frame(0x83, epc_only),
    "other-replies-skipped": h("A55A000B35010A281D0D0A") + frame(0x83, epc_only) + h("A55A00088C840D0A"),
    "longest-report": frame(0x83, bytes([0xF8]) + bytes(243) + h("FE0C01")),  # LEN 255
}
for name, data in reports.items():
    write("inventory_stream_fuzz", name, b"\x00" + data)
# split: one step of 10 bytes, pop nothing, then the rest
data = frame(0x83, epc_only) + frame(0x83, with_extra)
write("inventory_stream_fuzz", "report-split-across-reads", b"\x01" + struct.pack(">HB", 9, 0) + data)
# byte 0 bits 4-5: writes taken (1 none, 2 the stop and start frames only); bit 6: no thread
write("inventory_stream_fuzz", "link-takes-no-writes", b"\x10" + frame(0x83, epc_only))
write("inventory_stream_fuzz", "stop-frame-not-written", b"\x20" + frame(0x83, epc_only))
write("inventory_stream_fuzz", "no-thread", b"\x40" + frame(0x83, epc_only))
write("inventory_stream_fuzz", "pop-one-per-read",
      b"\x03" + struct.pack(">HB", 24, 1) * 3 + frame(0x83, epc_only) * 3)

# ---- the ring: op codes 0 push, 1 push run, 2 pop, 3 pop run ----------------
def ring(*ops):
    out = b""
    for op in ops:
        if op[0] in (1, 3):
            out += bytes([op[0]]) + struct.pack(">H", op[1])
        elif op[0] == 0:
            out += bytes([0, op[1]])
        else:
            out += b"\x02"
    return out

write("tag_report_ring_fuzz", "push-pop", ring((0, 17), (0, 29), (2,), (2,), (2,)))
write("tag_report_ring_fuzz", "exactly-20000-lost", ring((1, 20000), (2,)))
write("tag_report_ring_fuzz", "19999-all-kept", ring((1, 19999), (3, 20000)))
write("tag_report_ring_fuzz", "host-keeps-up-across-wrap", ring(*([(1, 5000), (3, 5000)] * 5)))
write("tag_report_ring_fuzz", "two-laps-ahead", ring((1, 40001), (2,), (2,)))
write("tag_report_ring_fuzz", "wrapped-then-read", ring((1, 19000), (3, 10000), (1, 5000), (3, 20000)))

# ---- the record rewrite: byte 0 = pointer choice, then the report ------------
for name, report in {
    "epc-only": epc_only,
    "epc-only-weak-rssi": epc_only_weak,
    "with-extra": with_extra,
    "extra-looks-epc-only": h("3000") + epc + h("AA00000000") + h("FE0C01"),
    "four-bytes": h("30000000"),
    "pc-overstates-epc": h("F8000000FE0C01"),
    "longest": bytes([0xF8]) + bytes(243) + h("FE0C01"),
}.items():
    write("tag_record_fuzz", name, b"\x00" + report)
write("tag_record_fuzz", "null-length", b"\xFF" + epc_only)

# ---- settings replies: the command by request code and sub-command ----------
def settings_seed(code, sub, payload, values=(1, 30, 0, 12)):
    tail = Tail().value(code, 1).value(sub, 1).value(0, 1).value(1, 1)
    for v in values:
        tail.value(v & 0xFFFFFFFF, 4)
    tail.value(0, 1)
    return payload + tail.bytes()

for name, (code, sub, payload) in {
    "hardware-version": (0x00, 0, h("010203")),
    "software-version": (0x02, 0, h("010A0C")),
    "device-id": (0x04, 0, h("12345678")),
    "temperature": (0x34, 0, h("010A28")),
    "set-power": (0x10, 0, h("01")),
    "get-power": (0x12, 0, h("01010BB8")),
    "get-power-lenient": (0x12, 0, h("00010A28")),
    "hopping-table": (0x16, 0, h("020E0A3D0E1CCB")),
    "hopping-table-empty": (0x16, 0, h("00")),
    "gen2": (0x22, 0, h("A53C5AC3")),
    "cw-zero": (0x26, 0, h("00")),
    "rf-link": (0x54, 0, h("010703")),
    "fast-id": (0x5E, 0, h("0101")),
    "protocol-set": (0x06, 0x00, h("0001")),
    "protocol-get": (0x06, 0x01, h("0100")),
    "get-ip": (0xA1, 0x02, h("020A0000051770")),
    "work-mode": (0xA1, 0x06, h("0601")),
    "beep": (0xA1, 0x08, h("0800")),
    "io-control": (0xA1, 0x0A, h("0A0100")),
    "io-control-long": (0xA1, 0x0A, h("0A0100FF")),
    "inventory-single": (0x80, 0, epc_only),
}.items():
    write("settings_replies_fuzz", name, settings_seed(code, sub, payload))

# ---- access replies: the command by request code -----------------------------
def access_seed(code, payload, wide=6, narrow=2, filter_bits=None):
    tail = Tail().value(code, 1).value(0, 1).value(1, 1)
    if filter_bits is None:
        tail.value(1, 1)
    else:
        tail.value(0, 1).value(filter_bits, 2)
    tail.value(1, 1).value(32, 2).value(2, 1).value(0, 2).value(0, 1).value(wide, 2).value(narrow, 1).value(0, 1)
    return payload + tail.bytes()

for name, args in {
    "read-6-words": (0x84, h("01000006") + bytes(range(12)), 6, 2, 12),
    "read-empty": (0x84, h("01000000")),
    "read-fewer-words": (0x84, h("01000002") + bytes(4)),
    "read-access-error": (0x84, h("0109")),
    "write": (0x86, h("0100")),
    "lock": (0x88, h("0100")),
    "kill": (0x8A, h("0100")),
    "block-write": (0x93, h("0100"), 40),
    "block-erase": (0x95, h("0100")),
    "permalock": (0x9F, h("0100A1A2A3A4")),
    "set-qt": (0x97, h("0105")),
    "get-qt": (0x99, h("012A")),
    "read-qt": (0x9B, h("01000004") + bytes(range(8)), 6, 4),
    "write-qt": (0x9D, h("0100")),
    "deactivate": (0xB0, h("0109")),
    "gb-lock": (0x06, h("0201")),
    "gb-lock-extra-byte": (0x06, h("020100")),
}.items():
    write("access_replies_fuzz", name, access_seed(*args))

# ---- registry scripts --------------------------------------------------------
here = os.path.dirname(os.path.abspath(__file__))
for rgs in ("tag_port.rgs.in", "appid.rgs.in"):
    path = os.path.join(here, "..", "bridge", "resources", rgs)
    if os.path.exists(path):
        with open(path, "rb") as f:
            write("registrar_script_fuzz", rgs.replace(".in", ""), f.read())
write("registrar_script_fuzz", "quotes-and-percent",
      b"HKCU\n{\n NoRemove Software\n {\n  'It''s' = s '100%% %MODULE%'\n  {\n   val 'A B' = s ''\n  }\n }\n}\n")

# ---- GS1 tag data ------------------------------------------------------------
# Byte 0 even: an EPC bank follows; odd: a URI (bits 5..7 the filter of a
# pure-identity one).
for name, epc in {
    "sgtin-96": "3074257BF7194E4000001A85",
    "sgtin-96-pc-longer": "3074257BF7194E4000001A8500000000",
    "sgtin-198": "3674257BF7194E59B2C2BF100000000000000000000000000000",
    "sscc-96": "3174257BF4499602D2000000",
    "sgln-96": "3274257BF46072000000162E",
    "sgln-195": "3974257BF46072CD9615F8800000000000000000000000000000",
    "grai-96": "3374257BF40C0E400000162E",
    "grai-170": "3774257BF40C0E59B2C2BF1000000000000000000000",
    "giai-96": "3474257BF40000000000162E",
    "giai-202": "3874257BF58B266D1AC1858D2AF0000000000000000000000000",
    "gid-96": "350007AB70425D4000000586",
    "prefix-12": "302039324330860000000000",
    "not-gs1": "E2801160600002054C0A7B3E",
    "partition-7": "307C257BF7194E4000001A85",
}.items():
    write("tag_data_fuzz", "epc-" + name, b"\x00" + h(epc))
for name, uri in {
    "tag-sgtin-96": "urn:epc:tag:sgtin-96:3.0614141.812345.6789",
    "tag-sgtin-198": "urn:epc:tag:sgtin-198:3.0614141.812345.32a%2Fb",
    "id-sgtin": "urn:epc:id:sgtin:0614141.812345.6789",
    "id-sscc": "urn:epc:id:sscc:0614141.1234567890",
    "tag-sgln-195": "urn:epc:tag:sgln-195:3.0614141.12345.32a%2Fb",
    "id-grai": "urn:epc:id:grai:0614141.12345.5678",
    "id-giai": "urn:epc:id:giai:0614141.12345ABc%25%2F",
    "tag-gid-96": "urn:epc:tag:gid-96:31415.271828.1414",
    "id-sgln-12": "urn:epc:id:sgln:061414112345..0",
}.items():
    write("tag_data_fuzz", "uri-" + name, b"\x61" + uri.encode())
# ---- the gateway's read object: names and EPC from the front, numbers from the back ----
for name, (epc, extra) in {
    "plain": ("E2000017220A012345678901", ""),
    "sgtin-96": ("3074257BF7194E4000001A85", ""),
    "sgtin-198": ("3674257BF7194E4CB3186C4C600000000000000000000000", "E2801105"),
    "giai-202": ("3874257BF58B266D1AC1858D2AF0000000000000000000000000", ""),
    "gid-96": ("350007AB70425D4000000586", "00"),
    "sgtin-header-only": ("30", ""),
}.items():
    epc_bytes = h(epc)
    tail = (Tail().value(7, 8).value(1735732800123 + 5000000000000, 8).value((-480) & 0xFFFFFFFF, 4)
            .value(1, 4).value(1, 1).value(3, 4).value(0x3000, 2).value(len(epc_bytes), 8))
    write("read_object_fuzz", name, b"dock\\ door-1\\ " + epc_bytes + h(extra) + tail.bytes())
# ---- gateway commands: byte 0 picks the topic's reader (0 door-1, 1 none) ----
wide = "a" + "\u00e9" * 40
gateway_commands = {
    "info": {"id": 1, "command": "info"},
    "get-all": {"id": "g", "command": "get"},
    "set-power": {"id": 2, "command": "set", "setting": "power", "value": 27},
    "set-work-time": {"id": 3, "command": "set", "setting": "antenna_work_time", "value": {"1": 200, "07": 5}},
    "set-hopping": {"id": 4, "command": "set", "setting": "hopping", "value": [920125, 920625]},
    "read-user": {"id": 5, "command": "read", "bank": "user", "start": 0, "count": 2, "epc": "E200AB", "password": "00000000"},
    "write-user": {"id": 6, "command": "write", "bank": "user", "start": 0, "data": "CAFE0001"},
    "write-reserved-no-epc": {"id": 7, "command": "write", "bank": "reserved", "start": 2, "data": "12345678"},
    "write-reserved-any-tag": {"id": 8, "command": "write", "bank": "reserved", "start": 2, "data": "12345678", "any_tag": True},
    "write-epc-bank": {"id": 9, "command": "write", "bank": "epc", "start": 2, "data": "E200", "epc": "E2000017"},
    "lock": {"id": 10, "command": "lock", "target": "access_password", "mode": "permalock", "epc": "E200AB"},
    "lock-any-tag": {"id": 11, "command": "lock", "target": "user", "mode": "lock", "any_tag": True},
    "kill": {"id": 12, "command": "kill", "kill_password": "C0FFEE01", "epc": "E200AB"},
    "kill-both": {"id": 13, "command": "kill", "kill_password": "C0FFEE01", "epc": "E200AB", "any_tag": True},
    "inventory-stop": {"id": 14, "command": "inventory", "action": "stop"},
    "inventory-start": {"id": 15, "command": "inventory", "action": "start"},
    "wide-command": {"id": 16, "command": wide},
    "wide-setting": {"id": 17, "command": "get", "setting": wide},
    "wide-reader": {"id": 18, "command": "info", "reader": wide},
    "wide-bank": {"id": 19, "command": "read", "bank": wide, "start": 0, "count": 1},
    "wide-action": {"id": 20, "command": "inventory", "action": wide},
    "wide-hex": {"id": 21, "command": "write", "bank": "user", "start": 0, "data": wide},
    "unknown-field": {"id": 22, "command": "info", "force": True},
}
import json as _json
for name, command in gateway_commands.items():
    write("gateway_command_fuzz", name, b"\x00" + _json.dumps(command, ensure_ascii=False).encode())
write("gateway_command_fuzz", "no-reader", b"\x01" + b'{"id": 1, "reader": "door-1", "command": "info"}')
write("gateway_command_fuzz", "not-json", b"\x00" + b'{"id": 1, "command": ')
write("gateway_command_fuzz", "deep-id", b"\x00" + b'{"id": ' + b"[" * 200 + b"]" * 200 + b', "command": "info"}')
write("gateway_command_fuzz", "deep-value", b"\x00" + b'{"id": 1, "command": "set", "setting": "power", "value": ' + b"{\"a\":" * 40 + b"1" + b"}" * 40 + b"}")


# ---- the gateway's queue segments --------------------------------------------
import zlib


def queue_record(reader, last_seq, reads, topic, payload):
    body = (bytes([1, len(reader)]) + reader + struct.pack("<QIH", last_seq, reads, len(topic)) + topic +
            payload)
    return struct.pack("<II", len(body), zlib.crc32(body)) + body


def read_payload(seq):
    return b'{"gateway":"dock","reader":"door-1","seq":%d,"epc":"E2000017220A012345678901"}' % seq


topic = b"tavoro/dock/door-1/reads"
records = [queue_record(b"door-1", s, 1, topic, read_payload(s)) for s in range(1, 6)]
batch = queue_record(b"door-2", 40, 3, b"tavoro/dock/door-2/reads", b"[" + b",".join(read_payload(s) for s in (38, 39, 40)) + b"]")
whole = b"".join(records) + batch
flipped = bytearray(whole)
flipped[len(records[0]) + 30] ^= 0x20
length_flipped = bytearray(whole)
length_flipped[len(records[0]) + 1] ^= 0x01
for name, data in {
    "five-reads-and-a-batch": whole,
    "a-payload-byte-flipped": bytes(flipped),
    "a-length-byte-flipped": bytes(length_flipped),
    "torn-tail": whole[:-7],
    "garbage-between": records[0] + b"\x00garbage\xff" * 3 + records[1],
    "empty-record-body": struct.pack("<II", 0, 0),
}.items():
    write("queue_records_fuzz", name, data)

# ---- endpoint text -------------------------------------------------------------
for name, text in {
    "tcp": "192.168.1.200:6000",
    "host-name": "reader-3.dock.example:6000",
    "port-out-of-range": "10.0.0.5:70000",
    "padded-octal": "10.0.0.010:6000",
    "by-path": "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0",
    "com-port": "COM5",
    "spaces": " 127.0.0.1 :1",
    "ipv6": "[fd00::5]:6000",
    "ipv6-unbracketed": "::1:6000",
}.items():
    write("endpoint_text_fuzz", name, text.encode())

# ---- gateway HTTP: the bytes of one connection (token "fuzz-token-7f3a") -----
def http(method, path, headers=(), body=b""):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1:8080"] + list(headers)
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


token = "Authorization: Bearer fuzz-token-7f3a"
action = _json.dumps({"reader": "door-1", "command": {"id": "c1", "command": "get", "setting": "power"}}).encode()
gateway_http = {
    "page": http("GET", "/"),
    "assets": http("GET", "/console/app.js") + http("GET", "/console/style.css"),
    "facts": http("GET", "/api/console"),
    "facts-token": http("GET", "/api/console", [token]),
    "events": http("GET", "/api/console/events"),
    "command": http("POST", "/api/command", [token, "Content-Type: application/json"], action),
    "command-lower-bearer": http("POST", "/api/command", ["authorization: bearer fuzz-token-7f3a",
                                                         "Content-Type: application/json"], action),
    "command-no-token": http("POST", "/api/command", ["Content-Type: application/json"], action),
    "command-wrong-token": http("POST", "/api/command", ["Authorization: Bearer guess", "Content-Type: application/json"], action) * 7,
    "command-form": http("POST", "/api/command", [token, "Content-Type: application/x-www-form-urlencoded"], action),
    "command-other-origin": http("POST", "/api/command", [token, "Content-Type: application/json",
                                                         "Origin: http://evil.example"], action),
    "command-wide": http("POST", "/api/command", [token, "Content-Type: application/json"],
                         _json.dumps({"reader": wide, "command": {"id": 1, "command": wide}}, ensure_ascii=False).encode()),
    "command-deep": http("POST", "/api/command", [token, "Content-Type: application/json"],
                         b'{"reader": "door-1", "command": {"id": 1, "x": ' + b"[" * 300 + b"]" * 300 + b"}}"),
    "clear": http("POST", "/api/clear", [token, "Content-Type: application/json"], b'{"reader": "door-2"}'),
    "rebinding": http("GET", "/", ["Host: rebind.attacker.example"]).replace(b"Host: 127.0.0.1:8080\r\n", b""),
    "huge-length": b"POST /api/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 314572800\r\n\r\n{",
    "chunked": b"POST /api/command HTTP/1.1\r\nHost: localhost\r\n" + token.encode() +
               b"\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
               f"{len(action):x}".encode() + b"\r\n" + action + b"\r\n0\r\n\r\n",
    "throws": http("GET", "/throws"),
    "keep-alive-three": http("GET", "/api/console") * 3,
    "http10": b"GET /api/console HTTP/1.0\r\n\r\n",
    "garbage": b"\x00\xff GET / HTTP/9.9\r\n\r\n",
}
for name, data in gateway_http.items():
    write("gateway_http_fuzz", name, data)


# ---- the gateway's configuration ----------------------------------------------
# The example file and the shapes of the config tests' cases; in the target a
# path under /readable/ is a readable file and /token/... a token file.
with open(os.path.join(os.path.dirname(ROOT), "..", "gateway", "gateway.example.toml"), "rb") as f:
    write("gateway_config_fuzz", "example.toml", f.read())
GATEWAY = b'[gateway]\nid = "dock"\n'
READER = b'[[reader]]\nname = "door-1"\ntcp = "10.0.0.5:6000"\n'
gateway_config = {
    "minimal": GATEWAY + b'[queue]\ndir = "/tmp/q"\n' + READER,
    "syntax": GATEWAY + b"[mqtt\n" + READER,
    "no-gateway": READER,
    "id-with-slash": b'[gateway]\nid = "dock/1"\n' + READER,
    "mqtt-everything": GATEWAY + b'[mqtt]\nurl = "mqtts://broker.example:18883/"\nca_file = "/readable/ca.pem"\n'
                       b'cert_file = "/readable/c.pem"\nkey_file = "/readable/k.pem"\nqos = 0\nprefix = "site/a"\n'
                       b'client_id = "c"\nusername = "u"\npassword_file = "/p"\nprotocol = "3.1.1"\n'
                       b'keepalive_s = 60\nmax_inflight = 10\n' + READER,
    "mqtt-pin": GATEWAY + b'[mqtt]\nurl = "mqtts://[::1]"\npin_sha256 = "' + b":".join([b"AB"] * 32) + b'"\n' + READER,
    "mqtt-unreadable-ca": GATEWAY + b'[mqtt]\nurl = "mqtts://broker"\nca_file = "/nonexistent/ca.pem"\n' + READER,
    "url-forms": GATEWAY + b'[mqtt]\nurl = "mqtt://[fd00::1]:1884"\n[[reader]]\nname = "d"\ntcp = "[fd00::5]:6000"\n'
                 b'[[reader]]\nname = "e"\ntcp = "reader-3.dock:6000"\n[[reader]]\nname = "f"\nserial = "/dev/ttyUSB0"\n',
    "url-bad": GATEWAY + b'[mqtt]\nurl = "mqtt://[::1:1883"\n[[reader]]\nname = "d"\ntcp = "::1:6000"\n',
    "https": GATEWAY + b'[http]\nlisten = "0.0.0.0:8443"\ncert_file = "/readable/c.pem"\nkey_file = "/readable/k.pem"\n' + READER,
    "console": GATEWAY + b'[http]\nlisten = "0.0.0.0:8080"\n[console]\ntoken_file = "/token/s3cret"\nopen_view = true\n'
               b'refresh_ms = 500\nmax_streams = 4\ntags_per_reader = 100\n' + READER,
    "console-env": GATEWAY + b'[console]\ntoken_env = "TOKEN"\n' + READER,
    "console-zero": GATEWAY + b'[console]\ntoken_file = "/token/zero"\n' + READER,
    "log": GATEWAY + b'[log]\nlevel = "debug"\n' + READER,
    "defaults": GATEWAY + b'[defaults]\npower = 27\ndedup_ms = 500\nbatch_max = 10\n' + READER +
                b'hopping = [920125, 920625]\nantenna_work_time = { 1 = 200, "2" = 300 }\ninventory = false\n',
    "many-mistakes": b'[gateway]\nid = "a b"\n[mqtt]\nqos = 5\n[[reader]]\nname = "r"\ntcp = "x"\npower = -1\n',
    "same-name-twice": GATEWAY + READER + READER,
    "duplicate-key": GATEWAY + b'id = "again"\n' + READER,
    "duplicate-table": GATEWAY + b"[mqtt]\nqos = 1\n[mqtt]\nqos = 0\n" + READER,
    "non-ascii": '[gateway]\nid = "склад-ß"\n[[reader]]\nname = "ворота-1"\ntcp = "10.0.0.5:6000"\n"ключ" = 1\n'.encode(),
    "control-in-key": GATEWAY + READER + b'"a\\nb\\u0001" = 1\n',
    "deep-table": GATEWAY + READER + b"power = " + b"[" * 300 + b"]" * 300 + b"\n",
    "deep-inline": GATEWAY + READER + b"x = " + b"{a=" * 200 + b"1" + b"}" * 200 + b"\n",
    "dotted-deep": GATEWAY + b"[" + b".".join([b"t"] * 100) + b"]\n" + READER,
    "huge-array": GATEWAY + READER + b"hopping = [" + b",".join([b"920125"] * 2000) + b"]\n",
    "huge-string": GATEWAY + b'[mqtt]\nclient_id = "' + b"c" * 70000 + b'"\n' + READER,
    "reader-table": GATEWAY + b'[reader]\nname = "x"\n',
    "wrong-types": b"gateway = 1\nmqtt = []\n[[reader]]\nname = 3\ntcp = 1980-01-01\n",
}
for name, data in gateway_config.items():
    write("gateway_config_fuzz", name, data)
