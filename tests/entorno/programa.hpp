// The built program run as a user would: its own HOME and working directory, driven through X.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

std::string Ruta_Binario();

// Polls `condicion` every 100 ms until it holds or `ms` pass; whether it held. For what other
// processes do: it does not run this process's main loop.
bool Hasta(const std::function<bool()> &condicion, int ms = 5000);  // from PARLOX_BINARIO, set by CTest

// Runs a shell command line and gives its standard output (trailing line break removed); its exit
// status in `estado` when given.
std::string Ejecutar(const std::string &orden, int *estado = nullptr);
// A word quoted for the shell.
std::string Citar(const std::string &palabra);

// Another process's windows through the accessibility bus (tests/entorno/atspi.py, whose header
// lists the orders): e.g. {"pulsar", "Agenda", "Conectar"} or {"filas", "Agenda", "Contactos"}.
// The process must run with GTK_MODULES=gail:atk-bridge, as Programa starts it, under
// tests/entorno/aislado.sh. `ms` bounds the wait for what is named to appear.
struct Respuesta_Atspi {
    int estado;          // 0 done, 1 not found in time (the reason on standard error), 3 the program
                         // has ended, else failure
    std::string salida;  // what the order prints, trailing line break removed
    bool Hecho() const { return estado == 0; }
};
Respuesta_Atspi Atspi(pid_t pid, const std::vector<std::string> &orden, int ms = 5000);
// Lines of a text, without the empty last one.
std::vector<std::string> Lineas(const std::string &texto);

// "capturas" beside the program under test, created when missing.
std::string Directorio_Capturas();
// A picture of the whole screen in Directorio_Capturas()/<nombre>.png; false when none was written.
bool Capturar_Pantalla(const std::string &nombre);

// Types keys into any window after giving it the focus (xdotool key syntax).
void Teclas_En(unsigned long ventana, const std::string &teclas);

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

    // The X id of the main window "Parlox" once it is mapped and the program answers on the
    // accessibility bus, 0 if that does not happen in `ms`.
    unsigned long Esperar_Ventana(int ms = 10000);
    // Gives the main window the focus and types keys (xdotool key syntax, e.g. "ctrl+q").
    void Teclas(const std::string &teclas);
    // Exit code once the process ends, -1 if it still runs after `ms`, -2 if it died of a signal.
    int Esperar_Salida(int ms = 10000);
    bool Vivo();
    pid_t Pid() const { return pid; }

    // The accessibility orders on this program's windows (see Atspi above).
    Respuesta_Atspi Atspi(const std::vector<std::string> &orden, int ms = 5000) { return ::Atspi(pid, orden, ms); }
    bool Pulsar(const std::string &ventana, const std::string &boton) { return Atspi({"pulsar", ventana, boton}).Hecho(); }
    // Puts `texto` in the main window's input line and sends it with a real Return.
    void Decir(const std::string &texto);
    // The main window's conversation as the view shows it.
    std::string Conversacion() { return Atspi({"texto", "Parlox", "Conversación"}).salida; }
    // Rows of a list, cells separated by tabs. A list that cannot be read within `ms` (its window
    // not showing, the program gone) fails the running test, so no rows always means an empty list.
    std::vector<std::string> Filas(const std::string &ventana, const std::string &lista, int ms = 3000);

    // The program's mapped windows: an iconified one is not among them. The read fails the running
    // test unless it saw the program running and, among all its windows, the main one: so an empty
    // answer always means that none is mapped.
    std::vector<unsigned long> Ventanas_Visibles();
    bool Ventana_Principal_Visible();
    void Mover(int x, int y);               // the main window, frame included

private:
    pid_t pid;
    int estado = -1;
    bool terminado = false;
    unsigned long ventana = 0;
};
