#include <gtk/gtk.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "interface.hpp"

// Sends `flujo` into `nombre` in the working directory; on any failure it stays where it was.
static void Redirigir(FILE *flujo, char *ruta, size_t tam, const char *nombre)
{
    if (getcwd(ruta, tam - sizeof "/stderr.txt") == NULL)
        return;
    g_strlcat(ruta, nombre, tam);
    // Open first and swap the descriptor only on success: freopen would close the stream even
    // when the new file cannot be opened.
    int fd = open(ruta, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    fflush(flujo);
    dup2(fd, fileno(flujo));
    close(fd);
    setvbuf(flujo, NULL, _IOLBF, 0);  // diagnostics reach the file line by line
}

int main()
{
    static char stdoutPath[PATH_MAX + sizeof "/stdout.txt"];
    static char stderrPath[PATH_MAX + sizeof "/stderr.txt"];
    Redirigir(stdout, stdoutPath, sizeof stdoutPath, "/stdout.txt");
    Redirigir(stderr, stderrPath, sizeof stderrPath, "/stderr.txt");

    gtk_set_locale();
    gtk_init(NULL, NULL);

    gtk_widget_show(create_Ventana_Principal());
    gtk_main();
    return 0;
}
