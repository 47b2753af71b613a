#!/usr/bin/python3
# Drives another process's GTK windows through the accessibility bus, by window title, widget name
# and role: never by pixel position. The process must run with GTK_MODULES=gail:atk-bridge and
# AT_SPI_BUS_ADDRESS pointing at the bus this client uses (tests/entorno/aislado.sh starts one).
# Run it with Debian's own /usr/bin/python3, where python3-pyatspi is installed.
#
#   atspi.py --pid PID [--ms N] ORDEN ARGUMENTOS...
#
# VENTANA is a toplevel's title ("Parlox", "Agenda", "Añadir Peer"), or "rol=ROL" for the first
# showing toplevel of that role (a message dialog is "rol=alert"). NOMBRE is a widget's accessible
# name: a button's label, or the name the builders give widgets without text; "rol=ROL" names the
# first widget of that role (a message dialog's only button is "rol=push button").
#
#   ventanas                      showing toplevels, one a line: ROL<tab>TÍTULO
#   esperar VENTANA               waits until VENTANA shows
#   esperar-cierre VENTANA        waits until no toplevel VENTANA shows (the program still running)
#   pulsar VENTANA BOTÓN          clicks the button (push, toggle, radio, check) named BOTÓN
#   menu VENTANA ELEMENTO...      activates a menu item by its path of names: menu Parlox Modos Fuera
#   filas VENTANA LISTA           the rows of the list named LISTA, cells separated by tabs
#   elegir VENTANA LISTA TEXTO    selects the first row with a cell whose text is TEXTO
#   escribir VENTANA NOMBRE TEXTO replaces the text of the entry named NOMBRE
#   texto VENTANA NOMBRE          prints the whole text of the named widget
#   textos VENTANA                prints the names of every label of VENTANA, one a line
#   foco VENTANA NOMBRE           gives the keyboard focus to the named widget (window raised)
#   geometria VENTANA [NOMBRE]    x y ancho alto on the screen, of the widget or the window
#   estados VENTANA [NOMBRE]      its states, one a line (showing, iconified, focused, selected...)
#   arbol VENTANA                 the widget tree, for finding names
#
# Exit status: 0 done; 1 what was named did not appear within --ms (said on standard error);
# 2 wrong use or no accessibility bus; 3 the program has ended. The orders that may answer with
# nothing (ventanas, esperar-cierre, filas) answer only while the program runs and answers, so an
# empty answer never stands for a program that crashed.
import argparse
import sys
import time

import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.filterwarnings("ignore", category=DeprecationWarning)

BOTONES = {"push button", "toggle button", "radio button", "check box"}
TOPLEVELES = {"frame", "dialog", "alert", "window", "file chooser"}


class NoEncontrado(Exception):
    pass


class Terminado(Exception):
    pass


