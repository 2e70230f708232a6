#!/usr/bin/env python3
"""Writes the seed corpora beside the fuzz targets, from the cases the unit
tests use: fuzz/corpus/<target>/<name>. Run from anywhere; rewrites the seeds
it makes and leaves any other file in the corpus directories alone."""
import os
import socket
import struct
import subprocess

ROOT = os.path.dirname(os.path.abspath(__file__))
KEY = b"kp_atojtbr_vpkov_uja_kbv_jybdug!"


def write(target, name, data):
    d = os.path.join(ROOT, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def encrypt(payload, iv=bytes(range(16))):
    # The packet cipher's layout: the IV, then AES-256-CBC with PKCS #7 padding.
    out = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", KEY.hex(), "-iv", iv.hex()],
                         input=payload, capture_output=True, check=True).stdout
    return iv + out


USER_COUNTS = {
    "count": "USER_COUNT:42", "words": "USER_COUNT: 7 users online", "negative": "USER_COUNT:-3",
    "empty": "USER_COUNT:", "letters": "USER_COUNT:x", "huge": "USER_COUNT:99999999999999999999",
    "sign_only": "USER_COUNT:+", "no_colon": "USER_COUNT", "lower": "user_count:5",
}
QUOTAS = {
    "full": '{"type":"quota_status","remaining":1000,"total_uploaded":5,"total_downloaded":6,"reset_in":3600}',
    "type_only": '{"type":"quota_status"}',
    "string_figure": '{"type":"quota_status","remaining":"lots"}',
    "bool_reset": '{"type":"quota_status","reset_in":true}',
    "float": '{"type":"quota_status","remaining":1.9,"reset_in":-1e300}',
    "capitals": '{"type":"QUOTA_STATUS"}',
    "numeric_type": '{"type":1}',
    "bool_upload": '{"type":"quota_status","remaining":7,"total_uploaded":true}',
    "usage_report": '{"downloaded":0,"type":"usage_report","uploaded":0}',
    "array": '[1,2,3]',
    "comment": '{"type":"quota_status"} // more',
    "negative": '{"type":"quota_status","remaining":-1,"reset_in":4294967296}',
}
# An IPv4 ICMP echo request, as the host's stack would write it.
PING = bytes.fromhex("4500001c0001000040017cdd0a0000010a000002080077fe00010000")

for name, text in USER_COUNTS.items():
    write("user_count_fuzzer", name, text)
for name, text in QUOTAS.items():
    write("quota_status_fuzzer", name, text)

for name, payload in {"empty": b"", "fifteen": b"x" * 15, "sixteen": b"y" * 16, "ping": PING,
                      "quota": QUOTAS["full"].encode(), "mtu": bytes(1500)}.items():
    write("decrypt_packet_fuzzer", name, encrypt(payload))
write("decrypt_packet_fuzzer", "iv_only", bytes(16))
write("decrypt_packet_fuzzer", "partial_block", bytes(16 + 20))

# First byte: 0 = the rest arrives as it is, 1 = the rest is the plaintext of
# an encrypted datagram.
write("inbound_datagram_fuzzer", "user_count", b"\0" + USER_COUNTS["count"].encode())
write("inbound_datagram_fuzzer", "short_garbage", b"\0" + b"\x45" * 9)
write("inbound_datagram_fuzzer", "encrypted_ping", b"\0" + encrypt(PING))
write("inbound_datagram_fuzzer", "ping", b"\1" + PING)
write("inbound_datagram_fuzzer", "count_inside_cipher", b"\1" + USER_COUNTS["count"].encode())
for name in ("full", "string_figure", "usage_report", "bool_upload"):
    write("inbound_datagram_fuzzer", "quota_" + name, b"\1" + QUOTAS[name].encode())

for name, text in {
    "usage": "Usage: netsh interface ip set address name=NAME static ADDRESS MASK\r\n"
             "(the client's own netsh: it knows these forms only)\r\n",
    "no_interface": 'There is no interface named "VududuVAR".\n',
    "no_final_newline": "first\nsecond",
    "crcrlf": "a\r\r\nb\r\n\r\n",
    "lone_cr": "a\rb\n",
    "empty": "",
}.items():
    write("command_output_fuzzer", name, text)


