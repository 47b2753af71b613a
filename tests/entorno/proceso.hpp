// A helper process for tests and benchmarks (a bus, a scripted service): started with its standard
// output on a pipe, its first line read back, and killed with the process that started it however
// that one ends. Only GLib: the benchmarks use it without GoogleTest.
#pragma once

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

// Starts `argv` (ending in NULL; searched in PATH), not reaped by GLib, and reads its first line,
// waiting at most 10 s for each byte. False, with `error` said, when it could not be started.
inline bool Arrancar_Proceso(const char *const *argv, GPid *pid, std::string *primera_linea, std::string *error)
{
    int salida;
    GError *fallo = NULL;
    auto morir_con_el_padre = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); };
    if (!g_spawn_async_with_pipes(NULL, (char **)argv, NULL, (GSpawnFlags)(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                                  morir_con_el_padre, NULL, pid, NULL, &salida, NULL, &fallo)) {
        *error = fallo->message;
        g_error_free(fallo);
        return false;
    }
    std::string linea;
    pollfd p = {salida, POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(salida, &c, 1) == 1 && c != '\n')
        linea += c;
    close(salida);
    *primera_linea = linea;
    return true;
}
