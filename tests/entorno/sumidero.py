#!/usr/bin/python3
# A host standing in for many copies that never become members: it holds many addresses (on its lo,
# routed to it) and notes every call to port 64000 from one address, by the address called, for a
# while. Run it inside the host's network namespace.
#
#   sumidero.py MODO SEGUNDOS ORIGEN INTERFAZ
#
# MODO: "cerrar" accepts every connection and closes it at once; "callar" accepts and never says a
# word, keeping it until the caller closes it; "nada" listens to nothing (the kernel refuses).
# A call is a SYN from ORIGEN ("*": from anywhere) to port 64000 seen on INTERFAZ, whatever is
# listening; a SYN to another port is noted apart, by "ADDRESS:PORT". Prints "listo" once it listens
# and watches, then after SEGUNDOS one JSON object:
#   {"llamadas": {"ADDRESS": [seconds from the start, ...]}, "otros_puertos": {"ADDRESS:PORT": N},
#    "max_abiertas": N, "aceptadas": N}
# max_abiertas: the most connections from ORIGEN held open at once (accepted and not yet closed by
# the caller), with "callar"; 0 with the others.
import json
import selectors
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800
PACKET_OUTGOING = 4


# Reads away what a connection holds; whether the caller has closed it.
def Cerrada(c):
    while True:
        try:
            if not c.recv(65536, socket.MSG_DONTWAIT):
                return True
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            return True


def main():
    modo, segundos, origen, interfaz = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    sel = selectors.DefaultSelector()
    # SOCK_DGRAM: from the IP header on, without the link header.
    crudo = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    crudo.bind((interfaz, ETH_P_IP))  # host order here: Python turns it
    # Room for every packet of a burst of calls, which are all counted from here: none may be dropped.
    crudo.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)  # SO_RCVBUFFORCE, which Python does not name
    crudo.setblocking(False)
    sel.register(crudo, selectors.EVENT_READ, "crudo")
    if modo != "nada":
        escucha = socket.socket()
        escucha.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        escucha.bind(("0.0.0.0", 64000))
        escucha.listen(1024)
        escucha.setblocking(False)
        sel.register(escucha, selectors.EVENT_READ, "escucha")
    print("listo", flush=True)
    inicio = time.monotonic()
    llamadas = {}
    abiertas = 0
    max_abiertas = 0
    aceptadas = 0
    otros_puertos = {}
    while time.monotonic() - inicio < segundos:
        for clave, _ in sel.select(0.05):
            que = clave.data
            if que == "crudo":
                while True:
                    try:
                        datos, direccion = crudo.recvfrom(65535)
                    except BlockingIOError:
                        break
                    if direccion[2] == PACKET_OUTGOING or len(datos) < 20 or datos[9] != 6:
                        continue
                    ihl = (datos[0] & 0x0F) * 4
                    if len(datos) < ihl + 14:
                        continue
                    de = socket.inet_ntoa(datos[12:16])
                    a = socket.inet_ntoa(datos[16:20])
                    puerto = struct.unpack("!H", datos[ihl + 2:ihl + 4])[0]
                    banderas = datos[ihl + 13]
                    if origen not in ("*", de) or not banderas & 0x02 or banderas & 0x10:
                        continue
                    if puerto == 64000:
                        llamadas.setdefault(a, []).append(round(time.monotonic() - inicio, 3))
                    else:
                        clave_otra = "%s:%d" % (a, puerto)
                        otros_puertos[clave_otra] = otros_puertos.get(clave_otra, 0) + 1
            elif que == "escucha":
                while True:
                    try:
                        c, (de, _) = escucha.accept()
                    except BlockingIOError:
                        break
                    aceptadas += 1
                    if modo == "cerrar" or de != origen:
                        c.close()
                        continue
                    # A caller closes one call before it makes the next: the close is here by now,
                    # whether or not this loop has come to it.
                    for clave_vieja in list(sel.get_map().values()):
                        if clave_vieja.data == "conexion" and Cerrada(clave_vieja.fileobj):
                            sel.unregister(clave_vieja.fileobj)
                            clave_vieja.fileobj.close()
                            abiertas -= 1
                    c.setblocking(False)
                    abiertas += 1
                    max_abiertas = max(max_abiertas, abiertas)
                    sel.register(c, selectors.EVENT_READ, "conexion")
            else:
                c = clave.fileobj
                if Cerrada(c):
                    sel.unregister(c)
                    c.close()
                    abiertas -= 1
    print(json.dumps({"llamadas": llamadas, "otros_puertos": otros_puertos, "max_abiertas": max_abiertas, "aceptadas": aceptadas}), flush=True)


main()
