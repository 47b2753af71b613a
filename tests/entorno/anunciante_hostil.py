#!/usr/bin/env python3
"""Sends raw mDNS answers for _parlox._tcp services, bytes the Avahi API would never let through:
instance names with any bytes, TXT records of any shape, any address or none.

Reads one service a line from standard input, as JSON:
  {"nombre": "<hex of the raw label>", "txt": ["<hex>", ...], "a": "10.77.0.2" | null,
   "aaaa": "fe80::1" | null, "ttl": 120, "host": "hostil-1"}
and sends each as one unsolicited response to 224.0.0.251:5353 (ttl 0 says goodbye). Run it on a
test host, inside its network namespace.
"""
import json
import socket
import struct
import sys
import time

TIPO = [b"_parlox", b"_tcp", b"local"]


def nombre_dns(etiquetas):
    return b"".join(struct.pack("B", len(e)) + e for e in etiquetas) + b"\0"


def registro(nombre, tipo, clase, ttl, datos):
    return nombre + struct.pack("!HHIH", tipo, clase, ttl, len(datos)) + datos


def respuesta(s):
    etiqueta = bytes.fromhex(s["nombre"])[:63]
    ttl = s.get("ttl", 120)
    instancia = nombre_dns([etiqueta] + TIPO)
    anfitrion = nombre_dns([s.get("host", "hostil").encode(), b"local"])
    txt = b"".join(struct.pack("B", len(t)) + t for t in (bytes.fromhex(x)[:255] for x in s.get("txt", [])))
    registros = [
        registro(nombre_dns(TIPO), 12, 1, ttl, instancia),
        registro(instancia, 33, 0x8001, ttl, struct.pack("!HHH", 0, 0, 64000) + anfitrion),
        registro(instancia, 16, 0x8001, ttl, txt or b"\0"),
    ]
    if s.get("a"):
        registros.append(registro(anfitrion, 1, 0x8001, ttl, socket.inet_aton(s["a"])))
    if s.get("aaaa"):
        registros.append(registro(anfitrion, 28, 0x8001, ttl, socket.inet_pton(socket.AF_INET6, s["aaaa"])))
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(registros), 0, 0) + b"".join(registros)


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 255)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    # The test host has no default route: multicast leaves by its one interface.
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                    struct.pack("4s4si", b"\0" * 4, b"\0" * 4, socket.if_nametoindex("veth0")))
    # An answer must come from port 5353 to be believed; the host's own daemon holds it too.
    if hasattr(socket, "SO_REUSEPORT"):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("0.0.0.0", 5353))
    enviados = 0
    for linea in sys.stdin:
        if linea.strip():
            sock.sendto(respuesta(json.loads(linea)), ("224.0.0.251", 5353))
            enviados += 1
            # Paced, so the receiving daemon's socket buffer never drops any.
            time.sleep(0.001)
    print(enviados)


if __name__ == "__main__":
    main()
