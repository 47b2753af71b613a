/*
 * Runs and inspects one copy of the program, then builds on that for checks across several copies.
 * The constructor only writes the settings; Lanzar creates the Programa that P() dereferences, so
 * nothing that goes through P() may be called earlier. What the copy shows is read from its
 * windows, what it prints from stdout.txt in its working directory. The last functions make
 * service announcements without any copy, by feeding JSON lines to a Python script on a test host.
 */
#include "copia.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "derivacion.hpp"
#include "sonda.hpp"

Copia::Copia(Red_Avahi &red_, const std::string &host_, const std::string &conf) : red(red_), host(host_)
{
    Escribir_Fichero(home.Fichero(".parlox.conf"), conf);
}

void Copia::Lanzar()
{
    // `home` and `trabajo` belong to the Copia, not to the Programa, so a copy launched again
    // finds the same folders.
    programa = std::make_unique<Programa>(home.Ruta(), trabajo.Ruta(), red.Namespace(host), red.Bus(host));
}

bool Copia::Esperar() { return programa->Esperar_Ventana() != 0; }

std::string Copia::Salida() { return Leer_Fichero(trabajo.Fichero("stdout.txt")); }

bool Copia::Sale(const std::string &texto, int ms)
{
    // Searches the whole output each time, so text printed before the call counts as well.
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

void Una_Vez(Copia &quien, const std::string &nick, const std::string &linea, std::vector<Copia *> en)
{
    for (Copia *c : en)
        ASSERT_TRUE(Hasta([&] { return c->P().Conversacion().find("<" + nick + ">: " + linea) != std::string::npos; },
                          8000))
            << nick << " -> " << c->host << ": " << c->P().Conversacion();
    // The second line contains the first, so the count below includes the line break: "hola\n"
    // does not match inside "hola (y otra)\n".
    std::string despues = linea + " (y otra)";
    quien.P().Decir(despues);
    for (Copia *c : en) {
        ASSERT_TRUE(Hasta([&] { return c->P().Conversacion().find("<" + nick + ">: " + despues) != std::string::npos; },
                          8000));
        EXPECT_EQ(Contar(c->P().Conversacion(), "<" + nick + ">: " + linea + "\n"), 1)
            << "in " << c->host << ":\n" << c->P().Conversacion();
    }
}

bool Poner_Clave(Copia &c, const std::string &clave)
{
    // Waits for the window to close as well, so that a caller does not go on while the settings
    // are still being accepted.
    return c.P().Pulsar("Parlox", "Preferencias") && c.P().Atspi({"esperar", "Preferencias"}).Hecho() &&
           c.P().Atspi({"escribir", "Preferencias", "Clave del grupo", clave}).Hecho() &&
           c.P().Pulsar("Preferencias", "Aceptar") && c.P().Atspi({"esperar-cierre", "Preferencias"}).Hecho();
}

std::string Conf(const std::string &nick, const std::string &resto) { return "NOMBRE \"" + nick + "\"\n" + resto; }

std::string Servicio_Crudo(const std::string &nombre, const std::string &host, int ttl, const std::string &a,
                           const std::string &llave)
{
    // The name and the two txt entries travel as hex, "ana" as 616e61, so they may hold bytes that
    // JSON would need escaped. `host` and `a` go in as they are and must not need escaping.
    unsigned char clave[LONG_CLAVE_DERIVADA];
    char huella[LONG_HUELLA + 1] = "";
    Derivar_Llave(llave.data(), llave.size(), clave, huella);
    std::string linea = "{\"nombre\": \"" + Hex(nombre) + "\", \"txt\": [\"" + Hex("v=1.0.1") + "\", \"" +
                        Hex(std::string("k=") + huella) + "\"], \"host\": \"" + host + "\", \"ttl\": " +
                        std::to_string(ttl);
    if (!a.empty())
        linea += ", \"a\": \"" + a + "\"";
    return linea + "}";
}

bool Anunciar_Crudo(Red_Avahi &red, const std::string &host, const std::string &lineas)
{
    Directorio_Temporal dir;
    std::string fichero = dir.Fichero("anuncios.json");
    Escribir_Fichero(fichero, lineas);
    // Errors of the script are merged into its output, so a traceback fails the digits-only test
    // below; so does no output at all.
    std::string salida = Ejecutar(red.En(host) + "python3 '" + std::string(PARLOX_FUENTES) +
                                  "/tests/entorno/anunciante_hostil.py' < '" + fichero + "' 2>&1");
    return !salida.empty() && salida.find_first_not_of("0123456789") == std::string::npos;
}
