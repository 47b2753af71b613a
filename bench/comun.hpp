// What the benchmarks on the real main window share.
#pragma once

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "support.hpp"
#include "util.hpp"

// Runs every pending main-loop event, including layout and redraws, then waits for the X server to
// have drawn them.
inline void Drenar()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    gdk_flush();
}

inline GtkTextBuffer *Buffer()
{
    return gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(Get_Main_Window(), "Texto_conversacion")));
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