def nlmsg(kind, seq, body):
    length = 16 + len(body)
    msg = struct.pack("=IHHII", length, kind, 0, seq, 0) + body
    return msg + b"\0" * (-len(msg) % 4)


def attr(kind, value):
    return struct.pack("=HH", 8, kind) + value


def route(table, dst_len, dst=None, gateway=None, multipath=None):
    RTM_NEWROUTE, RTA_DST, RTA_GATEWAY, RTA_MULTIPATH, RTA_TABLE = 24, 1, 5, 9, 15
    body = struct.pack("=BBBBBBBBI", socket.AF_INET, dst_len, 0, 0, table, 3, 0, 1, 0)
    body += attr(RTA_TABLE, struct.pack("=I", table))
    if dst:
        body += attr(RTA_DST, socket.inet_aton(dst))
    if gateway:
        body += attr(RTA_GATEWAY, socket.inet_aton(gateway))
    if multipath:
        hop_attrs = attr(RTA_GATEWAY, socket.inet_aton(multipath))
        hop = struct.pack("=HBBi", 8 + len(hop_attrs), 0, 0, 2) + hop_attrs
        body += struct.pack("=HH", 4 + len(hop), RTA_MULTIPATH) + hop
    return nlmsg(RTM_NEWROUTE, 1, body)


DONE = nlmsg(3, 1, struct.pack("=i", 0))
ERROR = nlmsg(2, 1, struct.pack("=i", -1) + nlmsg(26, 1, b"")[:16])
write("route_dump_fuzzer", "default_route", route(254, 0, gateway="192.168.1.1") + DONE)
write("route_dump_fuzzer", "main_and_local",
      route(255, 32, dst="127.0.0.1") + route(254, 0, gateway="10.1.2.1") +
      route(254, 24, dst="10.1.2.0") + route(254, 16, dst="10.9.0.0", multipath="10.1.2.254"))
write("route_dump_fuzzer", "other_dump_then_done", nlmsg(3, 2, b"\0" * 4) + DONE)
write("route_dump_fuzzer", "error", ERROR)

# First byte: bit 0 picks `route` (else `netsh`); bits 1 to 3 make `ip`, the
# resolver or the routing table fail.
COMMANDS = [
    "netsh interface ip set address name=VududuVAR static 10.0.0.2 255.255.255.0",
    "route add 0.0.0.0 mask 0.0.0.0 10.0.0.1 if 7 metric 1",
    "route add 203.0.113.9 mask 255.255.255.255 192.168.1.254",
    "netsh interface ip set dns name=VududuVAR static 1.1.1.1",
    "netsh interface ip add dns name=VududuVAR 8.8.8.8 index=2",
    "route add 10.0.0.1 mask 255.255.255.255 10.0.0.2 if 7",
    "route add 203.0.113.9 mask 255.255.255.255 192.168.1.1 metric 5",
    "route add 0.0.0.0 mask 128.0.0.0 10.0.0.1 metric 6",
    "route add 128.0.0.0 mask 128.0.0.0 10.0.0.1 metric 6",
    "netsh interface ip set dns name=VududuVAR static 1.1.1.1 validate=no",
    "netsh interface ip add dns name=VududuVAR 8.8.8.8 index=2 validate=no",
    "route delete 203.0.113.9",
    "route delete 0.0.0.0 mask 128.0.0.0",
    "route delete 128.0.0.0 mask 128.0.0.0",
]
for number, line in enumerate(COMMANDS, start=1):
    program, _, args = line.partition(" ")
    control = b"\1" if program == "route" else b"\0"
    write("translators_fuzzer", "command_%02d" % number, control + args.encode())


# The server's side. The key pair is the fuzz targets' own (fuzz/fuzz_key.h).
def fuzz_public_key():
    text = open(os.path.join(ROOT, "fuzz_key.h")).read()
    pem = "".join(line.strip().rstrip(";")[1:-3] + "\n" for line in text.splitlines()
                  if line.strip().startswith('"'))
    return subprocess.run(["openssl", "pkey", "-pubout"], input=pem.encode(), capture_output=True,
                          check=True).stdout


def wrap_for_server(text):
    pub = os.path.join(ROOT, ".fuzz_public.pem")
    with open(pub, "wb") as f:
        f.write(fuzz_public_key())
    try:
        return subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub,
                               "-pkeyopt", "rsa_padding_mode:oaep"], input=text,
                              capture_output=True, check=True).stdout
    finally:
        os.remove(pub)


