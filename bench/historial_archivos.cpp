// The file transfers' state in the history (historial_archivos), on a fresh file in a temporary
// directory:
//   - a taker's marks: one block verified every 10 ms (and, for a burst, a thousand at once) for
//     SEGUNDOS seconds, queued from the main loop as the room would: the transactions they took
//     (counted by a trigger on the file), the bytes the journal grew by, the longest main-loop turn
//     meanwhile and the calls' own cost, and the quit's time to the file closed;
//   - the read at start of a full room (MAX_OFERTAS_VISTAS offers seen, an own offer with a manifest
//     of 5 MB, 20 takings with every block held): from the call to the callback, and the longest
//     main-loop turn meanwhile.
//
//   historial_archivos [SEGUNDOS]   (default 10)
#include <glib.h>
#include <glib/gstdio.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "historial.hpp"
#include "historial_archivos.hpp"

static const char LLAVE[] = "Clave_banco";

static double Ms(gint64 us) { return us / 1000.0; }

// The longest main-loop turn while `hecho` is not set, measured by a 1 ms ticker.
struct Latido {
    gint64 ultimo = 0, mayor = 0;
};
static gboolean Latir(gpointer datos)
{
    Latido *l = (Latido *)datos;
    gint64 ahora = g_get_monotonic_time();
    if (l->ultimo != 0)
        l->mayor = MAX(l->mayor, ahora - l->ultimo);
    l->ultimo = ahora;
    return G_SOURCE_CONTINUE;
}

static long long Contar(const std::string &ruta, const char *sql)
{
    sqlite3 *db;
    sqlite3_stmt *c;
    long long n = -1;
    if (sqlite3_open_v2(ruta.c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &c, NULL) == SQLITE_OK) {
        if (sqlite3_step(c) == SQLITE_ROW)
            n = sqlite3_column_int64(c, 0);
        sqlite3_finalize(c);
    }
    sqlite3_close(db);
    return n;
}