# Whether process `pid` runs: a crashed one that its parent has not yet waited for is a zombie.
def Vivo(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            estado = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return estado not in ("Z", "X")


def Rol(acc):
    try:
        return acc.get_role_name()
    except Exception:
        return ""


def Nombre(acc):
    try:
        return acc.get_name() or ""
    except Exception:
        return ""


def Hijos(acc):
    try:
        n = acc.get_child_count()
    except Exception:
        return []
    hijos = []
    for i in range(n):
        try:
            h = acc.get_child_at_index(i)
        except Exception:
            h = None
        if h is not None:
            hijos.append(h)
    return hijos


def Estados(acc):
    try:
        conjunto = acc.get_state_set()
    except Exception:
        return set()
    return {Atspi.StateType(s).value_nick for s in conjunto.get_states()}


def Aplicacion(pid):
    escritorio = Atspi.get_desktop(0)
    for app in Hijos(escritorio):
        try:
            if app.get_process_id() == pid:
                app.clear_cache()
                return app
        except Exception:
            continue
    raise NoEncontrado("ningún programa con pid %d en el bus de accesibilidad" % pid)


def Toplevels(app):
    return [v for v in Hijos(app) if Rol(v) in TOPLEVELES and "showing" in Estados(v)]


def Ventana(pid, ventana):
    for v in Toplevels(Aplicacion(pid)):
        if ventana.startswith("rol="):
            if Rol(v) == ventana[4:]:
                return v
        elif Nombre(v) == ventana:
            return v
    raise NoEncontrado("no se muestra la ventana %r" % ventana)


def Descendientes(acc, profundidad=0):
    for h in Hijos(acc):
        yield h
        if profundidad < 60:
            yield from Descendientes(h, profundidad + 1)


def Buscar(raiz, nombre, roles=None):
    for d in Descendientes(raiz):
        if nombre.startswith("rol="):
            if Rol(d) == nombre[4:]:
                return d
        elif Nombre(d) == nombre and (roles is None or Rol(d) in roles):
            return d
    raise NoEncontrado("no hay %s %r en %r" % ("/".join(sorted(roles)) if roles else "widget", nombre, Nombre(raiz)))


def Accionar(acc):
    accion = acc.get_action_iface()
    if accion is None or accion.get_n_actions() == 0:
        raise NoEncontrado("%r no tiene acciones" % Nombre(acc))
    if not accion.do_action(0):
        raise NoEncontrado("%r no aceptó su acción" % Nombre(acc))


def Filas(lista):
    tabla = lista.get_table_iface()
    if tabla is None:
        raise NoEncontrado("%r no es una lista" % Nombre(lista))
    filas = []
    for f in range(tabla.get_n_rows()):
        celdas = []
        for c in range(tabla.get_n_columns()):
            celda = tabla.get_accessible_at(f, c)
            celdas.append(Nombre(celda) if celda is not None else "")
        filas.append(celdas)
    return filas


def Orden_Pulsar(pid, a):
    Accionar(Buscar(Ventana(pid, a[0]), a[1], BOTONES))


def Orden_Menu(pid, a):
    raiz = Ventana(pid, a[0])
    for nombre in a[1:]:
        raiz = Buscar(raiz, nombre, {"menu", "menu item", "radio menu item", "check menu item"})
    Accionar(raiz)


def Orden_Filas(pid, a):
    for celdas in Filas(Buscar(Ventana(pid, a[0]), a[1], {"table", "tree table"})):
        print("\t".join(celdas))


def Orden_Elegir(pid, a):
    lista = Buscar(Ventana(pid, a[0]), a[1], {"table", "tree table"})
    for f, celdas in enumerate(Filas(lista)):
        if a[2] in celdas:
            if not lista.get_table_iface().add_row_selection(f):
                raise NoEncontrado("la fila %d de %r no se dejó elegir" % (f, a[1]))
            return
    raise NoEncontrado("ninguna fila de %r dice %r" % (a[1], a[2]))


def Orden_Escribir(pid, a):
    campo = Buscar(Ventana(pid, a[0]), a[1])
    editable = campo.get_editable_text_iface()
    if editable is None or not editable.set_text_contents(a[2]):
        raise NoEncontrado("%r no deja escribir" % a[1])


def Orden_Texto(pid, a):
    texto = Buscar(Ventana(pid, a[0]), a[1]).get_text_iface()
    if texto is None:
        raise NoEncontrado("%r no tiene texto" % a[1])
    # A line break closes the output, so one the text ends with is not lost.
    sys.stdout.write(texto.get_text(0, -1) + "\n")


def Orden_Textos(pid, a):
    for d in Descendientes(Ventana(pid, a[0])):
        if Rol(d) == "label":
            print(Nombre(d))


def Orden_Foco(pid, a):
    widget = Buscar(Ventana(pid, a[0]), a[1])
    if not widget.get_component_iface().grab_focus():
        raise NoEncontrado("%r no tomó el foco" % a[1])


def Orden_Geometria(pid, a):
    ventana = Ventana(pid, a[0])
    widget = Buscar(ventana, a[1]) if len(a) > 1 else ventana
    r = widget.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    print(r.x, r.y, r.width, r.height)


def Orden_Estados(pid, a):
    ventana = Ventana(pid, a[0])
    widget = Buscar(ventana, a[1]) if len(a) > 1 else ventana
    for e in sorted(Estados(widget)):
        print(e)


def Orden_Arbol(pid, a):
    def Mostrar(acc, sangria):
        print("%s%s %r" % ("  " * sangria, Rol(acc), Nombre(acc)))
        for h in Hijos(acc):
            Mostrar(h, sangria + 1)
    Mostrar(Ventana(pid, a[0]), 0)


def Orden_Ventanas(pid, a):
    for v in Toplevels(Aplicacion(pid)):
        print("%s\t%s" % (Rol(v), Nombre(v)))


def Orden_Esperar(pid, a):
    Ventana(pid, a[0])


def Orden_Esperar_Cierre(pid, a):
    # The program itself answers that the window is gone: one that is not on the bus closed nothing.
    Aplicacion(pid).get_child_count()
    try:
        Ventana(pid, a[0])
    except NoEncontrado:
        return
    raise NoEncontrado("la ventana %r sigue a la vista" % a[0])


# Orders whose answer may be "nothing": they need the program running before and after the read.
PUEDEN_NO_VER = {"ventanas", "esperar-cierre", "filas"}

ORDENES = {
    "ventanas": (Orden_Ventanas, 0, 0),
    "esperar": (Orden_Esperar, 1, 1),
    "esperar-cierre": (Orden_Esperar_Cierre, 1, 1),
    "pulsar": (Orden_Pulsar, 2, 2),
    "menu": (Orden_Menu, 2, 99),
    "filas": (Orden_Filas, 2, 2),
    "elegir": (Orden_Elegir, 3, 3),
    "escribir": (Orden_Escribir, 3, 3),
    "texto": (Orden_Texto, 2, 2),
    "textos": (Orden_Textos, 1, 1),
    "foco": (Orden_Foco, 2, 2),
    "geometria": (Orden_Geometria, 1, 2),
    "estados": (Orden_Estados, 1, 2),
    "arbol": (Orden_Arbol, 1, 1),
}


def main():
    p = argparse.ArgumentParser(description="Maneja ventanas de otro proceso por el bus de accesibilidad.")
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--ms", type=int, default=5000, help="plazo para que aparezca lo nombrado")
    p.add_argument("orden", choices=sorted(ORDENES))
    p.add_argument("argumentos", nargs="*")
    args = p.parse_args()
    funcion, minimo, maximo = ORDENES[args.orden]
    if not minimo <= len(args.argumentos) <= maximo:
        p.error("%s lleva entre %d y %d argumentos" % (args.orden, minimo, maximo))
    if Atspi.init() not in (0, 1):
        print("atspi.py: no hay bus de accesibilidad (AT_SPI_BUS_ADDRESS)", file=sys.stderr)
        return 2
    fin = time.monotonic() + args.ms / 1000.0
    while True:
        try:
            if args.orden in PUEDEN_NO_VER and not Vivo(args.pid):
                raise Terminado("el programa (pid %d) ha terminado" % args.pid)
            funcion(args.pid, args.argumentos)
            # What was read counts only if the program still ran when it was read.
            if args.orden in PUEDEN_NO_VER and not Vivo(args.pid):
                raise Terminado("el programa (pid %d) terminó durante la lectura" % args.pid)
            sys.stdout.flush()
            return 0
        except Terminado as e:
            print("atspi.py %s: %s" % (args.orden, e), file=sys.stderr)
            return 3
        except NoEncontrado as e:
            if time.monotonic() >= fin:
                print("atspi.py %s: %s" % (args.orden, e), file=sys.stderr)
                return 1
        except gi.repository.GLib.Error as e:
            if time.monotonic() >= fin:
                print("atspi.py %s: %s" % (args.orden, e), file=sys.stderr)
                return 1
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main())
