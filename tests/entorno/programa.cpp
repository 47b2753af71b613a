/*
 * Runs the real program as a child process and drives it from outside, as a user would. Shell
 * commands go through Ejecutar_Entero: xdotool finds windows and sends keys, and a Python script
 * acts on widgets over the accessibility bus. A Programa forks and executes the binary,
 * Esperar_Ventana then finds the main window and keeps its id, and the methods that send keys,
 * move the window or check its visibility rely on that id. Exit is noticed by polling waitpid,
 * whose status is stored because a child can be reaped only once.
 */
#include "programa.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

std::string Ruta_Binario()
{
    const char *ruta = getenv("PARLOX_BINARIO");
    return ruta ? ruta : "parlox";
}

// The condition is tested before the clock, so it runs at least once, even with `ms` 0, and once
// more after the last sleep.
bool Hasta(const std::function<bool()> &condicion, int ms)
{
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (condicion())
            return true;
        if (std::chrono::steady_clock::now() >= fin)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The whole standard output, line breaks included.
static std::string Ejecutar_Entero(const std::string &orden, int *estado)
{
    std::string salida;
    // Stays -1 if popen fails, and a shell killed by a signal also gives -1, so 0 means a normal,
    // successful end.
    if (estado)
        *estado = -1;
    FILE *tubo = popen(orden.c_str(), "r");
    if (tubo == NULL)
        return salida;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tubo)) > 0)
        salida.append(buf, n);
    int st = pclose(tubo);
    if (estado)
        *estado = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return salida;
}

std::string Ejecutar(const std::string &orden, int *estado)
{
    std::string salida = Ejecutar_Entero(orden, estado);
    // Drops every trailing line break, as the shell's own command substitution does.
    while (!salida.empty() && salida.back() == '\n')
        salida.pop_back();
    return salida;
}

std::string Citar(const std::string &palabra)
{
    std::string citada = "'";
    // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
    // opens them again: it's becomes 'it'\''s'.
    for (char c : palabra)
        citada += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return citada + "'";
}

std::vector<std::string> Lineas(const std::string &texto)
{
    std::vector<std::string> lineas;
    std::istringstream entrada(texto);
    // Empty lines in the middle are kept and a final line break adds none: "a\n\nb\n" gives "a",
    // "" and "b".
    for (std::string linea; std::getline(entrada, linea);)
        lineas.push_back(linea);
    return lineas;
}

// Runs the accessibility script with its own limit of `ms` and an outer one of `ms` in whole
// seconds plus 20, so 5000 gives 25 s. The margin lets the script report its own time-out before
// it is killed.
Respuesta_Atspi Atspi(pid_t pid, const std::vector<std::string> &orden, int ms)
{
    const char *guion = getenv("PARLOX_ATSPI");
    if (guion == NULL || getenv("AT_SPI_BUS_ADDRESS") == NULL) {
        fprintf(stderr, "Atspi: falta PARLOX_ATSPI o AT_SPI_BUS_ADDRESS (la prueba corre bajo tests/entorno/aislado.sh)\n");
        return {2, ""};
    }
    // Debian's own interpreter, where python3-pyatspi lives; the time-out also covers a hung bus.
    std::string linea = "timeout " + std::to_string(ms / 1000 + 20) + " /usr/bin/python3 " + Citar(guion) +
                        " --pid " + std::to_string(pid) + " --ms " + std::to_string(ms);
    // Quoting keeps a widget name with spaces as one argument and stops the shell from expanding
    // typed text.
    for (const std::string &palabra : orden)
        linea += " " + Citar(palabra);
    Respuesta_Atspi respuesta;
    respuesta.salida = Ejecutar_Entero(linea, &respuesta.estado);
    // Takes off just one line break, so text that itself ends in one keeps it, which Ejecutar
    // would lose.
    if (!respuesta.salida.empty() && respuesta.salida.back() == '\n')
        respuesta.salida.pop_back();
    return respuesta;
}

