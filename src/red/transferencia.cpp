// File connections, both ends, each on a worker thread of its own: the holder reads requests and
// streams answers straight from the layer above's reads; the taker connects, asks, and hands the
// bytes on as they come. The main loop starts, hands over, cancels and is told the ends.
#include "transferencia.hpp"

#include <glib.h>

#include <cstdio>
#include <cstring>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "establecimiento.hpp"
#include "net.hpp"
#include "transporte.hpp"
#include "util.hpp"

constexpr int RODAJA_MS = 50;              // waits are cut in slices this long to see a cancel or the quit
constexpr std::size_t TAM_REGISTRO = 16384;  // plaintext of one TLS record
// Four full TLS records (4 x 16384 = 65536), so one receive in Recorrer can bring the end of one
// answer together with the start of the next.
constexpr std::size_t TAM_RECEPCION = 64 << 10;
// Longest the quit waits for workers. A worker sees `parar` within about one slice while it waits
// on a socket, but one inside a layer-above read or callback answers only when that returns.
constexpr gint64 ESPERA_TERMINAR_US = 2 * G_USEC_PER_SEC;
constexpr int TAM_IP = 64;

// Everything below the lock: the tables of connections served and pulls, the count of workers.
static GMutex cerrojo;
// Used with `cerrojo`; broadcast by Ya_No_Vive and waited on only in Transferencia_Terminar.
static GCond uno_menos;  // a worker ended
static int vivos;        // workers running
static gint parar;       // Transferencia_Terminar: every worker ends at its next slice
static gint espera_atasco_ms = ESPERA_ATASCO_MS;
// Kept as plain pointers so that g_atomic_pointer_get can read them from the workers without the
// lock. They are read anew for each request, so a change takes effect on connections already open.
static gpointer leer_rango, leer_mapa;  // Leer_Rango, Leer_Mapa

static int Parado() { return g_atomic_int_get(&parar); }
// Monotonic microseconds: 1500 ms gives now + 1500000. The clock does not jump when the system
// time is set, so a clock change neither ends a transfer nor keeps a stalled one alive.
static gint64 Limite_Atasco() { return g_get_monotonic_time() + (gint64)g_atomic_int_get(&espera_atasco_ms) * 1000; }

// Zero or a negative value brings the default back. A limit already worked out stays as it is; the
// new value counts from the next Limite_Atasco.
void Transferencia_Fijar_Espera_Atasco(int ms) { g_atomic_int_set(&espera_atasco_ms, ms > 0 ? ms : ESPERA_ATASCO_MS); }

void Set_Servidor_Archivos(Leer_Rango leer, Leer_Mapa mapa)
{
    g_atomic_pointer_set(&leer_rango, (gpointer)leer);
    g_atomic_pointer_set(&leer_mapa, (gpointer)mapa);
}

// ---- Waiting on one connection, from its worker ----

enum Fallo_Io { IO_BIEN = 0, IO_ROTA, IO_ATASCADA, IO_PARADA, IO_CERRADA };

// Until the transport's socket is readable (escribir 0) or takes bytes, `limite` passes, or the
// pull is cancelled or the module stops.
static Fallo_Io Esperar(Transporte *t, int escribir, gint64 limite, const gint *cancelada)
{
    // TLS may already hold decrypted bytes that the socket no longer shows as readable. Waiting on
    // the socket alone would then sit out the whole limit with data at hand.
    if (!escribir && Transporte_Pendiente(t))
        return IO_BIEN;
    int sock = Transporte_Socket(t);
    for (;;) {
        // Looked at before the limit and before each slice, so a cancel is reported as IO_PARADA
        // even when the time has run out as well.
        if (Parado() || (cancelada != NULL && g_atomic_int_get(cancelada)))
            return IO_PARADA;
        gint64 resta = limite - g_get_monotonic_time();
        if (resta <= 0)
            return IO_ATASCADA;
        // Rounded up so a short remainder still waits instead of spinning: 300 us left gives 1 ms,
        // 20000 us gives 21 ms, and 120000 us would give 121 and is cut to 50.
        int ms = resta / 1000 + 1 < RODAJA_MS ? (int)(resta / 1000 + 1) : RODAJA_MS;
        int listo = 0;
        int r = escribir ? Socket_Esperar_Escritura(&sock, &listo, 1, ms) : Socket_Esperar_Lectura(&sock, &listo, 1, ms);
        if (r != 0)
            return IO_BIEN;  // ready, or the wait failed: the next send or receive says why
    }
}

// A reset is how a taker that stopped (cancelled, a hash failed) leaves with bytes still coming:
// it closed, nothing broke.
static Fallo_Io Cierre_O_Rotura()
{
    // Has to be read right after the failed call, before another socket operation can replace the
    // error.
    int error = Transporte_Ultimo_Error();
    return error == ECONNRESET || error == EPIPE ? IO_CERRADA : IO_ROTA;
}

