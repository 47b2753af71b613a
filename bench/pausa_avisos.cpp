// The longest main-loop iteration while mentions are notified, with the notification service
// answering and with it stopped (SIGSTOP): a private session bus (dbus-daemon) and the scripted
// service of the tests, a window that is never the active one (no window manager), and one mention
// every 500 ms as the tick would make it. The longest iteration is the longest gap between two runs
// of a 10 ms timeout, given with the CPU time this thread used in it: on a loaded machine the wall
// time also holds the time the process waited for a core. The bare loop, without mentions, is the
// floor.
//   bench/correr.sh build-bench/bench/pausa_avisos [SEGUNDOS_PARADO]
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>

#include "avisos.hpp"
#include "proceso.hpp"

static const std::string GUION = std::string(PARLOX_FUENTES) + "/tests/entorno/servidor_notificaciones.py";

// Starts `argv` with its standard output on a pipe and returns its first line ("" if none came).
static std::string Arrancar(const char **argv, GPid *pid)
{
    std::string linea, error;
    if (!Arrancar_Proceso(argv, pid, &linea, &error)) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        exit(1);
    }
    return linea;
}

static gint64 Cpu_Hilo()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * G_USEC_PER_SEC + t.tv_nsec / 1000;
}

static gint64 ultimo, ultimo_cpu, peor, peor_cpu;  // µs

static gboolean Latido(gpointer)
{
    gint64 ahora = g_get_monotonic_time(), cpu = Cpu_Hilo();
    if (ahora - ultimo > peor) {
        peor = ahora - ultimo;
        peor_cpu = cpu - ultimo_cpu;
    }
    ultimo = ahora;
    ultimo_cpu = cpu;
    return G_SOURCE_CONTINUE;
}

static int menciones;
static int mencionar;

static gboolean Tick(gpointer)
{
    if (!mencionar)
        return G_SOURCE_CONTINUE;
    char texto[64];
    g_snprintf(texto, sizeof texto, "ana, mensaje %d", ++menciones);
    Avisar_Mencion("pepe", texto);
    return G_SOURCE_CONTINUE;
}

// Runs the main loop for `segundos`; its longest iteration is left in `peor` and `peor_cpu`.
static void Medir(double segundos)
{
    gint64 fin = g_get_monotonic_time() + (gint64)(segundos * 1e6);
    ultimo = g_get_monotonic_time();
    ultimo_cpu = Cpu_Hilo();
    peor = peor_cpu = 0;
    while (g_get_monotonic_time() < fin)
        g_main_context_iteration(NULL, TRUE);
}

static void Informar(const char *que)
{
    printf("%s: iteracion mas larga %.1f ms (CPU %.1f ms)\n", que, peor / 1000.0, peor_cpu / 1000.0);
}

static int Notify_Recibidos(const std::string &registro)
{
    gchar *texto = NULL;
    int n = 0;
    if (g_file_get_contents(registro.c_str(), &texto, NULL, NULL))
        for (const char *p = texto; (p = strstr(p, "('Notify'")) != NULL; p++)
            n++;
    g_free(texto);
    return n;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    double parado = argc > 1 ? atof(argv[1]) : 30;
    char plantilla[] = "/tmp/parlox-pausa-XXXXXX";
    std::string dir = mkdtemp(plantilla);
    std::string config = dir + "/bus.conf", registro = dir + "/llamadas";
    std::string texto = "<busconfig><type>session</type><listen>unix:abstract=parlox-pausa-" + std::to_string(getpid()) +
                        "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    g_file_set_contents(config.c_str(), texto.c_str(), -1, NULL);
    std::string opcion = "--config-file=" + config;
    const char *bus_argv[] = {"dbus-daemon", opcion.c_str(), "--nofork", "--print-address=1", NULL};
    GPid bus, servicio;
    std::string direccion = Arrancar(bus_argv, &bus);
    if (direccion.empty()) {
        fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", direccion.c_str(), 1);
    const char *servicio_argv[] = {"/usr/bin/python3", GUION.c_str(), registro.c_str(), "body", NULL};
    if (Arrancar(servicio_argv, &servicio) != "listo") {
        fprintf(stderr, "the scripted notification service did not start\n");
        return 1;
    }

    gtk_init(&argc, &argv);
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(ventana);
    Iniciar_Avisos(ventana);
    g_timeout_add(10, Latido, NULL);
    g_timeout_add(500, Tick, NULL);

    Medir(10);
    Informar("sin menciones, 10 s");
    mencionar = 1;
    Medir(2);  // the bus and the service's capabilities
    int antes = Notify_Recibidos(registro);
    Medir(10);
    Informar("una mencion cada 500 ms, servicio atendiendo, 10 s");
    printf("  %d avisos recibidos\n", Notify_Recibidos(registro) - antes);
    kill(servicio, SIGSTOP);
    int menciones_antes = menciones;
    Medir(parado);
    char que[80];
    g_snprintf(que, sizeof que, "servicio parado (SIGSTOP), %.0f s", parado);
    Informar(que);
    printf("  %d menciones\n", menciones - menciones_antes);
    antes = Notify_Recibidos(registro);
    kill(servicio, SIGCONT);
    Medir(5);
    Informar("servicio reanudado, 5 s");
    printf("  %d avisos recibidos\n", Notify_Recibidos(registro) - antes);

    Terminar_Avisos();
    kill(servicio, SIGTERM);
    waitpid(servicio, NULL, 0);
    kill(bus, SIGTERM);
    waitpid(bus, NULL, 0);
    std::string orden = "rm -rf '" + dir + "'";
    return system(orden.c_str()) == 0 ? 0 : 1;
}