std::string Directorio_Capturas()
{
    std::string binario = Ruta_Binario();
    size_t barra = binario.rfind('/');
    std::string directorio = (barra == std::string::npos ? std::string(".") : binario.substr(0, barra)) + "/capturas";
    // The result is not looked at, since the directory usually exists from an earlier capture;
    // /x/parlox gives /x/capturas.
    mkdir(directorio.c_str(), 0755);
    return directorio;
}

bool Capturar_Pantalla(const std::string &nombre)
{
    std::string fichero = Directorio_Capturas() + "/" + nombre + ".png";
    // An old capture is removed first, so that finding the file afterwards proves this one was
    // written.
    unlink(fichero.c_str());
    Ejecutar("import -window root '" + fichero + "' 2>/dev/null");
    return access(fichero.c_str(), F_OK) == 0;
}

// Raises and focuses a window; bounded, as --sync waits for ever on a window that never activates.
static std::string Activar(unsigned long ventana)
{
    return "timeout 10 xdotool windowactivate --sync " + std::to_string(ventana) + " >/dev/null 2>&1; ";
}

void Teclas_En(unsigned long ventana, const std::string &teclas)
{
    // `teclas` is left unquoted so that "Tab Return" becomes two keys. They go to whichever window
    // has the focus, hence the activation first; its command ends in a semicolon, so the keys are
    // sent even if it fails.
    Ejecutar(Activar(ventana) + "timeout 60 xdotool key --clearmodifiers " + teclas);
}

Programa::Programa(const std::string &home, const std::string &directorio) : Programa(home, directorio, "", "") {}

Programa::Programa(const std::string &home, const std::string &directorio, const std::string &red,
                   const std::string &bus)
{
    std::string binario = Ruta_Binario();
    // Named network namespaces, as made by `ip netns`, appear under this directory.
    std::string fichero_red = "/run/netns/" + red;
    pid = fork();
    if (pid == 0) {
        // Only the child changes namespace; the test stays in its own. With `red` empty, both the
        // network and the bus address are inherited and `bus` is not used.
        if (!red.empty()) {
            int fd = open(fichero_red.c_str(), O_RDONLY | O_CLOEXEC);
            // Status 126 tells a namespace failure from 127, a failed chdir or exec. _exit avoids
            // running the test process's exit handlers and flushing its copied buffers.
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                _exit(126);
            // The address names a socket that does not exist, so the program finds no system bus
            // instead of the inherited one.
            if (bus.empty())
                setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/parlox-sin-bus", 1);
            else
                setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
        }
        setenv("HOME", home.c_str(), 1);
        // Its widgets on the accessibility bus, for the tests to find by name.
        setenv("GTK_MODULES", "gail:atk-bridge", 1);
        if (chdir(directorio.c_str()) != 0)
            _exit(127);
        // exec keeps the process id, so signals, waitpid and the window searches by pid reach the
        // program itself.
        execl(binario.c_str(), binario.c_str(), (char *)NULL);
        _exit(127);
    }
}

