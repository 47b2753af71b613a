// Writes a history of N generated chat lines for the benchmarks, in the program's own format: the
// file is made by the history module (schema, room), then the lines go in through the same table
// and triggers the program writes, in one transaction.
//
//   generar_historial DIRECTORIO N [LLAVE [IDENTIFICADAS]]
//       DIRECTORIO/parlox/historial.sqlite3 (as with XDG_DATA_HOME=DIRECTORIO), N lines of the room
//       of LLAVE (the built-in key by default, "" for it too), one every 1..60 s up to now. Words
//       follow a Zipf law over a made-up vocabulary; "hola" is in about one line in three and
//       "ornitorrinco" in one line in 100,000, the common and the rare word the benchmark searches.
//       The last IDENTIFICADAS lines (0 by default) carry identities, one author per nick ("ana"'s
//       lines are this installation's), and are spread over the last 23 hours.
#include <glib.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configuracion.hpp"
#include "historial.hpp"
#include "historial_lineas.hpp"

static const char *const SILABAS[] = {"ma", "ne", "so", "la", "ti", "ca", "ro", "pe", "du", "fi", "gar", "mon",
                                      "ñe", "ción", "tra", "bla", "es", "ver", "qui", "zu", "lo", "pa", "cho", "rí"};
static const char *const NICKS[] = {"ana", "pepe", "Rocío", "luis", "marta", "Invitado", "jordi", "nuria"};

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "uso: %s DIRECTORIO N [LLAVE]\n", argv[0]);
        return 2;
    }
    long n = atol(argv[2]);
    const char *llave = argc > 3 && *argv[3] != '\0' ? argv[3] : LLAVE_HANDSHAKE;
    long identificadas = argc > 4 ? MIN(atol(argv[4]), n) : 0;
    g_setenv("XDG_DATA_HOME", argv[1], TRUE);

    // The module makes the file and the room with one line.
    Iniciar_Historial(llave, NULL, NULL);
    Guardar_Linea(llave, "ana", "hola", 1, 0);
    if (!Vaciar_Historial(10000)) {
        fprintf(stderr, "no se pudo crear el historial\n");
        return 1;
    }
    Terminar_Historial(5000);
    char *ruta = Ruta_Historial();

    GRand *azar = g_rand_new_with_seed(26);
    std::vector<std::string> vocabulario;
    for (int i = 0; i < 5000; i++) {
        std::string palabra;
        int silabas = 1 + g_rand_int_range(azar, 0, 4);
        for (int s = 0; s < silabas; s++)
            palabra += SILABAS[g_rand_int_range(azar, 0, G_N_ELEMENTS(SILABAS))];
        vocabulario.push_back(palabra);
    }
    // Zipf: rank r is drawn with weight 1/r, through the cumulative table.
    std::vector<double> acumulado(vocabulario.size());
    double total = 0;
    for (size_t r = 0; r < vocabulario.size(); r++)
        acumulado[r] = total += 1.0 / (r + 1);

    sqlite3 *db;
    if (sqlite3_open(ruta, &db) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", ruta, sqlite3_errmsg(db));
        return 1;
    }
    // Authors: the installation's for "ana", one made up for each other nick.
    guint8 autores[G_N_ELEMENTS(NICKS)][LONG_AUTOR_HISTORIAL];
    guint64 secuencias[G_N_ELEMENTS(NICKS)] = {};
    for (guint k = 0; k < G_N_ELEMENTS(NICKS); k++)
        memset(autores[k], 0xa0 + k, LONG_AUTOR_HISTORIAL);
    sqlite3_stmt *propio;
    sqlite3_prepare_v2(db, "SELECT autor FROM instalacion", -1, &propio, NULL);
    if (sqlite3_step(propio) != SQLITE_ROW || sqlite3_column_bytes(propio, 0) != LONG_AUTOR_HISTORIAL) {
        fprintf(stderr, "%s: sin identificador de autor\n", ruta);
        return 1;
    }
    memcpy(autores[0], sqlite3_column_blob(propio, 0), LONG_AUTOR_HISTORIAL);
    sqlite3_finalize(propio);

    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", NULL, NULL, NULL);
    sqlite3_stmt *insertar;
    sqlite3_prepare_v2(db,
                       "INSERT INTO lineas(momento, sala, nick, propia, cifrada, texto, autor, secuencia, momento_autor)"
                       " SELECT ?, sala, ?, ?, ?, ?, ?, ?, ? FROM lineas WHERE id = 1",
                       -1, &insertar, NULL);
    const gint64 ventana = (gint64)23 * 3600 * G_USEC_PER_SEC;
    gint64 momento = g_get_real_time() - ventana - (gint64)(n - identificadas) * 31 * G_USEC_PER_SEC;
    // The identified lines are spread evenly over the last 23 hours.
    long long bytes_texto = 0;
    long raras = 0, comunes = 0;
    for (long i = 0; i < n; i++) {
        std::string texto;
        int palabras = 3 + g_rand_int_range(azar, 0, 15);
        for (int p = 0; p < palabras; p++) {
            double x = g_rand_double(azar) * total;
            size_t r = std::lower_bound(acumulado.begin(), acumulado.end(), x) - acumulado.begin();
            texto += (p ? " " : "") + vocabulario[std::min(r, vocabulario.size() - 1)];
        }
        if (g_rand_double(azar) < 0.33) {
            texto = "hola " + texto;
            comunes++;
        }
        if (g_rand_int_range(azar, 0, 100000) == 0) {
            texto += " ornitorrinco";
            raras++;
        }
        int k = g_rand_int_range(azar, 0, G_N_ELEMENTS(NICKS));
        const char *nick = NICKS[k];
        int con_autor = i >= n - identificadas;
        if (i == n - identificadas)
            momento = MAX(momento, g_get_real_time() - ventana);
        momento += con_autor ? ventana / identificadas : g_rand_int_range(azar, 1, 61) * G_USEC_PER_SEC;
        sqlite3_reset(insertar);
        sqlite3_bind_int64(insertar, 1, momento);
        sqlite3_bind_text(insertar, 2, nick, -1, SQLITE_STATIC);
        sqlite3_bind_int(insertar, 3, nick == NICKS[0]);
        sqlite3_bind_int(insertar, 4, g_rand_boolean(azar));
        sqlite3_bind_text(insertar, 5, texto.c_str(), -1, SQLITE_TRANSIENT);
        if (con_autor) {
            sqlite3_bind_blob(insertar, 6, autores[k], LONG_AUTOR_HISTORIAL, SQLITE_STATIC);
            sqlite3_bind_int64(insertar, 7, (sqlite3_int64)++secuencias[k]);
            sqlite3_bind_int64(insertar, 8, momento);
        } else {
            for (int c = 6; c <= 8; c++)
                sqlite3_bind_null(insertar, c);
        }
        if (sqlite3_step(insertar) != SQLITE_DONE) {
            fprintf(stderr, "linea %ld: %s\n", i, sqlite3_errmsg(db));
            return 1;
        }
        bytes_texto += texto.size();
    }
    sqlite3_finalize(insertar);
    sqlite3_exec(db, "COMMIT; INSERT INTO busqueda(busqueda) VALUES ('optimize'); PRAGMA wal_checkpoint(TRUNCATE)",
                 NULL, NULL, NULL);
    sqlite3_close(db);
    printf("%s: %ld lineas, %lld bytes de texto (%.1f por linea), %ld con \"hola\", %ld con \"ornitorrinco\"; %ld "
           "identificadas (%llu propias)\n",
           ruta, n, bytes_texto, (double)bytes_texto / n, comunes, raras, identificadas,
           (unsigned long long)secuencias[0]);
    g_free(ruta);
    g_rand_free(azar);
    return 0;
}
