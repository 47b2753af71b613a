#include "programa.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

std::string Ruta_Binario()
{
    const char *ruta = getenv("PARLOX_BINARIO");
    return ruta ? ruta : "parlox";
}

std::string Ejecutar(const std::string &orden)
{
    std::string salida;
    FILE *tubo = popen(orden.c_str(), "r");
    if (tubo == NULL)
        return salida;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tubo)) > 0)
        salida.append(buf, n);
    pclose(tubo);
    while (!salida.empty() && salida.back() == '\n')
        salida.pop_back();
    return salida;
}

Programa::Programa(const std::string &home, const std::string &directorio)
{
    std::string binario = Ruta_Binario();
    pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        if (chdir(directorio.c_str()) != 0)
            _exit(127);
        execl(binario.c_str(), binario.c_str(), (char *)NULL);
        _exit(127);
    }
}

Programa::~Programa()
{
    if (pid > 0 && !terminado) {
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
}

unsigned long Programa::Esperar_Ventana(int ms)
{
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < fin && Vivo()) {
        std::string id = Ejecutar("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                  " --name '^Parlox$' 2>/dev/null | head -n 1");
        if (!id.empty()) {
            ventana = std::stoul(id);
            return ventana;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

void Programa::Teclas(const std::string &teclas)
{
    std::string id = std::to_string(ventana);
    Ejecutar("xdotool windowactivate --sync " + id + " >/dev/null 2>&1; xdotool key --clearmodifiers " + teclas);
}

void Programa::Escribir(const std::string &texto)
{
    std::string id = std::to_string(ventana);
    Ejecutar("xdotool windowactivate --sync " + id + " >/dev/null 2>&1; xdotool type --delay 20 '" + texto + "'");
}

bool Programa::Vivo() { return Esperar_Salida(0) == -1; }

int Programa::Esperar_Salida(int ms)
{
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!terminado) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                terminado = true;
                estado = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
            }
        }
        if (terminado)
            return estado;
        if (std::chrono::steady_clock::now() >= fin)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
