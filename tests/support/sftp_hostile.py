#!/usr/bin/python3
"""A hostile SFTP server for the provider tests: OpenSSH's sftp-server behind a
filter that renames entries in its listings.

sshd starts it in place of the SFTP subsystem. Every request goes to the real
server unchanged; in every list of names (SSH_FXP_NAME) it sends back, a file
called "hostile=TEXT" is named by TEXT with its %XX escapes decoded (so
"hostile=" is an empty name and "hostile=..%2Fescape.txt" is
"../escape.txt"), and such entries come first, before the real ones.
"""

import struct
import subprocess
import sys
import threading
import urllib.parse

SSH_FXP_NAME = 104
PREFIX = b"hostile="

ATTR_SIZE = 0x1
ATTR_UIDGID = 0x2
ATTR_PERMISSIONS = 0x4
ATTR_ACMODTIME = 0x8
ATTR_EXTENDED = 0x80000000


def read_exactly(stream, size):
    data = b""
    while len(data) < size:
        chunk = stream.read(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_string(data, offset):
    (size,) = struct.unpack_from(">I", data, offset)
    start = offset + 4
    return data[start:start + size], start + size


def skip_attributes(data, offset):
    (flags,) = struct.unpack_from(">I", data, offset)
    offset += 4
    if flags & ATTR_SIZE:
        offset += 8
    if flags & ATTR_UIDGID:
        offset += 8
    if flags & ATTR_PERMISSIONS:
        offset += 4
    if flags & ATTR_ACMODTIME:
        offset += 8
    if flags & ATTR_EXTENDED:
        (count,) = struct.unpack_from(">I", data, offset)
        offset += 4
        for _ in range(count * 2):
            _, offset = read_string(data, offset)
    return offset


def pack_string(value):
    return struct.pack(">I", len(value)) + value


def rewrite_names(body):
    # body: type, request id, count, then per entry name, long name, attributes.
    request_id, count = struct.unpack_from(">II", body, 1)
    offset = 9
    hostile = []
    plain = []
    for _ in range(count):
        name, offset = read_string(body, offset)
        long_name, offset = read_string(body, offset)
        start = offset
        offset = skip_attributes(body, offset)
        attributes = body[start:offset]
        if name.startswith(PREFIX):
            name = urllib.parse.unquote_to_bytes(name[len(PREFIX):])
            long_name = name
            hostile.append(pack_string(name) + pack_string(long_name) + attributes)
        else:
            plain.append(pack_string(name) + pack_string(long_name) + attributes)
    return (bytes([SSH_FXP_NAME]) + struct.pack(">II", request_id, count) +
            b"".join(hostile + plain) + body[offset:])


def to_server(source, server):
    while True:
        data = source.read1(65536)
        if not data:
            break
        server.write(data)
        server.flush()
    server.close()


def main():
    server = subprocess.Popen([sys.argv[1] if len(sys.argv) > 1
                               else "/usr/lib/openssh/sftp-server"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    client_in = sys.stdin.buffer
    client_out = sys.stdout.buffer
    threading.Thread(target=to_server, args=(client_in, server.stdin),
                     daemon=True).start()
    while True:
        header = read_exactly(server.stdout, 4)
        if header is None:
            break
        (size,) = struct.unpack(">I", header)
        body = read_exactly(server.stdout, size)
        if body is None:
            break
        if body[0] == SSH_FXP_NAME:
            body = rewrite_names(body)
        client_out.write(struct.pack(">I", len(body)) + body)
        client_out.flush()
    server.wait()


if __name__ == "__main__":
    main()
