"""Hand-built STUN and TURN requests over UDP, to check the development relay from outside.

  stun_probe.py binding HOST PORT
      a Binding request; prints the mapped address the answer names ("ip:port")
  stun_probe.py allocate HOST PORT [USERNAME PASSWORD [PEER-IP...]]
      an Allocate request: without credentials it must be refused with 401, a REALM and a
      NONCE (prints "401 realm=<realm>"); with them it is sent again with the realm and nonce
      of that refusal and MESSAGE-INTEGRITY, and prints the relayed address on success, or
      "error <code>" with status 3. Each PEER-IP then gets a CreatePermission on the new
      allocation, and a line "<ip> ok" or "<ip> error <code>".

Exits 1 with a line on standard error when an answer is missing or not what STUN says.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

COOKIE = 0x2112A442
BINDING, BINDING_OK = 0x0001, 0x0101
ALLOCATE, ALLOCATE_OK, ALLOCATE_ERROR = 0x0003, 0x0103, 0x0113
PERMISSION, PERMISSION_OK = 0x0008, 0x0108
XOR_PEER = 0x0012
USERNAME, MESSAGE_INTEGRITY, ERROR_CODE = 0x0006, 0x0008, 0x0009
REALM, NONCE, XOR_RELAYED, REQUESTED_TRANSPORT, XOR_MAPPED = 0x0014, 0x0015, 0x0016, 0x0019, 0x0020


def fail(text):
    print("stun_probe: " + text, file=sys.stderr)
    sys.exit(1)


def attribute(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def message(kind, txid, attrs=b""):
    return struct.pack("!HHI", kind, len(attrs), COOKIE) + txid + attrs


def with_integrity(kind, txid, attrs, key):
    # The length in the header counts the integrity attribute (24 bytes) that the HMAC covers
    # everything before.
    head = struct.pack("!HHI", kind, len(attrs) + 24, COOKIE) + txid + attrs
    mac = hmac.new(key, head, hashlib.sha1).digest()
    return head + attribute(MESSAGE_INTEGRITY, mac)


def exchange(sock, data, txid):
    for _ in range(5):
        sock.send(data)
        try:
            answer = sock.recv(2048)
        except (socket.timeout, ConnectionRefusedError):
            continue
        if len(answer) < 20:
            fail("answer of %d bytes" % len(answer))
        kind, length, cookie = struct.unpack("!HHI", answer[:8])
        if cookie != COOKIE or answer[8:20] != txid or length != len(answer) - 20:
            fail("answer is not a STUN answer to this request")
        attrs, at = {}, 20
        while at + 4 <= len(answer):
            a, n = struct.unpack("!HH", answer[at:at + 4])
            attrs.setdefault(a, answer[at + 4:at + 4 + n])
            at += 4 + n + (4 - n % 4) % 4
        return kind, attrs
    fail("no answer")


def xor_address(value, txid):
    if len(value) < 8 or value[1] != 1:
        fail("not an IPv4 address attribute")
    port = struct.unpack("!H", value[2:4])[0] ^ (COOKIE >> 16)
    ip = struct.unpack("!I", value[4:8])[0] ^ COOKIE
    return "%s:%d" % (socket.inet_ntoa(struct.pack("!I", ip)), port)


def xor_peer(ip):
    value = struct.unpack("!I", socket.inet_aton(ip))[0] ^ COOKIE
    return attribute(XOR_PEER, struct.pack("!BBHI", 0, 1, 0, value))


def error_code(attrs):
    code = attrs.get(ERROR_CODE, b"\0\0\0\0")
    return code[2] * 100 + code[3]


def main():
    what, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2)
    sock.connect((host, port))
    if what == "binding":
        txid = os.urandom(12)
        request = message(BINDING, txid)
        assert len(request) == 20
        kind, attrs = exchange(sock, request, txid)
        if kind != BINDING_OK or XOR_MAPPED not in attrs:
            fail("Binding answered with type 0x%04x" % kind)
        print(xor_address(attrs[XOR_MAPPED], txid))
        return
    transport = attribute(REQUESTED_TRANSPORT, bytes([17, 0, 0, 0]))
    txid = os.urandom(12)
    kind, attrs = exchange(sock, message(ALLOCATE, txid, transport), txid)
    if kind != ALLOCATE_ERROR or error_code(attrs) != 401 or not attrs.get(REALM) or not attrs.get(NONCE):
        fail("an Allocate without credentials was answered with type 0x%04x, not 401 with a realm and a nonce" % kind)
    realm, nonce = attrs[REALM], attrs[NONCE]
    if len(sys.argv) < 6:
        print("401 realm=" + realm.decode())
        return
    username, password = sys.argv[4].encode(), sys.argv[5].encode()
    key = hashlib.md5(username + b":" + realm + b":" + password).digest()
    txid = os.urandom(12)
    attrs_out = transport + attribute(USERNAME, username) + attribute(REALM, realm) + attribute(NONCE, nonce)
    kind, attrs = exchange(sock, with_integrity(ALLOCATE, txid, attrs_out, key), txid)
    if kind != ALLOCATE_OK or XOR_RELAYED not in attrs:
        print("error %d" % error_code(attrs))
        sys.exit(3)
    print(xor_address(attrs[XOR_RELAYED], txid))
    # The allocation stays with this socket, so the permissions are asked on the same one.
    for peer in sys.argv[6:]:
        txid = os.urandom(12)
        auth = attribute(USERNAME, username) + attribute(REALM, realm) + attribute(NONCE, nonce)
        kind, attrs = exchange(sock, with_integrity(PERMISSION, txid, xor_peer(peer) + auth, key), txid)
        print(peer + (" ok" if kind == PERMISSION_OK else " error %d" % error_code(attrs)))


main()
