// Start-up as a user sees it: the moment the X server maps a program's window.
#pragma once

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstring>

inline double Ms_Desde_Mapeo(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Waits, with the root window's substructure events selected, for the map of a toplevel titled
// `titulo`. Milliseconds since `t0`, or -1 after `ms_max`.
inline double Esperar_Mapeo(Display *pantalla, const char *titulo, std::chrono::steady_clock::time_point t0,
                            int ms_max)
{
    while (Ms_Desde_Mapeo(t0) < ms_max) {
        while (XPending(pantalla)) {
            XEvent ev;
            XNextEvent(pantalla, &ev);
            if (ev.type != MapNotify)
                continue;
            char *nombre = NULL;
            bool es = XFetchName(pantalla, ev.xmap.window, &nombre) && nombre && strcmp(nombre, titulo) == 0;
            if (nombre)
                XFree(nombre);
            if (es)
                return Ms_Desde_Mapeo(t0);
        }
        pollfd p = {ConnectionNumber(pantalla), POLLIN, 0};
        poll(&p, 1, 5);
    }
    return -1;
}