static long long Tamanho(const std::string &ruta)
{
    struct stat st;
    return stat(ruta.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

static void Iterar_Hasta(const bool *hecho)
{
    while (!*hecho)
        g_main_context_iteration(NULL, TRUE);
}

struct Marcador {
    guint8 oferta[LONG_OFERTA_HISTORIAL];
    guint32 siguiente, ultimo;
    gint64 coste_mayor;
    bool hecho;
};

static gboolean Marcar(gpointer datos)
{
    Marcador *m = (Marcador *)datos;
    gint64 t0 = g_get_monotonic_time();
    Archivos_Marcar_Bloque(LLAVE, m->oferta, m->siguiente++);
    m->coste_mayor = MAX(m->coste_mayor, g_get_monotonic_time() - t0);
    if (m->siguiente < m->ultimo)
        return G_SOURCE_CONTINUE;
    m->hecho = true;
    return G_SOURCE_REMOVE;
}

static void Al_Leer(const Archivos_Historial *a, gpointer datos)
{
    printf("  leidas: %u ofertas vistas, %u propias, %u tomas\n", a->vistas->len, a->propias->len, a->tomas->len);
    *(bool *)datos = true;
}

int main(int argc, char **argv)
{
    int segundos = argc > 1 ? atoi(argv[1]) : 10;
    char plantilla[] = "/tmp/parlox-banco-XXXXXX";
    std::string dir = g_mkdtemp(plantilla);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    std::string ruta = dir + "/parlox/historial.sqlite3";
    Latido latido;
    g_timeout_add(1, Latir, &latido);

    guint8 tomada[LONG_OFERTA_HISTORIAL];
    memset(tomada, 't', sizeof tomada);
    Iniciar_Historial(LLAVE, NULL, NULL);
    Archivos_Guardar_Toma(LLAVE, tomada, "/d", 1, NULL);
    Vaciar_Historial(5000);
    Terminar_Historial(5000);
    sqlite3 *db;
    sqlite3_open(ruta.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE escrituras(n); CREATE TRIGGER contar AFTER UPDATE ON bloques_tomados"
                     " BEGIN INSERT INTO escrituras VALUES (1); END;",
                 NULL, NULL, NULL);
    sqlite3_close(db);

    Iniciar_Historial(LLAVE, NULL, NULL);
    Vaciar_Historial(5000);
    long long wal_antes = Tamanho(ruta + "-wal");
    Marcador m = {};
    memcpy(m.oferta, tomada, sizeof tomada);
    m.ultimo = (guint32)segundos * 100;
    latido.ultimo = 0;
    latido.mayor = 0;
    gint64 t0 = g_get_monotonic_time();
    g_timeout_add(10, Marcar, &m);
    Iterar_Hasta(&m.hecho);
    gint64 marcando = g_get_monotonic_time() - t0;
    Vaciar_Historial(5000);
    long long escrituras = Contar(ruta, "SELECT count(*) FROM escrituras");
    printf("Marcas de una en una (una cada 10 ms): %u en %.0f ms\n", m.ultimo, Ms(marcando));
    printf("  transacciones: %lld (%.1f por segundo), diario +%lld bytes (%.0f por marca)\n", escrituras,
           escrituras * 1e6 / marcando, Tamanho(ruta + "-wal") - wal_antes,
           (double)(Tamanho(ruta + "-wal") - wal_antes) / m.ultimo);
    printf("  vuelta más larga del bucle: %.2f ms; coste mayor de una llamada: %.3f ms\n", Ms(latido.mayor),
           Ms(m.coste_mayor));

    // A burst: a whole range verified at once.
    gint64 t1 = g_get_monotonic_time();
    for (guint32 i = 0; i < 1000; i++)
        Archivos_Marcar_Bloque(LLAVE, tomada, 30000 + i);
    gint64 llamadas = g_get_monotonic_time() - t1;
    Vaciar_Historial(5000);
    printf("Ráfaga de 1000 marcas: %.3f ms en el bucle, en el fichero a los %.1f ms, %lld transacciones\n",
           Ms(llamadas), Ms(g_get_monotonic_time() - t1),
           Contar(ruta, "SELECT count(*) FROM escrituras") - escrituras);
    for (guint32 i = 0; i < 50; i++)
        Archivos_Marcar_Bloque(LLAVE, tomada, 40000 + i);
    gint64 t2 = g_get_monotonic_time();
    Terminar_Historial(5000);
    printf("Salida con 50 marcas esperando: %.1f ms\n", Ms(g_get_monotonic_time() - t2));

    // A full room, read at start.
    Iniciar_Historial(LLAVE, NULL, NULL);
    gint64 ahora = g_get_real_time();
    GBytes *anuncio = g_bytes_new_take(g_malloc0(200), 200);
    for (int i = 0; i < MAX_OFERTAS_VISTAS; i++) {
        guint8 id[LONG_OFERTA_HISTORIAL] = {};
        memcpy(id, &i, sizeof i);
        Archivos_Guardar_Oferta(LLAVE, id, id, ahora - i, anuncio);
    }
    GBytes *manifiesto = g_bytes_new_take(g_malloc0(5 << 20), 5 << 20);
    guint8 propia[LONG_OFERTA_HISTORIAL];
    memset(propia, 'p', sizeof propia);
    Archivos_Guardar_Propia(LLAVE, propia, manifiesto, anuncio);
    for (int t = 0; t < 20; t++) {
        guint8 id[LONG_OFERTA_HISTORIAL];
        memset(id, 'A' + t, sizeof id);
        Archivos_Guardar_Toma(LLAVE, id, "/d", 1, anuncio);
        for (guint32 b = 0; b < MAX_BLOQUES_HISTORIAL; b++)
            Archivos_Marcar_Bloque(LLAVE, id, b);
    }
    g_bytes_unref(anuncio);
    g_bytes_unref(manifiesto);
    Vaciar_Historial(600000);
    Terminar_Historial(5000);
    printf("Sala llena: %lld bytes en el fichero\n", Tamanho(ruta));
    Iniciar_Historial(LLAVE, NULL, NULL);
    Vaciar_Historial(5000);
    bool leido = false;
    latido.ultimo = 0;
    latido.mayor = 0;
    gint64 t3 = g_get_monotonic_time();
    Archivos_Leer(LLAVE, Al_Leer, &leido);
    Iterar_Hasta(&leido);
    printf("  lectura: %.1f ms hasta la llamada; vuelta más larga del bucle: %.2f ms\n", Ms(g_get_monotonic_time() - t3),
           Ms(latido.mayor));
    Terminar_Historial(5000);
    std::string orden = "rm -rf '" + dir + "'";
    return system(orden.c_str());
}
