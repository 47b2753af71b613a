#include "historial.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "historial_archivos_interno.hpp"
#include "historial_busqueda.hpp"
#include "historial_comun_interno.hpp"
#include "historial_continuidad.hpp"
#include "historial_esquema.hpp"
#include "historial_lineas.hpp"
#include "historial_lineas_interno.hpp"
#include "historial_miembros_interno.hpp"

static Al_Leer_Identidad al_leer_identidad;
static Al_Leer_Miembros al_leer_miembros;
static Al_Reservar al_reservar;
static GThread *hilo;

static void Soltar(Almacen *a)
{
    g_mutex_lock(&a->cerrojo);
    int quedan = --a->referencias;
    g_mutex_unlock(&a->cerrojo);
    if (quedan > 0)
        return;
    while (Pedido *p = (Pedido *)g_async_queue_try_pop(a->cola))
        Liberar_Pedido(p);
    g_async_queue_unref(a->cola);
    g_mutex_clear(&a->cerrojo);
    g_cond_clear(&a->cambio);
    g_free(a->ruta);
    g_free(a);
}

static void Tomar(Almacen *a)
{
    g_mutex_lock(&a->cerrojo);
    a->referencias++;
    g_mutex_unlock(&a->cerrojo);
}

char *Ruta_Historial()
{
    const char *datos = g_getenv("XDG_DATA_HOME");
    if (datos != NULL && g_path_is_absolute(datos))
        return g_build_filename(datos, "parlox", "historial.sqlite3", NULL);
    const char *home = g_get_home_dir();
    if (home == NULL || *home == '\0')
        return NULL;
    return g_build_filename(home, ".local", "share", "parlox", "historial.sqlite3", NULL);
}

// ---- Main loop side of the worker's reports ----

struct Informe {
    Almacen *almacen;
    char *aviso;                      // a notice, or
    GPtrArray *lineas;                // the lines before this run, or
    Identidad_Historial *identidad;   // what the start needs, or
    guint64 reservada;                // numbers reserved up to this one (0: none), or
    Identidad_Historial *sala;        // a room read for
    Al_Leer_Sala al_sala;
    guint etiqueta;
    Archivos_Historial *archivos;     // a room's file transfers read for
    Al_Leer_Archivos al_archivos;
    gpointer datos_archivos;
};

static void Liberar_Identidad(Identidad_Historial *identidad)
{
    if (identidad->lineas != NULL)
        Liberar_Lineas(identidad->lineas);
    if (identidad->miembros != NULL)
        g_array_unref(identidad->miembros);
    g_free(identidad);
}

static gboolean Entregar_Informe(gpointer datos)
{
    Informe *informe = (Informe *)datos;
    Almacen *a = informe->almacen;
    if (a == Almacen_Abierto()) {  // not closed meanwhile
        if (informe->aviso != NULL && a->al_avisar != NULL)
            a->al_avisar(informe->aviso);
        if (informe->lineas != NULL && a->al_leer != NULL)
            a->al_leer(informe->lineas);
        if (informe->identidad != NULL && a->al_identidad != NULL)
            a->al_identidad(informe->identidad);
        if (informe->identidad != NULL && informe->identidad->miembros != NULL && a->al_miembros != NULL)
            a->al_miembros((const Miembro_Historial *)(void *)informe->identidad->miembros->data,
                           (int)informe->identidad->miembros->len);
        if (informe->reservada > 0 && a->al_reservar != NULL)
            a->al_reservar(informe->reservada);
        if (informe->sala != NULL)
            informe->al_sala(informe->etiqueta, informe->sala);
        if (informe->archivos != NULL)
            informe->al_archivos(informe->archivos, informe->datos_archivos);
    }
    g_free(informe->aviso);
    if (informe->lineas != NULL)
        Liberar_Lineas(informe->lineas);
    if (informe->identidad != NULL)
        Liberar_Identidad(informe->identidad);
    if (informe->sala != NULL)
        Liberar_Identidad(informe->sala);
    if (informe->archivos != NULL)
        Liberar_Archivos(informe->archivos);
    Soltar(a);
    g_free(informe);
    return G_SOURCE_REMOVE;
}

static Informe *Nuevo_Informe(Almacen *a)
{
    Informe *informe = g_new0(Informe, 1);
    Tomar(a);
    informe->almacen = a;
    return informe;
}

