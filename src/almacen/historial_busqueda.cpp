#include "historial_busqueda.hpp"

#include <cstring>

#include "historial_comun_interno.hpp"
#include "historial_lineas.hpp"
#include "historial_lineas_interno.hpp"

// The first row found is handed over at once; later ones once this long has passed since the part
// before: the rows show as they are found, without an idle source for each.
constexpr gint64 US_ENTRE_PARTES = 50 * US_MS;
// Another copy's lock is waited for this long at most, in steps, while the search still counts.
constexpr gint64 US_MAX_BLOQUEO = 10000 * US_MS;
constexpr int MS_PASO_BLOQUEO = 20;

struct Orden_Busqueda {
    guint numero;  // the search's; 0: let go of the file
    char *ruta;
    guint apertura;
    int generacion;
    guint8 sala[TAM_HUELLA];
    char *busqueda;
    gint64 antes;
    int n;
    Al_Hallar_Lineas al_hallar;
    gpointer datos;
};

struct Parte {
    guint numero;
    GPtrArray *lineas;
    Estado_Busqueda estado;
    Al_Hallar_Lineas al_hallar;
    gpointer datos;
};

static GAsyncQueue *cola;
static GThread *hilo;
static gint vigente;          // the number of the search whose parts count (atomic)
static guint ultimo_numero;   // main thread

// ---- Main loop ----

static gboolean Entregar_Parte(gpointer datos)
{
    Parte *parte = (Parte *)datos;
    if (parte->numero == (guint)g_atomic_int_get(&vigente))
        parte->al_hallar(parte->lineas, parte->estado, parte->datos);
    Liberar_Lineas(parte->lineas);
    g_free(parte);
    return G_SOURCE_REMOVE;
}

static void Dar_Parte(const Orden_Busqueda *o, GPtrArray *lineas, Estado_Busqueda estado)
{
    Parte *parte = g_new0(Parte, 1);
    parte->numero = o->numero;
    parte->lineas = lineas != NULL ? lineas : g_ptr_array_new_with_free_func(Liberar_Linea);
    parte->estado = estado;
    parte->al_hallar = o->al_hallar;
    parte->datos = o->datos;
    g_idle_add(Entregar_Parte, parte);
}

// ---- The searching thread ----

static sqlite3 *conexion;  // the thread's own
static char *ruta_conexion;
static guint apertura_conexion;
static int generacion_conexion;

static void Soltar_Conexion()
{
    sqlite3_close(conexion);
    conexion = NULL;
    g_clear_pointer(&ruta_conexion, g_free);
}

static int Sigue(guint numero) { return numero == (guint)g_atomic_int_get(&vigente); }

// The progress handler: a search ended from the main loop stops where it is.
static int Interrumpir(void *orden) { return !Sigue(((Orden_Busqueda *)orden)->numero); }

static gint64 inicio_bloqueo;

// Another copy holds the file: waited for in steps while the search counts, up to a bound.
static int Esperar_Bloqueo(void *orden, int veces)
{
    gint64 ahora = g_get_monotonic_time();
    if (veces == 0)
        inicio_bloqueo = ahora;
    if (!Sigue(((Orden_Busqueda *)orden)->numero) || ahora - inicio_bloqueo > US_MAX_BLOQUEO)
        return 0;
    g_usleep(MS_PASO_BLOQUEO * US_MS);
    return 1;
}

struct Lectura {
    const Orden_Busqueda *orden;
    gint64 ultima_parte;  // 0: none yet
};

// After each row: the rows read since the last part go to the main loop once it is time.
static void Cada_Fila(GPtrArray *lineas, void *datos)
{
    Lectura *lectura = (Lectura *)datos;
    gint64 ahora = g_get_monotonic_time();
    if (lectura->ultima_parte != 0 && ahora - lectura->ultima_parte < US_ENTRE_PARTES)
        return;
    lectura->ultima_parte = ahora;
    GPtrArray *parte = g_ptr_array_new_full(lineas->len, Liberar_Linea);
    for (guint i = 0; i < lineas->len; i++)
        g_ptr_array_add(parte, lineas->pdata[i]);
    g_ptr_array_set_free_func(lineas, NULL);
    g_ptr_array_set_size(lineas, 0);
    g_ptr_array_set_free_func(lineas, Liberar_Linea);
    Dar_Parte(lectura->orden, parte, BUSQUEDA_SIGUE);
}