// Moves all of `largo` bytes out of `area` (escribir) or into it, a record at a time; the stall
// limit starts again with every record. *hecho: how many moved. IO_CERRADA when the peer closed.
static Fallo_Io Mover(Transporte *t, int escribir, guint8 *area, std::size_t largo, std::size_t *hecho,
                      const gint *cancelada)
{
    gint64 limite = Limite_Atasco();
    *hecho = 0;
    while (*hecho < largo) {
        std::size_t resta = largo - *hecho;
        // When sending, `area` is only read, which is what lets Enviar_Todo cast the const away.
        // Receiving asks for all that is missing and takes whatever has come.
        std::ptrdiff_t n = escribir ? Transporte_Enviar_Ahora(t, area + *hecho, resta < TAM_REGISTRO ? resta : TAM_REGISTRO)
                                    : Transporte_Recibir_Ahora(t, area + *hecho, resta);
        if (n > 0) {
            *hecho += (std::size_t)n;
            // The limit measures silence, not the whole transfer: a slow link that moves a few
            // bytes now and then is never cut, however long it takes.
            limite = Limite_Atasco();
            continue;
        }
        if (n == 0)
            return IO_CERRADA;
        // EAGAIN means only that nothing can move right now, so it leads to a wait; another error
        // ends the transfer.
        if (Transporte_Ultimo_Error() != EAGAIN)
            return Cierre_O_Rotura();
        Fallo_Io espera = Esperar(t, escribir, limite, cancelada);
        if (espera != IO_BIEN)
            return espera;
    }
    return IO_BIEN;
}

static Fallo_Io Enviar_Todo(Transporte *t, const guint8 *datos, std::size_t largo, const gint *cancelada)
{
    std::size_t hecho;
    return Mover(t, 1, (guint8 *)datos, largo, &hecho, cancelada);
}

static const char *Texto_Fallo(Fallo_Io f)
{
    switch (f) {
    case IO_BIEN:
        return "bien";
    case IO_ROTA:
        return "conexion rota";
    case IO_ATASCADA:
        return "atascada";
    case IO_PARADA:
        return "parada";
    case IO_CERRADA:
        return "cerrada por la otra copia";
    }
    return "?";
}

// ---- Serving ----

struct Atendida {
    // Closed by Servir, the worker that owns this record. Other threads read only `ip`, under the
    // lock.
    Transporte *t;
    char ip[TAM_IP];
};
static GPtrArray *atendidas;  // Atendida *

// The caller holds `cerrojo`, since workers remove and free their records under it or after it.
static int Atendidas_Con(const char *ip)
{
    int n = 0;
    for (guint i = 0; atendidas != NULL && i < atendidas->len; i++)
        n += strcmp(((Atendida *)g_ptr_array_index(atendidas, i))->ip, ip) == 0;
    return n;
}

int Transferencia_Atendidas()
{
    g_mutex_lock(&cerrojo);
    int n = atendidas ? (int)atendidas->len : 0;
    g_mutex_unlock(&cerrojo);
    return n;
}

// One request's bytes, waited for up to the stall limit. IO_CERRADA with none taken is the usual
// end of a connection: the taker closed.
static Fallo_Io Recibir_Pedido(Transporte *t, guint8 pedido[LONG_PEDIDO], std::size_t *tenidos)
{
    // *tenidos lets Servir tell a close between requests (0) from one in the middle of a request,
    // which is logged as a fault. No cancel flag is passed, so apart from the peer only the stall
    // limit or the module's stop ends the wait.
    return Mover(t, 0, pedido, LONG_PEDIDO, tenidos, NULL);
}

static Fallo_Io Enviar_Fin(Transporte *t, guint8 estado)
{
    // An end is a header with length 0 and no data behind it; `estado` says whether the answer was
    // complete or why it stopped.
    guint8 fin[LONG_CABECERA_TROZO];
    Escribir_Cabecera_Trozo(fin, estado, 0);
    return Enviar_Todo(t, fin, sizeof fin, NULL);
}

// A range, read piece by piece into `area` (LONG_CABECERA_TROZO + MAX_TROZO bytes) right behind its
// header, each piece a whole number of records; the end goes out with the last piece.
static Fallo_Io Servir_Rango(Atendida *a, const Pedido_Archivo *p, guint8 *area)
{
    Leer_Rango leer = (Leer_Rango)g_atomic_pointer_get(&leer_rango);
    guint64 desde = p->desde, resta = p->largo;
    // Leaves space for the header inside MAX_TROZO. The last piece adds one more header, so the
    // most written is MAX_TROZO + LONG_CABECERA_TROZO, which fits the buffer Servir allocates.
    constexpr gsize MAX_DATOS = MAX_TROZO - LONG_CABECERA_TROZO;
    while (resta > 0) {
        gsize pedir = resta < MAX_DATOS ? (gsize)resta : MAX_DATOS, leidos = 0;
        Estado_Archivo estado =
            leer ? leer(a->ip, p->id, p->archivo, desde, area + LONG_CABECERA_TROZO, pedir, &leidos) : ESTADO_SIN_OFERTA;
        // A read that gives nothing must not go on: its header would have length 0, which is the
        // mark of the end, and `resta` would never get smaller.
        if (estado == ESTADO_DADO && leidos == 0)
            estado = ESTADO_FUERA;
        // A refusal may come after pieces already sent; the taker then gets the refusal as the end
        // of that answer. A state above MAX_ESTADO is not put on the wire and goes out as
        // ESTADO_SIN_OFERTA.
        if (estado != ESTADO_DADO || estado > MAX_ESTADO)
            return Enviar_Fin(a->t, estado > MAX_ESTADO ? (guint8)ESTADO_SIN_OFERTA : (guint8)estado);
        // A reader that reports more than was asked would make `resta`, which is unsigned, wrap
        // round and the loop run on far past the range.
        if (leidos > pedir)
            leidos = pedir;
        Escribir_Cabecera_Trozo(area, ESTADO_DADO, (guint32)leidos);
        gsize largo = LONG_CABECERA_TROZO + leidos;
        desde += leidos;
        resta -= leidos;
        // With 10 bytes left and 10 read, the buffer holds header(10), the 10 bytes and header(0),
        // sent in one go.
        if (resta == 0) {
            Escribir_Cabecera_Trozo(area + largo, ESTADO_DADO, 0);
            largo += LONG_CABECERA_TROZO;
        }
        Fallo_Io f = Enviar_Todo(a->t, area, largo, NULL);
        if (f != IO_BIEN)
            return f;
    }
    return IO_BIEN;
}

