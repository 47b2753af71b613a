/*
 * Drives the program's file windows through the accessibility bus and xdotool. Each step runs only
 * if the one before it worked, so false means that the sequence stopped somewhere, perhaps with a
 * dialog still open.
 */
#include "archivos_copia.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "programa.hpp"

using namespace std::chrono_literals;

bool Ofrecer(Copia &c, const std::string &ruta, const std::string &solo_a, bool carpeta)
{
    // Taken before the menu is used: the dialog is then recognised as the visible window that is
    // not in this list.
    std::vector<unsigned long> antes = c.P().Ventanas_Visibles();
    if (!c.P().Atspi({"menu", "Parlox", "Acciones", "Enviar archivo\u2026"}).Hecho())
        return false;
    unsigned long dialogo = 0;
    Hasta([&] {
        for (unsigned long v : c.P().Ventanas_Visibles())
            if (std::find(antes.begin(), antes.end(), v) == antes.end())
                dialogo = v;
        return dialogo != 0;
    });
    if (dialogo == 0 || (!solo_a.empty() && !c.P().Pulsar("Enviar archivo", "Solo a " + solo_a)) ||
        (carpeta && !c.P().Pulsar("Enviar archivo", "Enviar una carpeta")))
        return false;
    // The line shows once something is typed in it; what the typing missed, the text put in it
    // then replaces.
    Teclas_En(dialogo, "ctrl+l");
    std::this_thread::sleep_for(500ms);
    Ejecutar("timeout 60 xdotool type --clearmodifiers --window " + std::to_string(dialogo) + " " + Citar(ruta));
    bool escrito = c.P().Atspi({"escribir", "Enviar archivo", "rol=text", ruta}).Hecho();
    return escrito && c.P().Pulsar("Enviar archivo", "Enviar");
}

bool Guardar(Copia &c, const std::string &nombre)
{
    // The row must be chosen before the button is pressed, since "Guardar" is given no name here.
    return c.P().Atspi({"menu", "Parlox", "Acciones", "Transferencias"}).Hecho() &&
           c.P().Atspi({"elegir", "Transferencias", "Transferencias", nombre}).Hecho() &&
           c.P().Pulsar("Transferencias", "Guardar");
}

std::string Recibido(Copia &c, const std::string &remitente, const std::string &nombre)
{
    // Only builds the path, without looking whether the file is there: "ana" and "foto.png" give
    // <home>/Descargas/ana/foto.png.
    return c.home.Ruta() + "/Descargas/" + remitente + "/" + nombre;
}

