// Helpers the fuzz targets share: the display form of a text and of a name, and the whole of a text
// buffer.
#pragma once

#include <errno.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <chrono>

#include <string>

#include "util.hpp"

static inline std::string Visible(const char *texto)
{
    char *v = Texto_Visible(texto);
    std::string s = v;
    g_free(v);
    return s;
}

// A nick as the conversation shows it.
static inline std::string Nombre(const char *nombre)
{
    char *v = Nombre_Visible(nombre);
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

// Waits up to `ms` for `eventos` on `fd`. A signal (libFuzzer's timer) only shortens the wait
// still to go, it does not end it.
static inline bool Esperar_Evento(int fd, short eventos, int ms)
{
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p = {fd, eventos, 0};
        int quedan = (int)std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
        int r = poll(&p, 1, quedan > 0 ? quedan : 0);
        if (r >= 0)
            return r == 1 && (p.revents & (eventos | POLLERR | POLLHUP));
        if (errno != EINTR)
            return false;
    }
}
