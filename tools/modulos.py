#!/usr/bin/env python3
"""The modules of src/ and the arrows between them.

A module is a .cpp and its .hpp in one layer folder, with the headers and sources that carry its
name and a suffix (net_interno.hpp, descubrimiento_pruebas.hpp, parlox-logo-datos.cpp); it points at
every module whose header any of them includes. Fails (exit 1), naming each, when a module reaches itself through the headers it
includes, or when an arrow runs from a layer to one above it. With --grafo it prints the arrows.

    tools/modulos.py [--grafo] [SRC]
"""
import os
import re
import sys

CAPAS = ["base", "almacen", "red", "descubrimiento", "sala", "interfaz"]
SUFIJOS = ("_interno", "_pruebas", "-datos")


def modulo_de(nombre):
    for sufijo in SUFIJOS:
        if nombre.endswith(sufijo):
            return nombre[: -len(sufijo)]
    return nombre
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def leer_modulos(src):
    capa_de, flechas = {}, {}
    for capa in CAPAS:
        carpeta = os.path.join(src, capa)
        for nombre in sorted(os.listdir(carpeta)):
            base, ext = os.path.splitext(nombre)
            modulo = modulo_de(base)
            if ext not in (".cpp", ".hpp"):
                continue
            if capa_de.setdefault(modulo, capa) != capa:
                sys.exit(f"{modulo} está en {capa_de[modulo]} y en {capa}")
            with open(os.path.join(carpeta, nombre), encoding="utf-8") as f:
                for incluido in INCLUDE.findall(f.read()):
                    flechas.setdefault(modulo, set()).add(modulo_de(os.path.splitext(os.path.basename(incluido))[0]))
    # Only arrows between modules of src/: system and test headers are not modules here.
    return capa_de, {m: {d for d in ds if d in capa_de and d != m} for m, ds in flechas.items()}


def circulos(flechas):
    """Every strongly connected component of more than one module (Tarjan)."""
    indice, bajo, pila, en_pila, componentes = {}, {}, [], set(), []
    contador = [0]

    def visitar(v):
        indice[v] = bajo[v] = contador[0]
        contador[0] += 1
        pila.append(v)
        en_pila.add(v)
        for w in sorted(flechas.get(v, ())):
            if w not in indice:
                visitar(w)
                bajo[v] = min(bajo[v], bajo[w])
            elif w in en_pila:
                bajo[v] = min(bajo[v], indice[w])
        if bajo[v] == indice[v]:
            componente = []
            while True:
                w = pila.pop()
                en_pila.discard(w)
                componente.append(w)
                if w == v:
                    break
            if len(componente) > 1:
                componentes.append(sorted(componente))

    for v in sorted(flechas):
        if v not in indice:
            visitar(v)
    return componentes


def main(argv):
    grafo = "--grafo" in argv
    resto = [a for a in argv if a != "--grafo"]
    src = resto[0] if resto else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    capa_de, flechas = leer_modulos(src)
    if grafo:
        for m in sorted(flechas, key=lambda m: (CAPAS.index(capa_de[m]), m)):
            if flechas[m]:
                print(f"{capa_de[m]}/{m} -> {', '.join(sorted(flechas[m]))}")
    fallos = []
    for m, destinos in sorted(flechas.items()):
        for d in sorted(destinos):
            if CAPAS.index(capa_de[d]) > CAPAS.index(capa_de[m]):
                fallos.append(f"flecha hacia arriba: {capa_de[m]}/{m} -> {capa_de[d]}/{d}")
    for componente in circulos(flechas):
        fallos.append("círculo: " + " <-> ".join(componente))
    for f in fallos:
        print(f)
    print(f"{len(capa_de)} módulos en {len(CAPAS)} capas, {sum(map(len, flechas.values()))} flechas, "
          f"{len(fallos)} fallos")
    return 1 if fallos else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
