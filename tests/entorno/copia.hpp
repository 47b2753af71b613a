// A copy of the built program on a test host of a Red_Avahi network, as a user would run it: its
// own HOME (holding the settings it is given) and working directory, its windows read over the
// accessibility bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configuracion.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"

struct Copia {
    Red_Avahi &red;
    std::string host;
    Directorio_Temporal home, trabajo;
    std::unique_ptr<Programa> programa;

    Copia(Red_Avahi &red, const std::string &host, const std::string &conf);
    // Starts the program on its host; Esperar waits for its window (both: Arrancar).
    void Lanzar();
    bool Esperar();
    bool Arrancar() { Lanzar(); return Esperar(); }
    Programa &P() { return *programa; }
    std::string Ip() const { return red.Ip(host); }

    std::string Salida();  // its stdout.txt
    bool Sale(const std::string &texto, int ms = 5000);
    // Rows of "Peers conectados", "nick\tip" each, in the list's order.
    std::vector<std::string> Peers();
    // The peer list holds exactly these nicks, in any order.
    bool Conectado_Con(std::vector<std::string> nicks);
    bool Abrir_Agenda();
    std::vector<std::string> Agenda();
    bool Salir();  // quits from the keyboard; the exit code is 0
};

// `linea` said by `quien` (nick `nick`) shows exactly once in each of `en`. A line said after it by
// the same copy, shown first, is the sign that no second copy of it is still on its way.
void Una_Vez(Copia &quien, const std::string &nick, const std::string &linea, std::vector<Copia *> en);

// Sets the group key in a copy's Preferencias, as a user would, and accepts it.
bool Poner_Clave(Copia &c, const std::string &clave);

// Settings with the nick `nick`, then `resto`.
std::string Conf(const std::string &nick, const std::string &resto = "");

// One service for tests/entorno/anunciante_hostil.py, as a JSON line without its break: announced
// under `nombre` by `host`, with the digest of `llave` and, unless "", the address `a`.
std::string Servicio_Crudo(const std::string &nombre, const std::string &host, int ttl, const std::string &a = "",
                           const std::string &llave = LLAVE_HANDSHAKE);
// Sends raw announcements (Servicio_Crudo lines, each ending in a break) from `host` of `red`.
bool Anunciar_Crudo(Red_Avahi &red, const std::string &host, const std::string &lineas);