static Fallo_Io Servir_Mapa(Atendida *a, const Pedido_Archivo *p, guint8 *area)
{
    Leer_Mapa leer = (Leer_Mapa)g_atomic_pointer_get(&leer_mapa);
    guint8 *bits = NULL;
    gsize largo = 0;
    // The reader hands over `bits`, allocated with GLib's allocator: it is released here with
    // g_free on every path, NULL included.
    Estado_Archivo estado = leer ? leer(a->ip, p->id, &bits, &largo) : ESTADO_SIN_OFERTA;
    if (estado == ESTADO_DADO && largo > MAX_MAPA) {
        printf("Mapa de bloques de %zu bytes no servido a %s: demasiado largo\n", (size_t)largo, a->ip);
        estado = ESTADO_NO_TENIDO;
    }
    Fallo_Io f = IO_BIEN;
    if (estado != ESTADO_DADO || estado > MAX_ESTADO) {
        f = Enviar_Fin(a->t, estado > MAX_ESTADO ? (guint8)ESTADO_SIN_OFERTA : (guint8)estado);
    } else {
        // An empty map skips the loop and is answered with the end alone. A failed send leaves the
        // loop through `f`, and no end is sent after it.
        for (gsize hecho = 0; hecho < largo && f == IO_BIEN;) {
            gsize n = largo - hecho < MAX_TROZO - LONG_CABECERA_TROZO ? largo - hecho : MAX_TROZO - LONG_CABECERA_TROZO;
            Escribir_Cabecera_Trozo(area, ESTADO_DADO, (guint32)n);
            memcpy(area + LONG_CABECERA_TROZO, bits + hecho, n);
            f = Enviar_Todo(a->t, area, LONG_CABECERA_TROZO + n, NULL);
            hecho += n;
        }
        if (f == IO_BIEN)
            f = Enviar_Fin(a->t, ESTADO_DADO);
    }
    g_free(bits);
    return f;
}

static void Ya_No_Vive()
{
    // The caller holds `cerrojo`: `vivos` is a plain int, and Transferencia_Terminar tests it
    // under the same lock before it sleeps, so the wake-up cannot be missed.
    vivos--;
    g_cond_broadcast(&uno_menos);
}

static gpointer Servir(gpointer dato)
{
    // From here the record and its transport belong to this thread. One connection carries any
    // number of requests, answered strictly one after another in the order they came.
    Atendida *a = (Atendida *)dato;
    // Room for one piece and the closing header behind it, allocated once and used again for each
    // request on the connection.
    guint8 *area = (guint8 *)g_malloc(LONG_CABECERA_TROZO + MAX_TROZO + LONG_CABECERA_TROZO);
    char motivo[160] = "";
    for (;;) {
        guint8 bytes[LONG_PEDIDO];
        std::size_t tenidos;
        Fallo_Io f = Recibir_Pedido(a->t, bytes, &tenidos);
        if (f == IO_CERRADA && tenidos == 0)
            break;  // the usual end
        if (f != IO_BIEN) {
            g_snprintf(motivo, sizeof motivo, "%s esperando un pedido", Texto_Fallo(f));
            break;
        }
        Pedido_Archivo pedido;
        // After a request that makes no sense the place where the next one starts cannot be relied
        // on, so the connection ends instead of skipping it.
        if (!Leer_Pedido(bytes, &pedido)) {
            g_snprintf(motivo, sizeof motivo, "pedido no valido (tipo %u, largo %" G_GUINT64_FORMAT ")", bytes[0],
                       pedido.largo);
            break;
        }
        f = pedido.tipo == PEDIDO_MAPA ? Servir_Mapa(a, &pedido, area) : Servir_Rango(a, &pedido, area);
        if (f == IO_CERRADA)
            break;  // a taker that stopped
        if (f != IO_BIEN) {
            g_snprintf(motivo, sizeof motivo, "%s enviando%s%s%s", Texto_Fallo(f), f == IO_ROTA ? " (" : "",
                       f == IO_ROTA ? g_strerror(Transporte_Ultimo_Error()) : "", f == IO_ROTA ? ")" : "");
            break;
        }
    }
    // An empty motive means a normal end, which is not logged.
    if (motivo[0] != '\0') {
        printf("Conexion de archivos con %s cerrada: %s\n", a->ip, motivo);
        fflush(stdout);
        Transporte_Descartar_Pendiente(a->t);
    }
    Transporte_Cerrar(a->t);
    g_free(area);
    // The transport is closed before `vivos` goes down, so a quit that sees zero workers leaves no
    // served connection open. The record leaves the table under the lock before it is freed;
    // otherwise Atendidas_Con could read freed memory.
    g_mutex_lock(&cerrojo);
    g_ptr_array_remove(atendidas, a);
    Ya_No_Vive();
    g_mutex_unlock(&cerrojo);
    g_free(a);
    return NULL;
}

