#!/usr/bin/env python3
"""A copy that comes and goes: announces one _parlox._tcp service for ENCENDIDO seconds, says
goodbye, stays silent for APAGADO seconds, and so on for DURACION seconds, with the raw answers of
anunciante_hostil.py. Meanwhile it listens on port 64000, takes every connection and closes it at
once, as a host that is reachable but never links would. At the end it prints how many connections
it took. Run it on a test host, inside its network namespace.
  anunciante_intermitente.py SERVICIO_JSON ENCENDIDO APAGADO DURACION
SERVICIO_JSON is one service as anunciante_hostil.py reads it; its "ttl" is the one announced.
"""
import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from anunciante_hostil import respuesta  # noqa: E402


def main():
    servicio = json.loads(sys.argv[1])
    encendido, apagado, duracion = (float(x) for x in sys.argv[2:5])
    adios = dict(servicio, ttl=0)

    mdns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    mdns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    mdns.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    mdns.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 255)
    mdns.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    mdns.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                    struct.pack("4s4si", b"\0" * 4, b"\0" * 4, socket.if_nametoindex("veth0")))
    if hasattr(socket, "SO_REUSEPORT"):
        mdns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    mdns.bind(("0.0.0.0", 5353))

    escucha = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    escucha.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    escucha.bind(("0.0.0.0", 64000))
    escucha.listen(64)

    tomadas = 0
    inicio = time.monotonic()
    fin = inicio + duracion
    anunciado = False
    cambio = inicio
    while True:
        ahora = time.monotonic()
        if ahora >= fin:
            break
        if ahora >= cambio:
            anunciado = not anunciado
            mdns.sendto(respuesta(servicio if anunciado else adios), ("224.0.0.251", 5353))
            cambio = ahora + (encendido if anunciado else apagado)
        listos, _, _ = select.select([escucha], [], [], max(0.0, min(cambio, fin) - ahora))
        if listos:
            conexion, _ = escucha.accept()
            conexion.close()
            tomadas += 1
    mdns.sendto(respuesta(adios), ("224.0.0.251", 5353))
    print(tomadas)


if __name__ == "__main__":
    main()
