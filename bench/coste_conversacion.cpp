// Instructions one append to the conversation costs, with the layout and drawing it leaves for the
// main loop, at several conversation lengths. Counted by callgrind, so the figures do not depend on
// what else the machine is doing; bench/coste_conversacion.sh runs it and prints one append's
// instructions for each length.
#include <gtk/gtk.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "comun.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventana_principal.hpp"

static const char LINEA_60[] = "hola a todos, esta es una linea de sesenta bytes de charla..";
constexpr int APPENDS = 20;

static void Llenar(int lineas)
{
    gtk_text_buffer_set_text(Buffer(), "", 0);
    Drenar();
    for (int i = 0; i < lineas; i++) {
        PrintCadena("peer042", LINEA_60);
        if (i % 1000 == 999)
            Drenar();
    }
    Drenar();
}

int main(int argc, char **argv)
{
    char plantilla[] = "/tmp/parlox-coste-XXXXXX";
    GtkWidget *ventana = Abrir_Ventana(plantilla);
    if (ventana == NULL)
        return 1;

    for (int a = 1; a < argc; a++) {
        int lineas = atoi(argv[a]);
        Llenar(lineas);
        char nombre[64];
        g_snprintf(nombre, sizeof nombre, "lineas_%d", lineas);
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (int i = 0; i < APPENDS; i++) {
            CALLGRIND_TOGGLE_COLLECT;
            PrintCadena("peer007", LINEA_60);
            Drenar();
            CALLGRIND_TOGGLE_COLLECT;
            // The appended line goes again, outside the count: every append sees the same length.
            GtkTextIter ini, fin;
            gtk_text_buffer_get_iter_at_line(Buffer(), &ini, lineas);
            gtk_text_buffer_get_end_iter(Buffer(), &fin);
            gtk_text_buffer_delete(Buffer(), &ini, &fin);
            Drenar();
        }
        CALLGRIND_DUMP_STATS_AT(nombre);
        CALLGRIND_STOP_INSTRUMENTATION;
    }
    gtk_widget_destroy(ventana);
    std::filesystem::remove_all(plantilla);
    return 0;
}