void Transferencia_Atender(Transporte *t, const char *ip)
{
    // Takes over `t` in every case: Servir closes it, or the refusal below does. Check and entry
    // happen under one hold of the lock, so two connections cannot both take the last place.
    g_mutex_lock(&cerrojo);
    if (atendidas == NULL)
        atendidas = g_ptr_array_new();
    int ocupado = Parado() || atendidas->len >= (guint)MAX_ATENDIDAS || Atendidas_Con(ip) >= MAX_TIRADAS_POR_DIRECCION;
    Atendida *a = NULL;
    if (!ocupado) {
        a = g_new0(Atendida, 1);
        a->t = t;
        g_strlcpy(a->ip, ip, sizeof a->ip);
        g_ptr_array_add(atendidas, a);
        // Counted before the thread exists. If the worker counted itself, a quit in between would
        // see too few and stop waiting early.
        vivos++;
    }
    g_mutex_unlock(&cerrojo);
    if (a != NULL) {
        g_thread_unref(g_thread_new("archivos", Servir, a));
        return;
    }
    // A fresh connection takes five bytes at once; what came is read first, so the close is no reset
    // that would throw the answer away.
    guint8 tirar[512];
    // At most 4 reads of 512 bytes, 2048 in all, so a peer that keeps sending cannot hold the
    // caller here. An empty socket ends it at once.
    for (int i = 0; i < 4 && Transporte_Recibir_Ahora(t, tirar, sizeof tirar) > 0; i++) {
    }
    guint8 fin[LONG_CABECERA_TROZO];
    Escribir_Cabecera_Trozo(fin, ESTADO_OCUPADO, 0);
    Transporte_Enviar_Ahora(t, fin, sizeof fin);
    printf("Conexion de archivos con %s rechazada: demasiadas a la vez\n", ip);
    fflush(stdout);
    Transporte_Cerrar(t);
}

// ---- Pulling ----

struct Tirada {
    char ip[TAM_IP];
    Direccion_IPv4 destino;
    guint8 id[LONG_ID_OFERTA];
    guint32 archivo;
    // The whole range asked for; Pedido_Numero cuts it into requests, and neither value changes
    // once the pull is queued.
    guint64 desde, largo;
    // Chooses the callbacks: 1 uses `al_tener_mapa` and `mapa`, 0 uses `al_llegar` and
    // `al_acabar`.
    int es_mapa;
    Al_Llegar al_llegar;
    Al_Acabar al_acabar;
    Al_Tener_Mapa al_tener_mapa;
    void *datos;
    char llave[LONG_LLAVE + 1];
    int espera_conexion_ms;
    GMutex llamada;  // held around each al_llegar; a cancel takes it
    // Read atomically by the worker without the lock. Once set it is not cleared, and Avisar_Fin
    // lets it override whatever result the worker had reached.
    gint cancelada;
    int detenida;       // al_llegar returned -1
    guint64 siguiente;  // file offset of the next byte to hand on
    GByteArray *mapa;
    Resultado_Tirada resultado;
    char motivo[160];
};

// Both collections are guarded by `cerrojo`. A pull is in one of them at most, and in neither once
// its end is on its way to the main loop.
static GQueue en_espera = G_QUEUE_INIT;  // Tirada *, in the order asked
static GPtrArray *en_curso;              // Tirada *, with a worker

int Transferencia_Tiradas()
{
    g_mutex_lock(&cerrojo);
    int n = (int)g_queue_get_length(&en_espera) + (en_curso ? (int)en_curso->len : 0);
    g_mutex_unlock(&cerrojo);
    return n;
}

const char *Resultado_Tirada_Texto(Resultado_Tirada r)
{
    switch (r) {
    case TIRADA_HECHA:
        return "recibido";
    case TIRADA_SIN_OFERTA:
        return "la oferta ya no existe";
    case TIRADA_NO_PARA_TI:
        return "la oferta es para otra persona";
    case TIRADA_CAMBIADO:
        return "el archivo cambio desde que se ofrecio";
    case TIRADA_NO_TENIDO:
        return "la otra copia no tiene esa parte";
    case TIRADA_FUERA:
        return "fuera del archivo";
    case TIRADA_OCUPADO:
        return "la otra copia esta ocupada";
    case TIRADA_SIN_CONEXION:
        return "no se pudo conectar";
    case TIRADA_CORTADA:
        return "conexion cortada";
    case TIRADA_ATASCADA:
        return "la otra copia dejo de enviar";
    case TIRADA_INVALIDA:
        return "respuesta no valida";
    case TIRADA_DETENIDA:
        return "detenida";
    case TIRADA_CANCELADA:
        return "cancelada";
    }
    return "?";
}