static void Leer(Orden_Busqueda *o)
{
    if (conexion != NULL && (strcmp(ruta_conexion, o->ruta) != 0 || apertura_conexion != o->apertura ||
                             generacion_conexion != o->generacion))
        Soltar_Conexion();  // another file, or the same set aside and made anew
    if (conexion == NULL) {
        if (sqlite3_open_v2(o->ruta, &conexion, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
            Soltar_Conexion();
            Dar_Parte(o, NULL, BUSQUEDA_FALLIDA);
            return;
        }
        ruta_conexion = g_strdup(o->ruta);
        apertura_conexion = o->apertura;
        generacion_conexion = o->generacion;
    }
    sqlite3_progress_handler(conexion, 1000, Interrumpir, o);
    sqlite3_busy_handler(conexion, Esperar_Bloqueo, o);
    Lectura lectura = {o, 0};
    GPtrArray *resto = Leer_Pagina(conexion, o->sala, o->busqueda, o->antes, o->n, Cada_Fila, &lectura);
    sqlite3_progress_handler(conexion, 0, NULL, NULL);
    sqlite3_busy_handler(conexion, NULL, NULL);
    Dar_Parte(o, resto, resto != NULL ? BUSQUEDA_HECHA : BUSQUEDA_FALLIDA);
}

static void Liberar_Orden(Orden_Busqueda *o)
{
    g_free(o->ruta);
    g_free(o->busqueda);
    g_free(o);
}

static gpointer Buscar_Siempre(gpointer)
{
    for (;;) {
        auto *o = (Orden_Busqueda *)g_async_queue_pop(cola);
        if (o->numero == 0)
            Soltar_Conexion();
        else if (Sigue(o->numero))  // one overtaken while it waited is not read
            Leer(o);
        Liberar_Orden(o);
    }
    return NULL;
}

static void Encolar_Busqueda(Orden_Busqueda *o)
{
    if (hilo == NULL) {
        cola = g_async_queue_new();
        hilo = g_thread_new("busqueda", Buscar_Siempre, NULL);
    }
    g_async_queue_push(cola, o);
}

// ---- Main thread ----

void Cancelar_Busqueda()
{
    // A number no search has: whatever is under way stops and its parts are dropped.
    if (++ultimo_numero == 0)
        ultimo_numero = 1;
    g_atomic_int_set(&vigente, (gint)ultimo_numero);
}

void Soltar_Busqueda()
{
    Cancelar_Busqueda();
    if (hilo != NULL)
        Encolar_Busqueda(g_new0(Orden_Busqueda, 1));
}

void Buscar_En_Segundo_Plano(const char *llave, const char *busqueda, gint64 antes, int n,
                             Al_Hallar_Lineas al_hallar, gpointer datos)
{
    Cancelar_Busqueda();
    Orden_Busqueda *o = g_new0(Orden_Busqueda, 1);
    o->numero = ultimo_numero;
    o->al_hallar = al_hallar;
    o->datos = datos;
    Almacen *almacen = Almacen_Abierto();
    if (almacen != NULL) {
        g_mutex_lock(&almacen->cerrojo);
        o->generacion = almacen->generacion;
        g_mutex_unlock(&almacen->cerrojo);
    }
    if (o->generacion == 0) {  // closed, or not opened yet
        Dar_Parte(o, NULL, BUSQUEDA_FALLIDA);
        Liberar_Orden(o);
        return;
    }
    o->ruta = g_strdup(almacen->ruta);
    o->apertura = almacen->apertura;
    memcpy(o->sala, Sala_De(llave), TAM_HUELLA);
    o->busqueda = g_strdup(busqueda != NULL ? busqueda : "");
    o->antes = antes;
    o->n = n;
    Encolar_Busqueda(o);
}
