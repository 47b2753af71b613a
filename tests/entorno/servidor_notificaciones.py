#!/usr/bin/python3
# A scripted notification service for the tests: owns org.freedesktop.Notifications on the session
# bus named by DBUS_SESSION_BUS_ADDRESS, answers as a real one would, and appends one line per call
# it receives to the record file, in GVariant text form: (method, app_name, app_icon, summary, body,
# hints, replaces_id, id). With --pararse it stops itself (SIGSTOP) after recording each call and
# before answering it, as a hung service would, until the test continues it (SIGCONT).
# Usage: servidor_notificaciones.py [--pararse] RECORD [CAPABILITY...]
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RUTA = "/org/freedesktop/Notifications"
INTERFAZ = "org.freedesktop.Notifications"


class Servidor(dbus.service.Object):
    def __init__(self, bus, registro, capacidades, pararse):
        super().__init__(bus, RUTA)
        self.registro = registro
        self.pararse = pararse
        self.capacidades = capacidades
        self.ultimo_id = 0

    def anotar(self, metodo, app_name="", app_icon="", summary="", body="", hints=None, replaces_id=0,
               id=0):
        pistas = {str(k): str(v) for k, v in (hints or {}).items()}
        linea = GLib.Variant("(sssssa{ss}uu)", (metodo, app_name, app_icon, summary, body, pistas,
                                                 replaces_id, id)).print_(False)
        with open(self.registro, "a", encoding="utf-8") as f:
            f.write(linea + "\n")
        if self.pararse:
            os.kill(os.getpid(), signal.SIGSTOP)

    @dbus.service.method(INTERFAZ, in_signature="", out_signature="as")
    def GetCapabilities(self):
        self.anotar("GetCapabilities")
        return self.capacidades

    @dbus.service.method(INTERFAZ, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        self.anotar("GetServerInformation")
        return ("servidor-prueba", "parlox", "1.0", "1.2")

    @dbus.service.method(INTERFAZ, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if replaces_id != 0:
            identificador = int(replaces_id)
        else:
            self.ultimo_id += 1
            identificador = self.ultimo_id
        self.anotar("Notify", str(app_name), str(app_icon), str(summary), str(body), hints,
                    int(replaces_id), identificador)
        return identificador

    @dbus.service.method(INTERFAZ, in_signature="u", out_signature="")
    def CloseNotification(self, identificador):
        self.anotar("CloseNotification", id=int(identificador))
        self.NotificationClosed(identificador, 3)

    @dbus.service.signal(INTERFAZ, signature="uu")
    def NotificationClosed(self, identificador, razon):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    argumentos = sys.argv[1:]
    pararse = argumentos[:1] == ["--pararse"]
    if pararse:
        argumentos = argumentos[1:]
    bus = dbus.SessionBus()
    servidor = Servidor(bus, argumentos[0], argumentos[1:], pararse)
    nombre = dbus.service.BusName(INTERFAZ, bus, do_not_queue=True)
    # The line the test waits for: the name is owned from here on.
    print("listo", flush=True)
    GLib.MainLoop().run()
    del nombre, servidor


if __name__ == "__main__":
    main()
