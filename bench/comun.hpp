// What the benchmarks on the real main window share.
#pragma once

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.hpp"
#include "util.hpp"
#include "conversacion.hpp"
#include "ventana_principal.hpp"

// Runs every pending main-loop event, including layout and redraws, then waits for the X server to
// have drawn them.
inline void Drenar()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    gdk_flush();
}

// Wall and CPU time of the process, in seconds.
inline double Ahora() { return g_get_monotonic_time() / 1e6; }

inline double Ahora_Cpu()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// As Drenar, the longest single iteration going to `peor` (seconds).
inline void Drenar_Midiendo(double *peor)
{
    for (;;) {
        double antes = Ahora();
        if (!gtk_events_pending())
            break;
        gtk_main_iteration_do(FALSE);
        *peor = std::max(*peor, Ahora() - antes);
    }
    gdk_flush();
}

inline GtkTextBuffer *Buffer()
{
    return gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(Get_Main_Window(), "Texto_conversacion")));
}

// The main window built and shown as the program starts, with HOME and the working directory a new
// directory made from `plantilla` ("/tmp/...-XXXXXX"), holding `configuracion` as its settings
// file when not NULL. NULL when the directory could not be made.
inline GtkWidget *Abrir_Ventana(char *plantilla, const char *configuracion = NULL)
{
    if (mkdtemp(plantilla) == NULL || chdir(plantilla) != 0) {
        perror("directorio temporal");
        return NULL;
    }
    setenv("HOME", plantilla, 1);
    if (configuracion != NULL) {
        FILE *f = fopen(".parlox.conf", "w");
        if (f != NULL) {
            fputs(configuracion, f);
            fclose(f);
        }
    }
    gtk_init(NULL, NULL);
    GtkWidget *ventana = create_Ventana_Principal();
    gtk_widget_show(ventana);
    Drenar();
    return ventana;
}

// A small file's text without its trailing line breaks; "" when it cannot be read.
inline std::string Leer(const std::string &ruta)
{
    std::string texto;
    FILE *f = fopen(ruta.c_str(), "r");
    if (f == NULL)
        return texto;
    char buf[256];
    while (fgets(buf, sizeof buf, f))
        texto += buf;
    fclose(f);
    while (!texto.empty() && texto.back() == '\n')
        texto.pop_back();
    return texto;
}

// The middle value (the mean of the two middle ones for an even count); -1 for none.
inline double Mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

#ifdef PARLOX_FUENTES
// Test hosts (tests/entorno/red_avahi.sh), each with its own system bus and avahi-daemon.
inline const std::string GUION_RED = std::string(PARLOX_FUENTES) + "/tests/entorno/red_avahi.sh";

// A child that is to run a copy on a test host: into the host's network (`red`, by name), with its
// bus and HOME, the working directory HOME, and its output in stdout.txt and stderr.txt there as the
// program's own. Ends the child (126) on any failure.
inline void Entrar_En_Host(const std::string &red, const std::string &bus, const std::string &home)
{
    int ns = open(("/run/netns/" + red).c_str(), O_RDONLY);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0 || chdir(home.c_str()) != 0)
        _exit(126);
    setenv("HOME", home.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    if (!freopen("stdout.txt", "w", stdout) || !freopen("stderr.txt", "w", stderr))
        _exit(126);
}

// Stops every daemon of the hosts, removes their namespaces and the directory.
inline void Desmontar_Red(const std::string &dir)
{
    if (system((GUION_RED + " abajo " + dir + " >/dev/null").c_str()) != 0)
        fprintf(stderr, "la red de pruebas no se desmonto del todo\n");
    system(("rm -rf " + dir).c_str());
}

// Builds the hosts named in `hosts` (" a b ...") in a new directory made from `plantilla`
// ("/tmp/...-XXXXXX"): the directory, or "" when the network could not be built (said on stderr).
inline std::string Montar_Red(const char *plantilla, const std::string &hosts)
{
    std::string nombre = plantilla;
    if (mkdtemp(nombre.data()) == NULL) {
        perror("mkdtemp");
        return "";
    }
    if (system((GUION_RED + " arriba " + nombre + hosts + " >/dev/null").c_str()) != 0) {
        fprintf(stderr, "no se pudo montar la red de pruebas\n");
        Desmontar_Red(nombre);
        return "";
    }
    return nombre;
}
#endif
