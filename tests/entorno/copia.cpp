#include "copia.hpp"

#include <algorithm>

Copia::Copia(Red_Avahi &red_, const std::string &host_, const std::string &conf) : red(red_), host(host_)
{
    Escribir_Fichero(home.Fichero(".parlox.conf"), conf);
}

void Copia::Lanzar()
{
    programa = std::make_unique<Programa>(home.Ruta(), trabajo.Ruta(), red.Namespace(host), red.Bus(host));
}

bool Copia::Esperar() { return programa->Esperar_Ventana() != 0; }

std::string Copia::Salida() { return Leer_Fichero(trabajo.Fichero("stdout.txt")); }

bool Copia::Sale(const std::string &texto, int ms)
{
    return Hasta([&] { return Salida().find(texto) != std::string::npos; }, ms);
}

std::vector<std::string> Copia::Peers() { return P().Filas("Parlox", "Peers conectados"); }

bool Copia::Conectado_Con(std::vector<std::string> nicks)
{
    std::vector<std::string> vistos;
    for (const std::string &fila : Peers())
        vistos.push_back(fila.substr(0, fila.find('\t')));
    std::sort(vistos.begin(), vistos.end());
    std::sort(nicks.begin(), nicks.end());
    return vistos == nicks;
}

bool Copia::Abrir_Agenda() { return P().Pulsar("Parlox", "Añadir Peer") && P().Atspi({"esperar", "Agenda"}).Hecho(); }

std::vector<std::string> Copia::Agenda() { return P().Filas("Agenda", "Contactos"); }

bool Copia::Salir()
{
    P().Teclas("ctrl+q");
    return P().Esperar_Salida() == 0;
}
