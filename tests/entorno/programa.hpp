// The built program run as a user would: its own HOME and working directory, driven through X.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

std::string Ruta_Binario();  // from PARLOX_BINARIO, set by CTest

// Runs a shell command line and gives its standard output (trailing line break removed).
std::string Ejecutar(const std::string &orden);

// "capturas" beside the program under test, created when missing.
std::string Directorio_Capturas();
// A picture of the whole screen in Directorio_Capturas()/<nombre>.png; false when none was written.
bool Capturar_Pantalla(const std::string &nombre);

// Types keys or text into any window after giving it the focus (xdotool key and type syntax).
void Teclas_En(unsigned long ventana, const std::string &teclas);
void Escribir_En(unsigned long ventana, const std::string &texto);
// A left click at a point inside any window.
void Clic_En(unsigned long ventana, int x, int y);

class Programa {
public:
    // Starts the program with HOME=`home` in the working directory `directorio`.
    Programa(const std::string &home, const std::string &directorio);
    // The same on a test host: in the network namespace `red` (by name, "" for this one), with
    // DBUS_SYSTEM_BUS_ADDRESS=`bus` ("": a bus address nothing listens at).
    Programa(const std::string &home, const std::string &directorio, const std::string &red, const std::string &bus);
    ~Programa();  // kills the program if it still runs
    Programa(const Programa &) = delete;
    Programa &operator=(const Programa &) = delete;

    // The X id of the main window "Parlox" once it is mapped, 0 if it does not appear in `ms`.
    unsigned long Esperar_Ventana(int ms = 10000);
    // Gives the main window the focus and types keys (xdotool key syntax, e.g. "ctrl+q").
    void Teclas(const std::string &teclas);
    void Escribir(const std::string &texto);
    // Exit code once the process ends, -1 if it still runs after `ms`, -2 if it died of a signal.
    int Esperar_Salida(int ms = 10000);
    bool Vivo();
    pid_t Pid() const { return pid; }

    // The program's mapped windows: an iconified one is not among them.
    std::vector<unsigned long> Ventanas_Visibles();
    // A mapped window of the program whose title matches the regular expression, 0 if none comes.
    unsigned long Esperar_Ventana_Titulo(const std::string &titulo, int ms = 5000);
    bool Ventana_Principal_Visible();
    void Mover(int x, int y);               // the main window, frame included
    void Tamanho(int *ancho, int *alto);    // of the main window's inside
    void Clic(int x, int y);                // at a point inside the main window
    // Clicks at a point of a text view, selects all and copies it; the text the clipboard then
    // holds, "" when nothing was copied within `ms`. Needs this process to have the toolkit started.
    std::string Copiar_Todo(int x, int y, int ms = 3000);

private:
    pid_t pid;
    int estado = -1;
    bool terminado = false;
    unsigned long ventana = 0;
};
