// A copy of the built program on a test host of a Red_Avahi network, as a user would run it: its
// own HOME (holding the settings it is given) and working directory, its windows read over the
// accessibility bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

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