static void Poner_Fin(Tirada *t, Resultado_Tirada r, const char *motivo)
{
    // A later call replaces an earlier one. The motive is copied, so text that does not last, such
    // as that of g_strerror, may be passed.
    t->resultado = r;
    g_strlcpy(t->motivo, motivo ? motivo : Resultado_Tirada_Texto(r), sizeof t->motivo);
}

// The end, told on the main loop; a cancel that came before it wins.
static gboolean Avisar_Fin(gpointer dato)
{
    Tirada *t = (Tirada *)dato;
    if (g_atomic_int_get(&t->cancelada))
        Poner_Fin(t, TIRADA_CANCELADA, NULL);
    if (t->es_mapa) {
        int hecha = t->resultado == TIRADA_HECHA && t->mapa != NULL;
        // The map's bytes are released right after this call, so the receiver has to copy what it
        // wants to keep. With any result but TIRADA_HECHA it gets NULL and 0, even if part of the
        // map had come.
        t->al_tener_mapa(t->datos, t->resultado, t->motivo, hecha ? t->mapa->data : NULL, hecha ? t->mapa->len : 0);
    } else {
        t->al_acabar(t->datos, t->resultado, t->motivo);
    }
    if (t->mapa != NULL)
        g_byte_array_unref(t->mapa);
    // The pull ends its life here: its handle must not be given to Cancelar_Tirada once the end
    // callback has been called.
    g_mutex_clear(&t->llamada);
    g_free(t);
    return G_SOURCE_REMOVE;
}

static int Cabe(const Tirada *t)
{
    // The caller holds `cerrojo`, and `en_curso` must exist already; Encolar creates it before the
    // first pull is queued.
    if (en_curso->len >= (guint)MAX_TIRADAS)
        return 0;
    int n = 0;
    for (guint i = 0; i < en_curso->len; i++)
        n += strcmp(((Tirada *)g_ptr_array_index(en_curso, i))->ip, t->ip) == 0;
    return n < MAX_TIRADAS_POR_DIRECCION;
}

// Declared ahead because the two call each other: starting a pull launches Tirar, and Tirar starts
// the next ones as it ends.
static gpointer Tirar(gpointer dato);

// Starts every pull waiting that fits now, in order (the lock held).
static void Empezar_Las_Que_Caben()
{
    // A pull that does not fit is passed over, not waited for. With A's places full and A, B
    // waiting, B starts now and A keeps its turn, so one busy address does not hold up the others.
    for (GList *l = en_espera.head; l != NULL;) {
        // Taken first, because g_queue_delete_link frees `l`.
        GList *siguiente = l->next;
        Tirada *t = (Tirada *)l->data;
        if (Cabe(t)) {
            g_queue_delete_link(&en_espera, l);
            g_ptr_array_add(en_curso, t);
            vivos++;
            g_thread_unref(g_thread_new("tirada", Tirar, t));
        }
        l = siguiente;
    }
}

// Connects, within the configured wait, and makes the handshake, within the room's; NULL with the
// end set when it could not.
static Transporte *Conectar(Tirada *t)
{
    int sock = Socket_Crear();
    if (sock == SOCKET_INVALIDO) {
        Poner_Fin(t, TIRADA_SIN_CONEXION, "no se pudo crear el socket");
        return NULL;
    }
    Socket_No_Bloqueante(sock, 1);
    gint64 limite = g_get_monotonic_time() + (gint64)t->espera_conexion_ms * 1000;
    for (;;) {
        // Called again after each slice until it gives 0. EINPROGRESS and EALREADY mean the
        // connection is still being made; another error, the limit, a cancel or the stop ends it.
        if (Socket_Conectar(sock, &t->destino) == 0)
            break;
        int error = Socket_Ultimo_Error();
        int listo = 0;
        gint64 resta = limite - g_get_monotonic_time();
        if ((error != EINPROGRESS && error != EALREADY) || resta <= 0 || Parado() || g_atomic_int_get(&t->cancelada)) {
            Socket_Cerrar(sock);
            Poner_Fin(t, TIRADA_SIN_CONEXION, error == EINPROGRESS || error == EALREADY ? "tiempo agotado conectando"
                                                                                           : g_strerror(error));
            return NULL;
        }
        Socket_Esperar_Escritura(&sock, &listo, 1, resta / 1000 + 1 < RODAJA_MS ? (int)(resta / 1000 + 1) : RODAJA_MS);
    }
    // One limit for both the key and the handshake: time spent waiting for the key is taken from
    // what the handshake has left.
    limite = g_get_monotonic_time() + (gint64)ESPERA_NEGOCIACION_MS * 1000;
    unsigned char clave[LONG_CLAVE_DERIVADA];
    // The derivation was started by Nueva_Tirada and may still be running, so its result is polled
    // every 10 ms (50 * 1000 / 5 us), with a cancel or the stop seen in between.
    while (!Derivacion_Clave(t->llave, clave)) {
        if (g_get_monotonic_time() >= limite || Parado() || g_atomic_int_get(&t->cancelada)) {
            Socket_Cerrar(sock);
            Poner_Fin(t, TIRADA_SIN_CONEXION, "la clave del grupo no esta lista");
            return NULL;
        }
        g_usleep(RODAJA_MS * 1000 / 5);
    }
    Transporte *tr = Transporte_Cifrado_Archivos(sock, clave);
    // Wipes the key from the stack. A plain memset of a buffer not used again could be dropped by
    // the compiler.
    explicit_bzero(clave, sizeof clave);
    if (tr == NULL) {
        Poner_Fin(t, TIRADA_SIN_CONEXION, "no se pudo preparar el cifrado");
        return NULL;
    }
    for (;;) {
        Paso_Negociacion paso = Transporte_Negociar(tr, limite);
        // A finished handshake is not enough: if the link was not agreed as one for files, `f`
        // stays IO_ROTA and the pull ends below with its own motive.
        if (paso == NEGOCIACION_HECHA && Transporte_Para_Archivos(tr))
            return tr;
        Fallo_Io f = IO_ROTA;
        if (paso == NEGOCIACION_QUIERE_LEER || paso == NEGOCIACION_QUIERE_ESCRIBIR)
            f = Esperar(tr, paso == NEGOCIACION_QUIERE_ESCRIBIR, limite, &t->cancelada);
        if (f == IO_ATASCADA)
            continue;  // the next step says the time is over
        if (f != IO_BIEN) {
            const char *motivo = paso == NEGOCIACION_HECHA                ? "la otra copia no sirve archivos"
                                 : paso == NEGOCIACION_LLAVE_INCORRECTA ? "llave incorrecta"
                                 : paso == NEGOCIACION_TIEMPO_AGOTADO   ? "tiempo agotado negociando el cifrado"
                                 : f == IO_PARADA                       ? "cancelada"
                                                                        : "fallo negociando el cifrado";
            Transporte_Cerrar(tr);
            Poner_Fin(t, f == IO_PARADA ? TIRADA_CANCELADA : TIRADA_SIN_CONEXION, motivo);
            return NULL;
        }
    }
}

