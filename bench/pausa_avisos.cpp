// The longest main-loop iteration while mentions are notified, with the notification service
// answering and with it stopped (SIGSTOP): a private session bus (dbus-daemon) and the scripted
// service of the tests, a window that is never the active one (no window manager), and one mention
// every 500 ms as the tick would make it. The longest iteration is the longest gap between two runs
// of a 10 ms timeout.
//   bench/correr.sh build-bench/bench/pausa_avisos [SEGUNDOS_PARADO]
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "avisos.hpp"

static const std::string GUION = std::string(PARLOX_FUENTES) + "/tests/servidor_notificaciones.py";

static void Morir_Con_El_Padre(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

// Starts `argv` with its standard output on a pipe and returns its first line ("" if none came).
static std::string Arrancar(const char **argv, GPid *pid)
{
    int salida;
    GError *error = NULL;
    if (!g_spawn_async_with_pipes(NULL, (char **)argv, NULL, (GSpawnFlags)(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                                  Morir_Con_El_Padre, NULL, pid, NULL, &salida, NULL, &error)) {
        fprintf(stderr, "%s: %s\n", argv[0], error->message);
        exit(1);
    }
    std::string linea;
    pollfd p = {salida, POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(salida, &c, 1) == 1 && c != '\n')
        linea += c;
    close(salida);
    return linea;
}

static gint64 ultimo, peor;

static gboolean Latido(gpointer)
{
    gint64 ahora = g_get_monotonic_time();
    if (ahora - ultimo > peor)
        peor = ahora - ultimo;
    ultimo = ahora;
    return G_SOURCE_CONTINUE;
}

static int menciones;

static gboolean Tick(gpointer)
{
    char texto[64];
    g_snprintf(texto, sizeof texto, "ana, mensaje %d", ++menciones);
    Avisar_Mencion("pepe", texto);
    return G_SOURCE_CONTINUE;
}

// Runs the main loop for `segundos` and returns its longest iteration in milliseconds.
static double Medir(double segundos)
{
    gint64 fin = g_get_monotonic_time() + (gint64)(segundos * 1e6);
    ultimo = g_get_monotonic_time();
    peor = 0;
    while (g_get_monotonic_time() < fin)
        g_main_context_iteration(NULL, TRUE);
    return peor / 1000.0;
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

    Medir(2);  // the bus and the service's capabilities
    int antes = Notify_Recibidos(registro);
    double sin_pausa = Medir(10);
    printf("servicio atendiendo, 10 s: iteracion mas larga %.1f ms (%d avisos recibidos)\n", sin_pausa,
           Notify_Recibidos(registro) - antes);
    kill(servicio, SIGSTOP);
    int menciones_antes = menciones;
    double con_pausa = Medir(parado);
    printf("servicio parado (SIGSTOP), %.0f s: iteracion mas larga %.1f ms (%d menciones)\n", parado, con_pausa,
           menciones - menciones_antes);
    antes = Notify_Recibidos(registro);
    kill(servicio, SIGCONT);
    double despues = Medir(5);
    printf("servicio reanudado, 5 s: iteracion mas larga %.1f ms (%d avisos recibidos)\n", despues,
           Notify_Recibidos(registro) - antes);

    Terminar_Avisos();
    kill(servicio, SIGTERM);
    waitpid(servicio, NULL, 0);
    kill(bus, SIGTERM);
    waitpid(bus, NULL, 0);
    std::string orden = "rm -rf '" + dir + "'";
    return system(orden.c_str()) == 0 ? 0 : 1;
}