static void Informar(Almacen *a, char *aviso, GPtrArray *lineas, Identidad_Historial *identidad = NULL,
                     guint64 reservada = 0)
{
    if (aviso != NULL) {
        printf("%s\n", aviso);
        fflush(stdout);
    }
    Informe *informe = Nuevo_Informe(a);
    informe->aviso = aviso;
    informe->lineas = lineas;
    informe->identidad = identidad;
    informe->reservada = reservada;
    g_idle_add(Entregar_Informe, informe);
}

// ---- The worker ----

static void Avisar_Una_Vez(Estado_Trabajo *t, int *avisado, char *texto)
{
    if (*avisado) {
        g_free(texto);
        return;
    }
    *avisado = 1;
    Informar(t->a, texto, NULL);
}

static int Es_Danho(int r) { return (r & 0xff) == SQLITE_CORRUPT || (r & 0xff) == SQLITE_NOTADB; }

// 1 when SQLite's own check of the file's pages finds it damaged; a check that cannot run now (a
// lock, an I/O error) proves nothing.
static int Danhado(sqlite3 *db)
{
    sqlite3_stmt *consulta;
    int r = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &consulta, NULL);
    if (r != SQLITE_OK)
        return Es_Danho(r);
    r = sqlite3_step(consulta);
    int danhado = r == SQLITE_ROW ? strcmp((const char *)sqlite3_column_text(consulta, 0), "ok") != 0 : Es_Danho(r);
    sqlite3_finalize(consulta);
    return danhado;
}

// Renames the file (and its journal) aside with the date in the name; the new name (g_free it), or
// NULL when it could not be moved.
static char *Apartar(const char *ruta)
{
    GDateTime *ahora = g_date_time_new_now_local();
    char *fecha = g_date_time_format(ahora, "%Y-%m-%d-%H%M%S");
    g_date_time_unref(ahora);
    char *aparte = g_strdup_printf("%s.danado-%s", ruta, fecha);
    g_free(fecha);
    if (g_rename(ruta, aparte) != 0) {
        g_free(aparte);
        return NULL;
    }
    for (const char *sufijo : {"-wal", "-shm"}) {
        char *de = g_strconcat(ruta, sufijo, NULL);
        char *a = g_strconcat(aparte, sufijo, NULL);
        if (g_file_test(de, G_FILE_TEST_EXISTS) && g_rename(de, a) != 0)
            g_unlink(de);
        g_free(de);
        g_free(a);
    }
    return aparte;
}