// The pieces of the answers as the reader finds them.
static int Entregar(void *ctx, const guint8 *bytes, std::size_t n)
{
    Tirada *t = (Tirada *)ctx;
    // Map bytes are only gathered, since the receiver gets them whole at the end. Range bytes are
    // handed on as they come and not kept.
    if (t->es_mapa) {
        g_byte_array_append(t->mapa, bytes, (guint)n);
        return 0;
    }
    // Testing the flag and calling `al_llegar` under one lock is what makes a cancel final: after
    // Cancelar_Tirada returns, no further call begins. For the same reason `al_llegar` must not
    // cancel its own pull, as a GMutex is not recursive and the thread would lock itself out.
    g_mutex_lock(&t->llamada);
    int r = -1;
    if (!g_atomic_int_get(&t->cancelada)) {
        r = t->al_llegar(t->datos, t->archivo, t->siguiente, bytes, n);
        t->detenida = r < 0;
    }
    g_mutex_unlock(&t->llamada);
    t->siguiente += n;
    return r < 0 ? -1 : 0;
}

// The `i`th request of the pull.
static void Pedido_Numero(const Tirada *t, guint64 i, Pedido_Archivo *p)
{
    memset(p, 0, sizeof *p);
    memcpy(p->id, t->id, LONG_ID_OFERTA);
    if (t->es_mapa) {
        p->tipo = PEDIDO_MAPA;
        return;
    }
    p->tipo = PEDIDO_RANGO;
    p->archivo = t->archivo;
    // With a largo of 2 * MAX_LARGO_PEDIDO + 5, requests 0 and 1 are full and request 2 starts at
    // desde + 2 * MAX_LARGO_PEDIDO with 5 bytes. `i` must be below the total Recorrer works out,
    // or `resta` would wrap.
    p->desde = t->desde + i * MAX_LARGO_PEDIDO;
    guint64 resta = t->largo - i * MAX_LARGO_PEDIDO;
    p->largo = resta < MAX_LARGO_PEDIDO ? resta : MAX_LARGO_PEDIDO;
}

static Fallo_Io Pedir(Tirada *t, Transporte *tr, guint64 i)
{
    Pedido_Archivo p;
    guint8 bytes[LONG_PEDIDO];
    Pedido_Numero(t, i, &p);
    Escribir_Pedido(&p, bytes);
    return Enviar_Todo(tr, bytes, sizeof bytes, &t->cancelada);
}

static void Fin_Por_Fallo(Tirada *t, Fallo_Io f)
{
    switch (f) {
    case IO_PARADA:
        Poner_Fin(t, TIRADA_CANCELADA, NULL);
        return;
    case IO_ATASCADA:
        Poner_Fin(t, TIRADA_ATASCADA, NULL);
        return;
    case IO_CERRADA:
        Poner_Fin(t, TIRADA_CORTADA, "la otra copia cerro antes del final");
        return;
    default:
        Poner_Fin(t, TIRADA_CORTADA, NULL);
        return;
    }
}

