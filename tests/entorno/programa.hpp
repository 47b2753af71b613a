// The built program run as a user would: its own HOME and working directory, driven through X.
#pragma once

#include <sys/types.h>

#include <string>

std::string Ruta_Binario();  // from PARLOX_BINARIO, set by CTest

// Runs a shell command line and gives its standard output (trailing line break removed).
std::string Ejecutar(const std::string &orden);

class Programa {
public:
    // Starts the program with HOME=`home` in the working directory `directorio`.
    Programa(const std::string &home, const std::string &directorio);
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

private:
    pid_t pid;
    int estado = -1;
    bool terminado = false;
    unsigned long ventana = 0;
};
