/*
 * Keeps a one-line text record beside the history file, with the author id in hex and how many
 * numbers were reserved under it, and checks a file's own id and reservation against it. Both
 * functions build the same 32 hex digits, so the format must change in both together.
 */
#include "historial_continuidad.hpp"

#include <cstdio>
#include <cstring>

#include "historial_comun.hpp"

static char *Ruta_Registro(const char *ruta) { return g_strconcat(ruta, ".reserva", NULL); }

int Continuidad_Probada(const char *ruta, const guint8 *autor, guint64 reservada)
{
    char *fichero = Ruta_Registro(ruta);
    char *contenido = NULL;
    gsize largo = 0;
    int leido = g_file_get_contents(fichero, &contenido, &largo, NULL);
    g_free(fichero);
    if (!leido)
        return 0;
    // "<author id in hex> <numbers reserved>\n"
    char esperado[2 * LONG_AUTOR_HISTORIAL + 1];
    for (int i = 0; i < LONG_AUTOR_HISTORIAL; i++)
        g_snprintf(esperado + 2 * i, 3, "%02x", autor[i]);
    int probada = 0;
    // The 32 digits end at index 31, the space is at 32 and the number starts at 33, so at least
    // 34 bytes are needed.
    if (largo > sizeof esperado && memcmp(contenido, esperado, 2 * LONG_AUTOR_HISTORIAL) == 0 &&
        contenido[2 * LONG_AUTOR_HISTORIAL] == ' ') {
        const char *numero = contenido + 2 * LONG_AUTOR_HISTORIAL + 1;
        char *fin = NULL;
        guint64 anotada = g_ascii_strtoull(numero, &fin, 10);
        // The newline must follow the digits directly, so a record cut short proves nothing. A
        // record of 500 against a reservation of 400 gives 0.
        probada = fin != numero && *fin == '\n' && anotada <= reservada;
    }
    g_free(contenido);
    return probada;
}

int Anotar_Reserva(const char *ruta, const guint8 *autor, guint64 reservada)
{
    // The longest record takes 32 digits, a space, 20 digits, a newline and the terminator: 55 of
    // these 64 bytes.
    char texto[2 * LONG_AUTOR_HISTORIAL + 32];
    for (int i = 0; i < LONG_AUTOR_HISTORIAL; i++)
        g_snprintf(texto + 2 * i, 3, "%02x", autor[i]);
    g_snprintf(texto + 2 * LONG_AUTOR_HISTORIAL, sizeof texto - 2 * LONG_AUTOR_HISTORIAL,
               " %" G_GUINT64_FORMAT "\n", reservada);
    char *fichero = Ruta_Registro(ruta);
    GError *error = NULL;
    int ok = g_file_set_contents_full(fichero, texto, -1, G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error);
    if (!ok) {
        printf("No se pudo anotar la reserva del historial en %s: %s\n", fichero, error->message);
        fflush(stdout);
        g_error_free(error);
    }
    g_free(fichero);
    return ok;
}