// The requests and their answers, EN_VUELO asked ahead, until all came or something ends it.
static void Recorrer(Tirada *t, Transporte *tr)
{
    // Rounded up: exactly MAX_LARGO_PEDIDO bytes give 1 request, one byte more gives 2. A map is
    // always a single request.
    guint64 total = t->es_mapa ? 1 : (t->largo + MAX_LARGO_PEDIDO - 1) / MAX_LARGO_PEDIDO;
    guint64 pedidos = 0, respondidos = 0;
    Fallo_Io f = IO_BIEN;
    // Several requests go out before the first answer, so the holder has the next one at hand when
    // it finishes one and no round trip is lost between them.
    for (; pedidos < total && pedidos < (guint64)EN_VUELO && f == IO_BIEN; pedidos++)
        f = Pedir(t, tr, pedidos);
    if (f != IO_BIEN) {
        Fin_Por_Fallo(t, f);
        return;
    }
    Lector_Respuesta lector;
    Pedido_Archivo actual;
    // Answers carry no number: they are matched to requests by order alone, so the reader is set
    // up for request 0 and then for each next one in turn.
    Pedido_Numero(t, 0, &actual);
    Lector_Empezar(&lector, t->es_mapa ? MAX_MAPA : actual.largo);
    guint8 *area = (guint8 *)g_malloc(TAM_RECEPCION);
    gint64 limite = Limite_Atasco();
    for (;;) {
        std::ptrdiff_t n = Transporte_Recibir_Ahora(tr, area, TAM_RECEPCION);
        if (n == 0) {
            Fin_Por_Fallo(t, IO_CERRADA);
            break;
        }
        if (n < 0) {
            // Esperar also returns IO_BIEN when its wait failed; going round again lets the
            // receive report the real error.
            f = Transporte_Ultimo_Error() == EAGAIN ? Esperar(tr, 0, limite, &t->cancelada) : IO_ROTA;
            if (f != IO_BIEN) {
                Fin_Por_Fallo(t, f);
                break;
            }
            continue;
        }
        limite = Limite_Atasco();
        std::size_t hecho = 0;
        int acabada = 0;
        // One receive may hold the end of an answer and the start of the next, so the reader is
        // fed from where it stopped until the bytes run out or the pull ends.
        while (hecho < (std::size_t)n && !acabada) {
            std::size_t tomados;
            guint8 estado = ESTADO_DADO;
            Paso_Respuesta paso = Lector_Alimentar(&lector, area + hecho, (std::size_t)n - hecho, &tomados, &estado,
                                                   Entregar, t);
            hecho += tomados;
            if (paso == RESPUESTA_SIGUE)
                continue;
            acabada = 1;
            // The reader stops this way for malformed bytes and also when Entregar returns -1, so
            // a cancel and a callback that asked to stop are ruled out before the answer is
            // blamed.
            if (paso == RESPUESTA_INVALIDA) {
                if (g_atomic_int_get(&t->cancelada))
                    Poner_Fin(t, TIRADA_CANCELADA, NULL);
                else if (t->detenida)
                    Poner_Fin(t, TIRADA_DETENIDA, NULL);
                else
                    Poner_Fin(t, TIRADA_INVALIDA, NULL);
            } else if (estado != ESTADO_DADO) {
                // The cast relies on each refusal having the same number in Estado_Archivo and
                // Resultado_Tirada; the two enums have to change together.
                Poner_Fin(t, (Resultado_Tirada)estado, NULL);
            } else if (!t->es_mapa && lector.resta_pedido != 0) {
                Poner_Fin(t, TIRADA_INVALIDA, "respuesta mas corta que lo pedido");
            } else if (++respondidos == total) {
                Poner_Fin(t, TIRADA_HECHA, NULL);
            } else {
                acabada = 0;
                // Each full answer lets one more request out, so no more than EN_VUELO are
                // unanswered. If that were 2 and the total 5, requests 0 and 1 go first, the end
                // of answer 0 sends 2, and the end of answer 1 sends 3.
                if (pedidos < total && (f = Pedir(t, tr, pedidos++)) != IO_BIEN) {
                    Fin_Por_Fallo(t, f);
                    acabada = 1;
                }
                Pedido_Numero(t, respondidos, &actual);
                Lector_Empezar(&lector, actual.largo);
            }
        }
        if (acabada)
            break;
        // While data keeps coming, Esperar is never reached, so a cancel has to be looked for here
        // as well.
        if (g_atomic_int_get(&t->cancelada) || Parado()) {
            Fin_Por_Fallo(t, IO_PARADA);
            break;
        }
    }
    g_free(area);
}

static gpointer Tirar(gpointer dato)
{
    Tirada *t = (Tirada *)dato;
    Transporte *tr = Conectar(t);
    if (tr != NULL) {
        Recorrer(t, tr);
        if (t->resultado == TIRADA_INVALIDA || t->resultado == TIRADA_ATASCADA)
            Transporte_Descartar_Pendiente(tr);
        Transporte_Cerrar(tr);
    }
    // The pull leaves `en_curso` before the waiting ones are tried, or Cabe would still count its
    // place. This is where a queued pull gets its turn; once the module is stopping none is
    // started.
    g_mutex_lock(&cerrojo);
    g_ptr_array_remove(en_curso, t);
    if (!Parado())
        Empezar_Las_Que_Caben();
    Ya_No_Vive();
    g_mutex_unlock(&cerrojo);
    // Last use of `t` in this thread: Avisar_Fin frees it on the main loop, possibly before this
    // function returns.
    g_idle_add(Avisar_Fin, t);
    return NULL;
}