// Creates the directory (0700) and the file (0600) when they are missing. 0 with errno set on failure.
static int Crear_Fichero(const char *ruta)
{
    char *dir = g_path_get_dirname(ruta);
    int ok = g_mkdir_with_parents(dir, 0700) == 0;
    g_free(dir);
    if (!ok)
        return 0;
    int fd = open(ruta, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

// The last lines of the room the history was opened for, oldest first, handed to the main loop.
static void Enviar_Anteriores(Estado_Trabajo *t)
{
    GPtrArray *lineas = Leer_Pagina(t->db, t->a->sala_inicial, "", 0, LINEAS_ANTERIORES);
    if (lineas == NULL)
        return;  // tried again at the next opening
    t->anteriores_leidas = 1;
    Invertir(lineas);
    Informar(t->a, NULL, lineas);
}

// 1 while this process holds the installation's author id: a lock on a file beside the history,
// held until the process ends. A second copy running on the same home directory ("Invitado") shares
// the file but not the id, or its lines and the first copy's would take the same numbers. Only the
// copy that holds it keeps the record of its reservation (historial_continuidad.hpp).
static int Autor_En_Exclusiva(const char *ruta)
{
    static int cerrojo = -1;
    if (cerrojo >= 0)
        return 1;
    char *fichero = g_strconcat(ruta, ".autor", NULL);
    int fd = open(fichero, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    g_free(fichero);
    if (fd < 0)
        return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    cerrojo = fd;
    return 1;
}

// The room's part of what the start needs, for the author in `identidad`: the highest number of its
// lines there and the room's identified lines of the last day, put in `identidad` (its lines left
// NULL on failure). The room's number in the file (0: none yet), -1 on failure.
static gint64 Leer_Sala(sqlite3 *db, const guint8 *huella, Identidad_Historial *identidad)
{
    gint64 sala = Numero_Sala(db, huella);
    gint64 ultima = sala > 0 ? Ultima_Secuencia(db, sala, identidad->autor) : sala;
    if (ultima < 0)
        return -1;
    identidad->ultima_secuencia = (guint64)ultima;
    identidad->lineas = sala > 0 ? Lineas_Recientes(db, sala, g_get_real_time() - VENTANA_IDENTIDAD,
                                                    MAX_LINEAS_IDENTIDAD)
                                 : g_ptr_array_new_with_free_func(Liberar_Linea);
    return identidad->lineas != NULL ? sala : -1;
}

// A room asked for by the main loop, read in one snapshot and handed to it: SQLITE_OK or the failure.
static int Enviar_Sala(Estado_Trabajo *t, const Pedido *p)
{
    int r = sqlite3_exec(t->db, "BEGIN", NULL, NULL, NULL);
    if (r != SQLITE_OK)
        return r;
    Identidad_Historial *sala = g_new0(Identidad_Historial, 1);
    memcpy(sala->autor, p->autor, LONG_AUTOR_HISTORIAL);
    if (Leer_Sala(t->db, p->sala, sala) < 0)
        r = sqlite3_errcode(t->db) != SQLITE_OK ? sqlite3_errcode(t->db) : SQLITE_ERROR;
    Ejecutar(t->db, "COMMIT");
    if (r != SQLITE_OK) {
        Liberar_Identidad(sala);
        return r;
    }
    Informe *informe = Nuevo_Informe(t->a);
    informe->sala = sala;
    informe->al_sala = p->al_sala;
    informe->etiqueta = p->etiqueta;
    g_idle_add(Entregar_Informe, informe);
    return SQLITE_OK;
}

// A room's file transfers (or nothing, when `archivos` is NULL) handed to whom `p` asked for them.
static void Enviar_Archivos(Estado_Trabajo *t, const Pedido *p, Archivos_Historial *archivos)
{
    Informe *informe = Nuevo_Informe(t->a);
    informe->archivos = archivos != NULL ? archivos : Archivos_Vacios();
    informe->al_archivos = p->al_archivos;
    informe->datos_archivos = p->datos_archivos;
    g_idle_add(Entregar_Informe, informe);
}

// The file's author id and reservation, for the copy that holds the id: a file that does not go
// on from the record of the last reservation (a backup put back, a file from elsewhere, a record
// lost) gets a new id, since numbers above its reservation may have been used under the old one;
// the old id's lines stay as they are. SQLITE_OK or the failure.
static int Autor_Continuo(Estado_Trabajo *t, guint8 *autor, guint64 *reservada)
{
    int nuevo = 0;
    int r = Autor_Del_Fichero(t->db, autor, reservada, &nuevo);
    if (r != SQLITE_OK || nuevo || Continuidad_Probada(t->a->ruta, autor, *reservada)) {
        if (r == SQLITE_OK && nuevo)
            Anotar_Reserva(t->a->ruta, autor, *reservada);
        return r;
    }
    if ((r = Cambiar_Autor(t->db, autor)) != SQLITE_OK)
        return r;
    *reservada = 0;
    printf("El historial no sigue a la reserva anotada junto a él (una copia de seguridad?): las lineas nuevas "
           "van con otro autor\n");
    fflush(stdout);
    Anotar_Reserva(t->a->ruta, autor, 0);
    return SQLITE_OK;
}

static void Enviar_Identidad_En_Memoria(Estado_Trabajo *t);

// What the start needs, read in one snapshot of the file and handed to the main loop. 0 when it
// could not be read now (tried again soon).
static int Enviar_Identidad(Estado_Trabajo *t)
{
    if (t->solo_lectura) {  // nothing of this run goes in the file: an id of its own
        Enviar_Identidad_En_Memoria(t);
        return 1;
    }
    Identidad_Historial *identidad = g_new0(Identidad_Historial, 1);
    // Another copy uses the installation's id: this run numbers its lines under one of its own.
    identidad->con_reserva = Autor_En_Exclusiva(t->a->ruta);
    int r = identidad->con_reserva ? Autor_Continuo(t, identidad->autor, &identidad->reservada) : SQLITE_OK;
    if (r != SQLITE_OK || sqlite3_exec(t->db, "BEGIN", NULL, NULL, NULL) != SQLITE_OK) {
        Liberar_Identidad(identidad);
        return 0;
    }
    if (!identidad->con_reserva)
        Sacar_Autor(identidad->autor);
    gint64 sala = Leer_Sala(t->db, t->a->sala_inicial, identidad);
    if (identidad->lineas != NULL && sala > 0)
        identidad->miembros = Leer_Miembros_Guardados(t->db, sala);
    Ejecutar(t->db, "COMMIT");
    if (identidad->lineas == NULL) {
        Liberar_Identidad(identidad);
        return 0;
    }
    t->identidad_dada = 1;
    Informar(t->a, NULL, NULL, identidad);
    return 1;
}

// When the file cannot give it: an author id for this run only, no number, no lines. The file keeps
// (or gets) its own: one this run drew may never be used again with its numbers, and the file may
// not hold every line this run numbers.
static void Enviar_Identidad_En_Memoria(Estado_Trabajo *t)
{
    Identidad_Historial *identidad = g_new0(Identidad_Historial, 1);
    Sacar_Autor(identidad->autor);
    identidad->lineas = g_ptr_array_new_with_free_func(Liberar_Linea);
    t->identidad_dada = 1;
    t->lineas_debidas = !t->solo_lectura;
    Informar(t->a, NULL, NULL, identidad);
}

// What the file holds of the room, once it opens after the start went on without it. 0 when it
// could not be read now (tried again at the next pass).
static int Enviar_Lineas_Tardias(Estado_Trabajo *t)
{
    Identidad_Historial *identidad = g_new0(Identidad_Historial, 1);
    identidad->tardia = 1;
    if (sqlite3_exec(t->db, "BEGIN", NULL, NULL, NULL) != SQLITE_OK) {
        Liberar_Identidad(identidad);
        return 0;
    }
    Leer_Sala(t->db, t->a->sala_inicial, identidad);
    Ejecutar(t->db, "COMMIT");
    if (identidad->lineas == NULL) {
        Liberar_Identidad(identidad);
        return 0;
    }
    t->lineas_debidas = 0;
    Informar(t->a, NULL, NULL, identidad);
    return 1;
}

// Sets the damaged file aside and says where it went: 1 when it could be moved.
static int Apartar_Danhado(Estado_Trabajo *t)
{
    char *aparte = Apartar(t->a->ruta);
    if (aparte == NULL)
        return 0;
    Informar(t->a, g_strdup_printf("El historial estaba dañado: se ha apartado en %s y se empieza uno nuevo.", aparte),
             NULL);
    g_free(aparte);
    return 1;
}

// Opens the file for writing: SQLITE_OK, SQLITE_BUSY (another copy holds it: try again soon), or a
// failure already told to the user.
static int Abrir(Estado_Trabajo *t)
{
    const char *ruta = t->a->ruta;
    for (int intento = 0; intento < 2; intento++) {
        int r = Crear_Fichero(ruta) ? SQLITE_OK : SQLITE_CANTOPEN;
        char *motivo = r == SQLITE_OK ? NULL : g_strdup(g_strerror(errno));
        sqlite3 *db = NULL;
        if (r == SQLITE_OK) {
            r = sqlite3_open_v2(ruta, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL);
            int posterior = 0, autor_nuevo = 0;
            if (r == SQLITE_OK) {
                sqlite3_busy_timeout(db, 50);
                r = Preparar(db, &posterior, &autor_nuevo);
            }
            if (r == SQLITE_OK && posterior) {
                // Not ours to change: read through a connection that cannot write, or not at all.
                sqlite3_close(db);
                db = NULL;
                t->solo_lectura = 1;
                Avisar_Una_Vez(t, &t->avisado_posterior,
                               g_strdup_printf("El historial %s es de una versión más nueva de Parlox: esta versión "
                                               "no lo cambia y la conversación de ahora no se guarda.",
                                               ruta));
                if (sqlite3_open_v2(ruta, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
                    sqlite3_close(db);
                    db = NULL;
                }
            } else if (r == SQLITE_OK && autor_nuevo && Autor_En_Exclusiva(ruta)) {
                // A file made anew: nothing was numbered under its id yet.
                guint8 autor[LONG_AUTOR_HISTORIAL];
                guint64 reservada = 0;
                int nuevo = 0;
                if (Autor_Del_Fichero(db, autor, &reservada, &nuevo) == SQLITE_OK)
                    Anotar_Reserva(ruta, autor, reservada);
            }
            if (r != SQLITE_OK)
                motivo = g_strdup(db != NULL ? sqlite3_errmsg(db) : sqlite3_errstr(r));
        }
        if (r == SQLITE_OK && db == NULL) {  // a later program's file that cannot be read either
            g_free(motivo);
            return SQLITE_OK;
        }
        if (r == SQLITE_OK) {
            t->db = db;
            t->sala_cache_id = 0;
            g_mutex_lock(&t->a->cerrojo);
            t->a->generacion++;
            g_mutex_unlock(&t->a->cerrojo);
            if (!t->anteriores_leidas)
                Enviar_Anteriores(t);
            return SQLITE_OK;
        }
        sqlite3_close(db);
        if ((r & 0xff) == SQLITE_BUSY || (r & 0xff) == SQLITE_LOCKED) {
            g_free(motivo);
            return SQLITE_BUSY;
        }
        if (Es_Danho(r) && Apartar_Danhado(t)) {
            g_free(motivo);
            continue;
        }
        Avisar_Una_Vez(t, &t->avisado_abrir,
                       g_strdup_printf("No se puede abrir el historial %s (%s): la conversación espera en memoria.",
                                       ruta, motivo));
        g_free(motivo);
        return r;
    }
    return SQLITE_CANTOPEN;
}

// A reservation raised or numbers given back, with the record beside the file kept at or below
// what the file holds (historial_continuidad.hpp): written after a raise, before a giving back.
// Only for the file's own id and the copy that holds it; another id's (the file was set aside or
// cleared since) changes nothing. SQLITE_OK or the failure.
static int Reservar_En_Fichero(Estado_Trabajo *t, const Pedido *p)
{
    int devolver = p->tipo == PEDIDO_DEVOLVER;
    guint8 autor[LONG_AUTOR_HISTORIAL];
    guint64 reservada = 0;
    int nuevo = 0;
    int r = Autor_Del_Fichero(t->db, autor, &reservada, &nuevo);
    if (r != SQLITE_OK)
        return r;
    int anotar = memcmp(autor, p->autor, LONG_AUTOR_HISTORIAL) == 0 && Autor_En_Exclusiva(t->a->ruta);
    if (anotar && devolver && p->secuencia < reservada)
        Anotar_Reserva(t->a->ruta, autor, p->secuencia);
    r = Escribir_Reserva(t->db, p->autor, p->secuencia, devolver);
    if (r == SQLITE_OK && anotar && !devolver && p->secuencia > reservada)
        Anotar_Reserva(t->a->ruta, autor, p->secuencia);
    return r;
}

// A room cleared: the installation's id is drawn anew first, so no number of the old one is ever
// given again whatever the file still holds of it; the old id's lines keep it.
static int Borrar_Con_Autor_Nuevo(Estado_Trabajo *t, const guint8 *sala)
{
    guint8 autor[LONG_AUTOR_HISTORIAL];
    int r = Cambiar_Autor(t->db, autor);
    if (r != SQLITE_OK)
        return r;
    if (Autor_En_Exclusiva(t->a->ruta))
        Anotar_Reserva(t->a->ruta, autor, 0);
    return Borrar_Sala(t, sala);
}

// `n` orders done, `marcas` of them marks.
static void Contar_Hechos(Estado_Trabajo *t, guint n, guint marcas = 0)
{
    g_mutex_lock(&t->a->cerrojo);
    t->a->hechos += n;
    t->a->marcas_hechas += marcas;
    g_cond_broadcast(&t->a->cambio);
    g_mutex_unlock(&t->a->cerrojo);
}

// A later program's file takes nothing: what waits is let go (a reservation is confirmed, so no line
// waits for it), and a room asked for is read when the file can be. Its file transfers are not
// read: this run keeps none of them and may not know what a later one kept.
static void Descartar(Estado_Trabajo *t, GPtrArray *pendientes)
{
    guint marcas = 0;
    for (guint i = 0; i < pendientes->len; i++) {
        Pedido *p = (Pedido *)pendientes->pdata[i];
        marcas += p->tipo == PEDIDO_MARCA;
        if (p->tipo == PEDIDO_RESERVA)
            Informar(t->a, NULL, NULL, NULL, p->secuencia);
        else if (p->tipo == PEDIDO_SALA && t->db != NULL)
            Enviar_Sala(t, p);
        else if (p->tipo == PEDIDO_ARCHIVOS)
            Enviar_Archivos(t, p, NULL);
        Liberar_Pedido(p);
    }
    Contar_Hechos(t, pendientes->len, marcas);
    g_ptr_array_set_size(pendientes, 0);
}

// A file that cannot be opened answers the reads of file transfers waiting for it with nothing:
// the start does not wait on it. What waits to be written stays, in order.
static void Responder_Sin_Fichero(Estado_Trabajo *t, GPtrArray *pendientes)
{
    guint n = 0;
    for (guint i = 0; i < pendientes->len; i++) {
        Pedido *p = (Pedido *)pendientes->pdata[i];
        if (p->tipo == PEDIDO_ARCHIVOS) {
            Enviar_Archivos(t, p, NULL);
            Liberar_Pedido(p);
            n++;
        } else {
            pendientes->pdata[i - n] = p;
        }
    }
    g_ptr_array_set_size(pendientes, pendientes->len - n);
    Contar_Hechos(t, n);
}

// Writes what waits, in order, as far as it can: SQLITE_OK when nothing is left but marks that may
// wait for more (none when `acabando`), else the failure that stopped it.
static int Procesar(Estado_Trabajo *t, GPtrArray *pendientes, int acabando)
{
    if (t->solo_lectura) {
        Descartar(t, pendientes);
        return SQLITE_OK;
    }
    while (pendientes->len > 0) {
        Pedido *p = (Pedido *)pendientes->pdata[0];
        int r = SQLITE_OK, hechos;
        if (p->tipo == PEDIDO_LINEA) {
            hechos = Escribir_Lineas(t, pendientes, &r);
        } else if (p->tipo == PEDIDO_MARCA) {
            if (!acabando && Marcas_Esperan(pendientes, g_get_monotonic_time()))
                return SQLITE_OK;
            hechos = Escribir_Marcas(t, pendientes, &r);
        } else if (p->tipo == PEDIDO_ARCHIVOS) {
            Archivos_Historial *archivos = Leer_Archivos(t, p, &r);
            if (archivos != NULL)
                Enviar_Archivos(t, p, archivos);
            hechos = archivos != NULL ? 1 : -1;
        } else {
            if (p->tipo == PEDIDO_BORRAR)
                r = Borrar_Con_Autor_Nuevo(t, p->sala);
            else if (p->tipo == PEDIDO_MIEMBRO)
                r = Escribir_Miembro(t, p);
            else if (p->tipo == PEDIDO_SALA)
                r = Enviar_Sala(t, p);
            else if (Es_Escritura_Archivos(p->tipo))
                r = Escribir_Archivos(t, p);
            else
                r = Reservar_En_Fichero(t, p);
            hechos = r == SQLITE_OK ? 1 : -1;
            if (r == SQLITE_OK && p->tipo == PEDIDO_RESERVA)
                Informar(t->a, NULL, NULL, NULL, p->secuencia);
        }
        if (hechos < 0)
            return r;
        int marcas = p->tipo == PEDIDO_MARCA ? hechos : 0;  // a run of marks or none
        for (int i = 0; i < hechos; i++)
            Liberar_Pedido((Pedido *)pendientes->pdata[i]);
        g_ptr_array_remove_range(pendientes, 0, hechos);
        Contar_Hechos(t, hechos, marcas);
    }
    return SQLITE_OK;
}

static void Cerrar_Db(Estado_Trabajo *t)
{
    sqlite3_close(t->db);
    t->db = NULL;
}

constexpr gint64 MS_ESPERA_MINIMA = 1000, MS_ESPERA_MAXIMA = 60000;

// A write that failed for other than a lock or a full disk. Said once until a write goes in again,
// and tried again after a wait that doubles up to a minute. A file found damaged by SQLite's check
// is set aside and a new one made at once; one that is not, or cannot be moved, waits like any
// other failure. The monotonic time of the next try.
static gint64 Tras_Fallo(Estado_Trabajo *t, int r, gint64 ahora)
{
    if (!t->avisado_fallo) {
        t->avisado_fallo = 1;
        printf("Fallo escribiendo el historial: %s\n", sqlite3_errstr(r));
        fflush(stdout);
    }
    int danhado = Es_Danho(r) && Danhado(t->db);
    Cerrar_Db(t);
    if (danhado) {
        // Made anew at once; should the new file fail too, the wait goes on growing from here.
        if (Apartar_Danhado(t))
            return ahora;
        Avisar_Una_Vez(t, &t->avisado_apartar,
                       g_strdup_printf("El historial %s está dañado y no se puede apartar: la conversación espera en "
                                       "memoria.",
                                       t->a->ruta));
    }
    t->espera = CLAMP(t->espera * 2, MS_ESPERA_MINIMA * US_MS, MS_ESPERA_MAXIMA * US_MS);
    return ahora + t->espera;
}

static gpointer Trabajar(gpointer datos)
{
    Estado_Trabajo t = {};
    t.a = (Almacen *)datos;
    GPtrArray *pendientes = g_ptr_array_new();
    gint64 reintento = 0;  // monotonic time of the next try after a failure
    gint64 plazo = -1;     // set by the order to finish
    // The start-up identity comes from memory when the file has not given it by then.
    gint64 limite_identidad = g_get_monotonic_time() + MS_MAX_IDENTIDAD * US_MS;
    for (;;) {
        gint64 ahora = g_get_monotonic_time();
        gint64 espera = pendientes->len == 0 ? 1000 * US_MS : MAX(0, reintento - ahora);
        if (reintento <= ahora && Marcas_Esperan(pendientes, ahora))  // till the first is due
            espera = ((Pedido *)pendientes->pdata[0])->plazo - ahora;
        if (t.db == NULL)  // opened at once, so the lines before this run come back at start
            espera = MAX(0, reintento - ahora);
        if (!t.identidad_dada)
            espera = MIN(espera, MAX(0, MIN(limite_identidad, ahora + 50 * US_MS) - ahora));
        if (plazo >= 0)
            espera = MIN(espera, 20 * US_MS);
        Pedido *p = (Pedido *)g_async_queue_timeout_pop(t.a->cola, espera);
        for (; p != NULL; p = (Pedido *)g_async_queue_try_pop(t.a->cola)) {
            if (p->tipo == PEDIDO_FIN) {
                plazo = p->plazo;
                Liberar_Pedido(p);
            } else {
                g_ptr_array_add(pendientes, p);
            }
        }
        ahora = g_get_monotonic_time();
        if (plazo >= 0 && (pendientes->len == 0 || ahora >= plazo))
            break;
        if (!t.identidad_dada && t.db != NULL)
            Enviar_Identidad(&t);
        if (!t.identidad_dada && ahora >= limite_identidad)
            Enviar_Identidad_En_Memoria(&t);
        if (t.lineas_debidas && t.db != NULL)
            Enviar_Lineas_Tardias(&t);
        if (ahora < reintento)
            continue;
        reintento = 0;
        if (t.db == NULL && !t.solo_lectura) {
            int r = Abrir(&t);
            if (r != SQLITE_OK) {
                if (r != SQLITE_BUSY && !t.identidad_dada)
                    Enviar_Identidad_En_Memoria(&t);  // told to the user: no use waiting
                if (r != SQLITE_BUSY)
                    Responder_Sin_Fichero(&t, pendientes);
                reintento = ahora + (r == SQLITE_BUSY ? 50 : 2000) * US_MS;
                continue;
            }
            if (!t.identidad_dada)
                Enviar_Identidad(&t);
            else if (t.lineas_debidas)
                Enviar_Lineas_Tardias(&t);
        }
        int r = Procesar(&t, pendientes, plazo >= 0);
        if (r == SQLITE_OK) {
            t.espera = 0;
            t.avisado_fallo = 0;
            continue;
        }
        if ((r & 0xff) == SQLITE_BUSY || (r & 0xff) == SQLITE_LOCKED) {
            reintento = ahora + 50 * US_MS;
        } else if ((r & 0xff) == SQLITE_FULL) {
            Avisar_Una_Vez(&t, &t.avisado_lleno,
                           g_strdup("El disco está lleno: la conversación espera en memoria hasta que haya sitio para "
                                    "guardarla."));
            reintento = ahora + 1000 * US_MS;
        } else {
            // Damaged under us, or the file went away: set aside, or opened again (made anew) later.
            reintento = Tras_Fallo(&t, r, ahora);
        }
    }
    if (t.db != NULL)
        Cerrar_Db(&t);
    for (guint i = 0; i < pendientes->len; i++)
        Liberar_Pedido((Pedido *)pendientes->pdata[i]);
    g_ptr_array_free(pendientes, TRUE);
    g_mutex_lock(&t.a->cerrojo);
    t.a->terminado = 1;
    g_cond_broadcast(&t.a->cambio);
    g_mutex_unlock(&t.a->cerrojo);
    Soltar(t.a);
    return NULL;
}

// ---- Main thread ----

int Historial_Abierto() { return Almacen_Abierto() != NULL; }

void Set_Al_Leer_Identidad(Al_Leer_Identidad al_leer) { al_leer_identidad = al_leer; }

void Set_Al_Leer_Miembros(Al_Leer_Miembros al_leer) { al_leer_miembros = al_leer; }

void Set_Al_Reservar(Al_Reservar al) { al_reservar = al; }

static void Encolar_Reserva(int tipo, const guint8 *autor, guint64 hasta)
{
    if (Almacen_Abierto() == NULL)
        return;
    Pedido *p = g_new0(Pedido, 1);
    p->tipo = tipo;
    memcpy(p->autor, autor, LONG_AUTOR_HISTORIAL);
    p->secuencia = hasta;
    Encolar(p);
}

void Reservar_Secuencias(const guint8 autor[LONG_AUTOR_HISTORIAL], guint64 hasta)
{
    Encolar_Reserva(PEDIDO_RESERVA, autor, hasta);
}

void Devolver_Secuencias(const guint8 autor[LONG_AUTOR_HISTORIAL], guint64 ultima)
{
    Encolar_Reserva(PEDIDO_DEVOLVER, autor, ultima);
}

void Leer_Sala_Historial(const char *llave, const guint8 autor[LONG_AUTOR_HISTORIAL], guint etiqueta,
                         Al_Leer_Sala al_leer)
{
    if (Almacen_Abierto() == NULL || al_leer == NULL)
        return;
    Pedido *p = g_new0(Pedido, 1);
    p->tipo = PEDIDO_SALA;
    Huella_Sala(llave, p->sala);
    memcpy(p->autor, autor, LONG_AUTOR_HISTORIAL);
    p->al_sala = al_leer;
    p->etiqueta = etiqueta;
    Encolar(p);
}

// Without a file at all: the identity for this run only, on the main loop as it would come.
static gboolean Identidad_Sin_Fichero(gpointer datos)
{
    auto al_leer = (Al_Leer_Identidad)datos;
    Identidad_Historial identidad = {};
    Sacar_Autor(identidad.autor);
    identidad.lineas = g_ptr_array_new_with_free_func(Liberar_Linea);
    al_leer(&identidad);
    Liberar_Lineas(identidad.lineas);
    return G_SOURCE_REMOVE;
}

void Iniciar_Historial(const char *llave, Al_Leer_Anteriores al_leer, Al_Avisar_Historial al_avisar)
{
    if (Almacen_Abierto() != NULL)
        return;
    char *ruta = Ruta_Historial();
    if (ruta == NULL) {
        printf("Sin directorio personal: el historial no se guarda\n");
        if (al_leer_identidad != NULL)
            g_idle_add(Identidad_Sin_Fichero, (gpointer)al_leer_identidad);
        return;
    }
    static guint aperturas;
    Almacen *a = g_new0(Almacen, 1);
    a->apertura = ++aperturas;
    a->cola = g_async_queue_new();
    a->ruta = ruta;
    Huella_Sala(llave, a->sala_inicial);
    a->al_leer = al_leer;
    a->al_avisar = al_avisar;
    a->al_identidad = al_leer_identidad;
    a->al_miembros = al_leer_miembros;
    a->al_reservar = al_reservar;
    g_mutex_init(&a->cerrojo);
    g_cond_init(&a->cambio);
    a->referencias = 2;
    Poner_Almacen(a);
    hilo = g_thread_new("historial", Trabajar, a);
}

void Terminar_Historial(int ms_max)
{
    if (Almacen_Abierto() == NULL)
        return;
    Almacen *a = Almacen_Abierto();
    Poner_Almacen(NULL);
    Cerrar_Lectura();
    Soltar_Busqueda();
    gint64 plazo = g_get_monotonic_time() + (gint64)ms_max * US_MS;
    Pedido *fin = g_new0(Pedido, 1);
    fin->tipo = PEDIDO_FIN;
    fin->plazo = plazo;
    g_async_queue_push(a->cola, fin);
    g_mutex_lock(&a->cerrojo);
    // A little past the worker's own bound, for the transaction it may be in.
    while (!a->terminado && g_cond_wait_until(&a->cambio, &a->cerrojo, plazo + 100 * US_MS))
        ;
    int terminado = a->terminado;
    g_mutex_unlock(&a->cerrojo);
    if (terminado)
        g_thread_join(hilo);
    else
        g_thread_unref(hilo);  // it lets go of its share when it ends
    hilo = NULL;
    Soltar(a);
}

int Vaciar_Historial(int ms_max)
{
    Almacen *almacen = Almacen_Abierto();
    if (almacen == NULL)
        return 1;
    gint64 plazo = g_get_monotonic_time() + (gint64)ms_max * US_MS;
    g_mutex_lock(&almacen->cerrojo);
    while (almacen->hechos < almacen->encolados && g_cond_wait_until(&almacen->cambio, &almacen->cerrojo, plazo))
        ;
    int vacio = almacen->hechos >= almacen->encolados;
    g_mutex_unlock(&almacen->cerrojo);
    return vacio;
}

int Lineas_En_Espera()
{
    Almacen *almacen = Almacen_Abierto();
    if (almacen == NULL)
        return 0;
    g_mutex_lock(&almacen->cerrojo);
    int n = (int)(almacen->encolados - almacen->hechos - (almacen->marcas_encoladas - almacen->marcas_hechas));
    g_mutex_unlock(&almacen->cerrojo);
    return n;
}
