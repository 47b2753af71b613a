// Helpers the fuzz targets share: the display form of a text and the whole of a text buffer.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "util.hpp"

static inline std::string Visible(const char *texto)
{
    char *v = Texto_Visible(texto);
    std::string s = v;
    g_free(v);
    return s;
}

static inline std::string Texto_Del_Buffer(GtkTextBuffer *buffer)
{
    GtkTextIter inicio, fin;
    gtk_text_buffer_get_bounds(buffer, &inicio, &fin);
    char *t = gtk_text_buffer_get_text(buffer, &inicio, &fin, TRUE);
    std::string s = t;
    g_free(t);
    return s;
}