static Tirada *Nueva_Tirada(const char *ip, const guint8 id[LONG_ID_OFERTA], void *datos)
{
    Direccion_IPv4 destino;
    // An address that is too long is refused, not cut, because the text is also what Cabe compares
    // to count pulls per address.
    if (ip == NULL || strlen(ip) >= TAM_IP || !Socket_Texto_A_Direccion(ip, PUERTO_ESCUCHA, &destino))
        return NULL;
    Tirada *t = g_new0(Tirada, 1);
    g_strlcpy(t->ip, ip, sizeof t->ip);
    t->destino = destino;
    memcpy(t->id, id, LONG_ID_OFERTA);
    t->datos = datos;
    g_mutex_init(&t->llamada);
    // The group key and the wait are the main thread's: the worker gets copies.
    g_strlcpy(t->llave, Get_Config()->llave, sizeof t->llave);
    t->espera_conexion_ms = Get_Config()->timeout_out;
    // Started now so that the key may be ready by the time the worker has connected.
    Derivacion_Empezar(t->llave);
    Poner_Fin(t, TIRADA_CORTADA, NULL);
    return t;
}

static Tirada *Encolar(Tirada *t)
{
    g_mutex_lock(&cerrojo);
    // Created on first use, before Empezar_Las_Que_Caben, which reads it without a check.
    if (en_curso == NULL)
        en_curso = g_ptr_array_new();
    // A pull asked for during the stop still gets its end, as cancelled and through the main loop,
    // so the caller has one way of learning it and never hears of it before this returns.
    if (Parado()) {
        g_mutex_unlock(&cerrojo);
        Poner_Fin(t, TIRADA_CANCELADA, NULL);
        g_atomic_int_set(&t->cancelada, 1);
        g_idle_add(Avisar_Fin, t);
        return t;
    }
    g_queue_push_tail(&en_espera, t);
    Empezar_Las_Que_Caben();
    g_mutex_unlock(&cerrojo);
    return t;
}

Tirada *Tirar_Rangos(const char *ip, const guint8 id[LONG_ID_OFERTA], guint32 archivo, guint64 desde, guint64 largo,
                     Al_Llegar al_llegar, Al_Acabar al_acabar, void *datos)
{
    // `desde` is checked first so the subtraction cannot wrap, and `largo` is compared with the
    // space left because desde + largo could overflow: with desde at the maximum, even 1 byte is
    // refused.
    if (largo == 0 || desde > MAX_TAMANHO_OFERTA || largo > MAX_TAMANHO_OFERTA - desde || al_llegar == NULL ||
        al_acabar == NULL)
        return NULL;
    Tirada *t = Nueva_Tirada(ip, id, datos);
    if (t == NULL)
        return NULL;
    // Every field has to be set before Encolar, which may start the worker at once.
    t->archivo = archivo;
    t->desde = desde;
    t->siguiente = desde;
    t->largo = largo;
    t->al_llegar = al_llegar;
    t->al_acabar = al_acabar;
    return Encolar(t);
}

Tirada *Tirar_Mapa(const char *ip, const guint8 id[LONG_ID_OFERTA], Al_Tener_Mapa al_tener_mapa, void *datos)
{
    if (al_tener_mapa == NULL)
        return NULL;
    Tirada *t = Nueva_Tirada(ip, id, datos);
    if (t == NULL)
        return NULL;
    t->es_mapa = 1;
    t->mapa = g_byte_array_new();
    t->al_tener_mapa = al_tener_mapa;
    return Encolar(t);
}

void Cancelar_Tirada(Tirada *t)
{
    g_mutex_lock(&cerrojo);
    // True only if no worker had it yet. Then nobody else would tell its end, so it is done below;
    // otherwise the worker does it. The end is told once either way.
    int esperaba = g_queue_remove(&en_espera, t);
    g_mutex_unlock(&cerrojo);
    // Waits for an `al_llegar` in progress to return. The end callback still comes later with
    // `datos`, so that must outlive this call.
    g_mutex_lock(&t->llamada);
    g_atomic_int_set(&t->cancelada, 1);
    g_mutex_unlock(&t->llamada);
    if (esperaba)
        g_idle_add(Avisar_Fin, t);
}

void Transferencia_Terminar()
{
    g_mutex_lock(&cerrojo);
    // Set under the lock, so no connection or pull can be let in between this and the emptying of
    // the queue.
    g_atomic_int_set(&parar, 1);
    while (Tirada *t = (Tirada *)g_queue_pop_head(&en_espera)) {
        g_atomic_int_set(&t->cancelada, 1);
        g_idle_add(Avisar_Fin, t);
    }
    gint64 fin = g_get_monotonic_time() + ESPERA_TERMINAR_US;
    // g_cond_wait_until gives the lock up while it sleeps, which workers need in order to leave.
    // The limit is fixed once, so wake-ups do not lengthen it; if it passes with workers left,
    // `parar` stays set and they still end at their next check.
    while (vivos > 0 && g_cond_wait_until(&uno_menos, &cerrojo, fin)) {
    }
    // Everything ended: the module may be used again (tests do).
    if (vivos == 0)
        g_atomic_int_set(&parar, 0);
    g_mutex_unlock(&cerrojo);
}