Programa::~Programa()
{
    // Once reaped, the id may belong to another process, so it must not be signalled. The test for
    // a positive pid matters after a failed fork: kill with -1 would signal every process it can.
    if (pid > 0 && !terminado) {
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
}

unsigned long Programa::Esperar_Ventana(int ms)
{
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Gives up at once if the program exits, without using up the rest of the time.
    while (std::chrono::steady_clock::now() < fin && Vivo()) {
        // --all demands that every criterion match, and the anchored name leaves out windows whose
        // title merely contains the word.
        std::string id = Ejecutar("timeout 10 xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                  " --name '^Parlox$' 2>/dev/null | head -n 1");
        if (!id.empty()) {
            // Mapped is not yet serving: the first start on a fresh accessibility bus holds the
            // program until the bus's registry answers.
            int quedan = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                             fin - std::chrono::steady_clock::now()).count();
            // At least a second is allowed: with 200 ms left the script still gets 1000, so the
            // whole call can outlast `ms`.
            if (!Atspi({"esperar", "Parlox"}, std::max(quedan, 1000)).Hecho())
                return 0;
            ventana = std::stoul(id);
            return ventana;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

void Programa::Teclas(const std::string &teclas) { Teclas_En(ventana, teclas); }

std::vector<std::string> Programa::Filas(const std::string &ventana, const std::string &lista, int ms)
{
    Respuesta_Atspi r = Atspi({"filas", ventana, lista}, ms);
    // Marks the test as failed but does not stop it, so that an unreadable list is not mistaken
    // for an empty one.
    if (!r.Hecho())
        ADD_FAILURE() << "no se pudo leer la lista '" << lista << "' de '" << ventana << "' (atspi.py: " << r.estado
                      << ")";
    return Lineas(r.salida);
}

std::vector<unsigned long> Programa::Ventanas_Visibles()
{
    // xdotool's search also fails when it finds nothing, so it cannot say "none is mapped": all the
    // program's windows are listed, mapped or not, and must include the main one; then each one's
    // map state is read, and any read that fails fails the whole.
    std::string orden = "ids=$(timeout 10 xdotool search --all --pid " + std::to_string(pid) +
                        " --name '' 2>/dev/null) || exit 1; "
                        "for id in $ids; do e=$(timeout 10 xwininfo -id $id 2>/dev/null) || exit 1; "
                        "case \"$e\" in *'Map State: IsViewable'*) echo $id ;; esac; done";
    // The spaces around the ids make the match whole: looking for 12 does not find 123. Before
    // Esperar_Ventana has set `ventana`, this check is left out.
    if (ventana != 0)
        orden += "; echo \" $ids \" | tr '\\n' ' ' | grep -q ' " + std::to_string(ventana) + " ' || exit 2";
    // A window closing between the two reads fails the second one: the whole is read again.
    int estado = -1;
    std::string salida;
    // `estado` decides, not the output, as a good read with no mapped window also prints nothing.
    for (int intento = 0; intento < 3 && estado != 0; intento++)
        salida = Ejecutar(orden, &estado);
    std::istringstream ids(salida);
    std::vector<unsigned long> ventanas;
    unsigned long id;
    while (ids >> id)
        ventanas.push_back(id);
    // An exit is reported even after a good read, so that an empty list means hidden windows and
    // not a dead program.
    if (estado != 0 || !Vivo())
        ADD_FAILURE() << "no se pudieron leer las ventanas del programa " << pid
                      << (Vivo() ? "" : " (ha terminado)") << " (" << estado << ")";
    return ventanas;
}

bool Programa::Ventana_Principal_Visible()
{
    for (unsigned long id : Ventanas_Visibles())
        if (id == ventana)
            return true;
    return false;
}

void Programa::Mover(int x, int y)
{
    Ejecutar("timeout 10 xdotool windowmove " + std::to_string(ventana) + " " + std::to_string(x) + " " +
             std::to_string(y) + " >/dev/null 2>&1");
}

// Fills the message box over the accessibility bus and gives it the focus, so that the real Return
// key lands there. No step's result is checked; the caller has to look for the effect.
void Programa::Decir(const std::string &texto)
{
    Atspi({"escribir", "Parlox", "Mensaje", texto});
    Atspi({"foco", "Parlox", "Mensaje"});
    Teclas("Return");
}

// A single look without waiting. -1 can only mean still running, since exit codes go from 0 to 255
// and death by a signal is stored as -2.
bool Programa::Vivo() { return Esperar_Salida(0) == -1; }

int Programa::Esperar_Salida(int ms)
{
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!terminado) {
            int st;
            // WNOHANG returns 0 while the child runs. Once it is reaped, later calls answer from
            // `estado` and do not wait on the id again.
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
