#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "ventana_principal.hpp"

// Sends `flujo` into `nombre` in the working directory; on any failure it stays where it was. A
// stream that was closed at start gets /dev/null instead, so that nothing opened later (the X
// connection) takes its descriptor and receives the diagnostics.
static void Redirigir(FILE *flujo, char *ruta, size_t tam, const char *nombre)
{
    int destino = fileno(flujo);
    int fd = -1;
    // Open first and swap the descriptor only on success: freopen would close the stream even
    // when the new file cannot be opened.
    if (getcwd(ruta, tam - sizeof "/stderr.txt") != NULL) {
        g_strlcat(ruta, nombre, tam);
        // Readable by the user alone when made here: other users have no business with what the
        // network did. A file that is already there keeps the mode it has.
        fd = open(ruta, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (fd < 0 && fcntl(destino, F_GETFD) < 0)
        fd = open("/dev/null", O_WRONLY);
    if (fd < 0)
        return;
    fflush(flujo);
    // With the stream closed at start the file already got its descriptor: closing it would
    // leave the stream closed again.
    if (fd != destino) {
        dup2(fd, destino);
        close(fd);
    }
    setvbuf(flujo, NULL, _IOLBF, 0);  // diagnostics reach the file line by line
}

int main()
{
    static char stdoutPath[PATH_MAX + sizeof "/stdout.txt"];
    static char stderrPath[PATH_MAX + sizeof "/stderr.txt"];
    Redirigir(stdout, stdoutPath, sizeof stdoutPath, "/stdout.txt");
    Redirigir(stderr, stderrPath, sizeof stderrPath, "/stderr.txt");

    // A file that outgrows the size limit fails its write, which each writer reports and survives
    // (the settings keep their old file, the history its waiting lines), instead of ending the
    // program.
    signal(SIGXFSZ, SIG_IGN);

    gtk_set_locale();
    gtk_init(NULL, NULL);

    gtk_widget_show(create_Ventana_Principal());
    gtk_main();
    return 0;
}