for name, text in {
    "client_text": '{"downloaded":0,"type":"usage_report","uploaded":0}',
    "large": '{"downloaded":18446744073709551615,"type":"usage_report","uploaded":9007199254740993}',
    "negative": '{"downloaded":-1,"type":"usage_report","uploaded":0}',
    "float": '{"downloaded":1.5,"type":"usage_report","uploaded":0}',
    "string": '{"downloaded":"0","type":"usage_report","uploaded":0}',
    "figures_absent": '{"type":"usage_report"}',
    "quota_status": QUOTAS["full"],
    "zero_inside": '{"type":"usage_report"}\0{',
}.items():
    write("usage_report_fuzzer", name, text)

# First byte: 0 = the rest is the datagram, 1 = the rest is wrapped first.
write("key_datagram_fuzzer", "client_key", b"\0" + wrap_for_server(KEY))
write("key_datagram_fuzzer", "wrap_key", b"\1" + KEY)
write("key_datagram_fuzzer", "wrap_short", b"\1" + KEY[:31])
write("key_datagram_fuzzer", "zeros", b"\0" + bytes(256))


def ipv4(protocol, payload, src="10.0.0.2", dst="93.184.216.34", flags_offset=0):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, flags_offset, 64,
                         protocol, 0, socket.inet_aton(src), socket.inet_aton(dst))
    return header + payload


UDP = ipv4(17, struct.pack("!HHHH", 40000, 53, 12, 0x1234) + b"abcd")
UDP_NO_SUM = ipv4(17, struct.pack("!HHHH", 40000, 53, 12, 0) + b"abcd")
TCP = ipv4(6, struct.pack("!HHIIBBHHH", 40000, 443, 1, 0, 0x50, 0x02, 65535, 0, 0))
ICMP_ECHO = ipv4(1, struct.pack("!BBHHH", 8, 0, 0, 1, 1) + b"ping")
# ICMP errors quoting a UDP packet whole: one from a router to a client's
# pool address, about the client's own packet; one from the client, about a
# packet it was sent.
ICMP_ERROR_TO = ipv4(1, struct.pack("!BBHI", 3, 3, 0, 0) +
                     ipv4(17, UDP[20:], src="10.9.0.5", dst="93.184.216.34"),
                     src="198.51.100.1", dst="10.9.0.5")
ICMP_ERROR_FROM = ipv4(1, struct.pack("!BBHI", 3, 3, 0, 0) +
                       ipv4(17, UDP[20:], src="93.184.216.34", dst="10.0.0.2"))
FRAGMENT = ipv4(17, bytes(24), flags_offset=0x2000)
PACKETS = {"udp": UDP, "udp_no_sum": UDP_NO_SUM, "tcp": TCP, "icmp_echo": ICMP_ECHO,
           "icmp_error_to_client": ICMP_ERROR_TO, "icmp_error_from_client": ICMP_ERROR_FROM,
           "fragment": FRAGMENT}
# First byte: bit 0 maps the destination (else the source), bit 1 sets the
# total length, bit 2 makes the checksums correct, bit 3 maps to the address
# already there; then the address to map to.
for name, packet in PACKETS.items():
    write("ipv4_mapping_fuzzer", "source_" + name, b"\6" + socket.inet_aton("10.9.0.5") + packet)
    write("ipv4_mapping_fuzzer", "destination_" + name,
          b"\7" + socket.inet_aton("10.0.0.2") + packet)

# First byte: 0 raw from the client, 1 encrypted from the client, 2 raw from
# a stranger, 3 encrypted from the client with a plausible header.
for name, packet in PACKETS.items():
    write("server_datagram_fuzzer", "packet_" + name, b"\3" + packet)
write("server_datagram_fuzzer", "usage_report",
      b"\1" + b'{"downloaded":0,"type":"usage_report","uploaded":0}')
write("server_datagram_fuzzer", "not_a_packet", b"\1" + b"hello")
write("server_datagram_fuzzer", "undecryptable", b"\0" + bytes(48))
write("server_datagram_fuzzer", "stranger_key", b"\2" + wrap_for_server(KEY))
write("server_datagram_fuzzer", "client_rekey", b"\0" + wrap_for_server(KEY))
