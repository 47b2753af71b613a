// The longest main-loop stall while host a's avahi-daemon or its system bus is stopped (SIGSTOP):
// the real main window (its show handler starts discovery, its 500 ms tick runs), a client of that
// daemon, starting discovery, changing the nick or stopping discovery (what quitting does) while
// the service stands still. A thread of this program lets the service go on after PAUSA_MS,
// whatever the main thread is doing; then the time until the announcement holds again is taken
// too. Needs root.
//   bench/correr.sh build-bench/bench/servicio_parado [RONDAS] [PAUSA_MS]
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comun.hpp"
#include "configuracion.hpp"
#include "descubrimiento_pruebas.hpp"
#include "util.hpp"
#include "ventana_principal.hpp"

using Reloj = std::chrono::steady_clock;

static double Ms(Reloj::time_point desde) { return std::chrono::duration<double, std::milli>(Reloj::now() - desde).count(); }

static double peor_ms;  // the longest iteration or call on the main thread since it was reset

static void Medir(const std::function<void()> &f)
{
    auto inicio = Reloj::now();
    f();
    peor_ms = std::max(peor_ms, Ms(inicio));
}

// Iterates the main loop, each iteration timed, until `condicion` holds or `ms` pass.
static bool Girar(const std::function<bool()> &condicion, int ms)
{
    auto inicio = Reloj::now();
    for (;;) {
        while (g_main_context_pending(NULL))
            Medir([] { g_main_context_iteration(NULL, FALSE); });
        if (condicion())
            return true;
        if (Ms(inicio) > ms)
            return false;
        g_usleep(1000);
    }
}

static pid_t Pid(const std::string &dir, const std::string &que)
{
    FILE *f = fopen((dir + "/pids").c_str(), "r");
    pid_t pid = 0, leido;
    char quien[32], cual[32];
    while (f && fscanf(f, "%d %31s %31s", &leido, quien, cual) == 3)
        if (std::string(quien) == "a" && que == cual && kill(leido, 0) == 0)
            pid = leido;
    if (f)
        fclose(f);
    return pid;
}

int main(int argc, char **argv)
{
    int rondas = argc > 1 ? atoi(argv[1]) : 5;
    int pausa_ms = argc > 2 ? atoi(argv[2]) : 5000;
    std::string dir = Montar_Red("/tmp/parlox-parado-XXXXXX", " a");
    if (dir.empty())
        return 1;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/a/bus").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    if (chdir(dir.c_str()) != 0)
        return 1;
    gtk_init(NULL, NULL);
    gtk_widget_show(create_Ventana_Principal());
    if (!Girar([] { return is_Anunciado() == 1; }, 20000)) {
        fprintf(stderr, "no llega a anunciarse\n");
        return 1;
    }

    struct Escena {
        const char *que;
        std::function<void()> antes, durante;
    } escenas[] = {
        {"arranque", [] { Parar_Descubrimiento(); }, [] { Iniciar_Descubrimiento(); }},
        {"cambio de nick", [] {},
         [] {
             static int n;
             Set_Nombre(("Nick " + std::to_string(++n)).c_str());
             Actualizar_Descubrimiento();
         }},
        {"salir (Parar_Descubrimiento)", [] {}, [] { Parar_Descubrimiento(); }},
    };
    int fallos = 0;
    for (const char *servicio : {"avahi", "dbus"}) {
        for (Escena &e : escenas) {
            std::vector<double> peores, vueltas;
            for (int r = 0; r < rondas; r++) {
                e.antes();
                Girar([] { return false; }, 1500);  // what it asked of the daemon is done
                pid_t pid = Pid(dir, servicio);
                peor_ms = 0;
                kill(pid, SIGSTOP);
                std::thread seguir([pid, pausa_ms] {
                    g_usleep(pausa_ms * 1000);
                    kill(pid, SIGCONT);
                });
                auto inicio = Reloj::now();
                Medir(e.durante);
                Girar([] { return false; }, pausa_ms - (int)Ms(inicio) + 100);
                seguir.join();
                peores.push_back(peor_ms);
                // Back to announcing (stopping leaves nothing to wait for: start again).
                auto vuelta = Reloj::now();
                Iniciar_Descubrimiento();
                bool ok = Girar([] {
                    char nick[TAM_NOMBRE_USUARIO];
                    Get_Nombre(nick);
                    return is_Anunciado() == 1 && strcmp(Get_Nombre_Anunciado(), nick) == 0;
                }, 60000);
                vueltas.push_back(ok ? Ms(vuelta) : -1);
                fallos += !ok;
            }
            printf("%-6s parado, %-30s peor iteracion: mediana %.1f ms, max %.1f ms; anunciado de nuevo %.0f ms "
                   "tras seguir (mediana de %d)\n",
                   servicio, e.que, Mediana(peores), *std::max_element(peores.begin(), peores.end()),
                   Mediana(vueltas), rondas);
            fflush(stdout);
        }
    }
    Parar_Descubrimiento();
    Desmontar_Red(dir);
    return fallos != 0;
}
