// Time from another copy's start to its row in this copy's open contact book, with no address
// typed: the real program B started on test host b (its own avahi-daemon), this process as copy A
// (the real main window and contact book, a client of host a's daemon). Also the time from B's
// quit (SIGTERM, so its bus connection drops as at any exit) to its row leaving. Needs root.
//   bench/correr.sh build-bench/bench/tiempo_descubrimiento build/parlox [RONDAS]
#include <gtk/gtk.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ventana_agenda.hpp"
#include "ventana_principal.hpp"
#include "descubrimiento.hpp"
#include "comun.hpp"
#include "support.hpp"

static bool Listado(const std::string &fila)
{
    if (!estado_ventana_agenda)
        return false;
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(lookup_widget(ventana_agenda, "lista_agenda")));
    GtkTreeIter iter;
    for (int sigue = gtk_tree_model_get_iter_first(modelo, &iter); sigue; sigue = gtk_tree_model_iter_next(modelo, &iter)) {
        char *nombre;
        gtk_tree_model_get(modelo, &iter, 2, &nombre, -1);
        bool igual = fila == nombre;
        g_free(nombre);
        if (igual)
            return true;
    }
    return false;
}

// Runs the main loop until `fila` is listed (or not), at most `ms`; the milliseconds it took, -1 if never.
static double Esperar(const std::string &fila, bool listado, std::chrono::steady_clock::time_point desde, int ms)
{
    for (;;) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        double pasado = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - desde).count();
        if (Listado(fila) == listado)
            return pasado;
        if (pasado > ms)
            return -1;
        g_usleep(2000);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "uso: %s PARLOX [RONDAS]\n", argv[0]);
        return 2;
    }
    std::string binario = argv[1];
    int rondas = argc > 2 ? atoi(argv[2]) : 10;
    std::string dir = Montar_Red("/tmp/parlox-tiempo-XXXXXX", " a b");
    if (dir.empty())
        return 1;
    std::string red_b = Leer(dir + "/prefijo") + "b";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/a/bus").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    if (chdir(dir.c_str()) != 0)
        return 1;

    gtk_init(NULL, NULL);
    gtk_widget_show(create_Ventana_Principal());
    Boton_anhadir_peer_clicked(NULL, NULL);

    std::vector<double> llegadas, salidas;
    for (int r = 0; r < rondas; r++) {
        std::string home = dir + "/b" + std::to_string(r);
        std::string nick = "Beto" + std::to_string(r);
        mkdir(home.c_str(), 0755);
        FILE *f = fopen((home + "/.parlox.conf").c_str(), "w");
        fprintf(f, "NOMBRE \"%s\"\n", nick.c_str());
        fclose(f);
        auto inicio = std::chrono::steady_clock::now();
        pid_t b = fork();
        if (b == 0) {
            int fd = open(("/run/netns/" + red_b).c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0 || chdir(home.c_str()) != 0)
                _exit(126);
            setenv("HOME", home.c_str(), 1);
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/b/bus").c_str(), 1);
            execl(binario.c_str(), binario.c_str(), (char *)NULL);
            _exit(127);
        }
        double llegada = Esperar(nick + " (en la red)", true, inicio, 20000);
        kill(b, SIGTERM);
        auto fin = std::chrono::steady_clock::now();
        waitpid(b, NULL, 0);
        double salida = Esperar(nick + " (en la red)", false, fin, 20000);
        printf("ronda %d: listado en %.0f ms, fuera de la lista %.0f ms tras salir\n", r + 1, llegada, salida);
        fflush(stdout);
        llegadas.push_back(llegada);
        salidas.push_back(salida);
    }
    printf("mediana de %d: listado en %.0f ms (min %.0f, max %.0f); fuera de la lista en %.0f ms\n", rondas,
           Mediana(llegadas), *std::min_element(llegadas.begin(), llegadas.end()),
           *std::max_element(llegadas.begin(), llegadas.end()), Mediana(salidas));
    Parar_Descubrimiento();  // withdraws A before the network goes
    Desmontar_Red(dir);
    return 0;
}
