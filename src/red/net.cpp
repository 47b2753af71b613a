// The peer table, the listening socket, send and receive.
#include "net.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "net_interno.hpp"
#include "registro.hpp"
#include "transporte.hpp"
#include "util.hpp"

// A flood that is turned away re-connects at once: a short listen queue would drop a real copy's
// connection among them, and its next try comes seconds later. The kernel caps it at somaxconn.
constexpr int COLA_ESCUCHA = 4096;

static Tabla_Peers Lista;
static int Lista_refresh, Conversacion_refresh;

static int conexion_escucha = SOCKET_INVALIDO;
static Direccion_IPv4 mi_direccion;
static int flag_escucha;
static void (*aviso_conexion)(int conectado, const char *nombre, int cifrado);
static void (*aviso_registro)();

void Set_Aviso_Conexion(void (*aviso)(int conectado, const char *nombre, int cifrado)) { aviso_conexion = aviso; }

void Set_Aviso_Registro(void (*aviso)()) { aviso_registro = aviso; }

void Avisar_Cambio_Lista()
{
    if (aviso_registro)
        aviso_registro();
}

// ---- Each connection's transport ----
//
// A peer's connection is read and written through its transport, found by its socket: TLS with a
// copy that began with it, plain otherwise. A record made without one is plain and gets its
// transport on first use.

static GHashTable *transportes;  // socket -> Transporte *

Transporte *Buscar_Transporte(int sock)
{
    return transportes ? (Transporte *)g_hash_table_lookup(transportes, GINT_TO_POINTER(sock)) : NULL;
}

void Poner_Transporte(Transporte *t)
{
    if (transportes == NULL)
        transportes = g_hash_table_new(NULL, NULL);
    g_hash_table_insert(transportes, GINT_TO_POINTER(Transporte_Socket(t)), t);
}

static Transporte *Transporte_De(int sock)
{
    Transporte *t = Buscar_Transporte(sock);
    if (t == NULL) {
        t = Transporte_Plano(sock);
        Poner_Transporte(t);
    }
    return t;
}

// ---- Framed links ----

static Ganchos_Enmarcado ganchos;
// socket -> its readiness watch, for links that speak frames; 0 while the link waits its turn
static GHashTable *enmarcados;
static GArray *por_soltar;      // sockets to drop once the current pass is over
static guint fuente_soltar;

void Set_Ganchos_Enmarcado(const Ganchos_Enmarcado *g) { ganchos = *g; }

static int Es_Enmarcado(int sock) { return enmarcados != NULL && g_hash_table_contains(enmarcados, GINT_TO_POINTER(sock)); }

int Peer_Enmarcado(const Peer *peer) { return Es_Enmarcado(peer->socket); }

static gboolean Al_Poder_Leer(GIOChannel *, GIOCondition, gpointer datos);

static void Vigilar(int sock)
{
    GIOChannel *canal = g_io_channel_unix_new(sock);
    guint vigia = g_io_add_watch(canal, (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR), Al_Poder_Leer, GINT_TO_POINTER(sock));
    g_io_channel_unref(canal);
    g_hash_table_insert(enmarcados, GINT_TO_POINTER(sock), GUINT_TO_POINTER(vigia));
}

// ---- Reading framed links, a turn at a time ----
//
// A readable framed link is not read by its watch: the watch takes itself away and puts the link
// in the queue of turns, which one idle source serves. A turn hands on what the links in the queue
// hold, one after the other, each until it has nothing more, has given MAX_LECTURA_ENMARCADA, or the
// turn's time is over; a link that still holds bytes goes to the back of the queue, and one that
// was emptied gets its watch back. So one peer's flood never holds the window longer than a turn,
// the window's own sources (drawing, lines to show, timers) run between two turns, and every link
// in the queue is served in order. Bytes stay in the socket or in TLS until their turn, so none is
// lost or reordered.

// Below the toolkit's drawing and layout and just below the window's own idle work (the lines read
// are shown at G_PRIORITY_DEFAULT_IDLE): an iteration of the main loop either reads or shows, never
// both, and what a turn read is shown before the next turn reads more.
constexpr int PRIORIDAD_TURNOS = G_PRIORITY_DEFAULT_IDLE + 10;

static GQueue por_leer = G_QUEUE_INIT;  // sockets waiting their turn, without a watch
static guint fuente_turnos;

static gboolean Servir_Turno(gpointer);

int Lectura_Pendiente() { return !g_queue_is_empty(&por_leer); }

static void Esperar_Turno(int sock)
{
    gpointer vigia;
    if (!g_hash_table_lookup_extended(enmarcados, GINT_TO_POINTER(sock), NULL, &vigia) || vigia == NULL)
        return;  // not framed, or in the queue already
    g_source_remove(GPOINTER_TO_UINT(vigia));
    g_hash_table_insert(enmarcados, GINT_TO_POINTER(sock), NULL);
    g_queue_push_tail(&por_leer, GINT_TO_POINTER(sock));
    if (fuente_turnos == 0)
        fuente_turnos = g_idle_add_full(PRIORIDAD_TURNOS, Servir_Turno, NULL, NULL);
}

// A link just put in the table starts speaking frames if both ends chose to.
static void Dar_De_Alta(int sock)
{
    Transporte *t = Buscar_Transporte(sock);
    if (ganchos.alta == NULL || t == NULL || !Transporte_Enmarcado(t) || Es_Enmarcado(sock))
        return;
    if (enmarcados == NULL)
        enmarcados = g_hash_table_new(NULL, NULL);
    Vigilar(sock);
    ganchos.alta(sock);
    // The set-up may have left frames already inside TLS, where the socket's readiness does not see them.
    if (Transporte_Pendiente(t))
        Esperar_Turno(sock);
}

static void Dar_De_Baja(int sock)
{
    gpointer vigia;
    if (enmarcados == NULL || !g_hash_table_lookup_extended(enmarcados, GINT_TO_POINTER(sock), NULL, &vigia))
        return;
    if (vigia != NULL)
        g_source_remove(GPOINTER_TO_UINT(vigia));
    else
        g_queue_remove(&por_leer, GINT_TO_POINTER(sock));
    g_hash_table_remove(enmarcados, GINT_TO_POINTER(sock));
    ganchos.baja(sock);
}

// Hands on what a framed link holds now, up to MAX_LECTURA_ENMARCADA and until `limite` (monotonic
// µs), at least one receive. 1 when the link has nothing more now, 0 when it may hold more, -1 when
// the link closed, broke, or broke a rule of the protocol.
static int Leer_Enmarcado(int sock, gint64 limite)
{
    Transporte *t = Buscar_Transporte(sock);
    char area[MAX_RECEPCION];
    for (std::size_t tomado = 0; tomado < MAX_LECTURA_ENMARCADA;) {
        if (tomado > 0 && g_get_monotonic_time() >= limite)
            return 0;
        int n = Transporte_Recibir(t, area, sizeof area, 0);
        if (n == 0 || (n < 0 && Transporte_Ultimo_Error() != EAGAIN))
            return -1;
        if (n < 0)
            return 1;
        if (ganchos.recibir(sock, area, (std::size_t)n) != 0)
            return -1;
        tomado += (std::size_t)n;
    }
    return 0;
}

// Bytes queued on every framed link together.
static std::size_t Cola_Total()
{
    std::size_t total = 0;
    GHashTableIter i;
    gpointer clave;
    if (enmarcados == NULL)
        return 0;
    g_hash_table_iter_init(&i, enmarcados);
    while (g_hash_table_iter_next(&i, &clave, NULL)) {
        Transporte *t = Buscar_Transporte(GPOINTER_TO_INT(clave));
        if (t != NULL)
            total += Transporte_Bytes_Pendientes(t);
    }
    return total;
}

int Enviar_Al_Socket(int sock, const void *datos, std::size_t largo)
{
    Transporte *t = Buscar_Transporte(sock);
    if (t == NULL || !Es_Enmarcado(sock) || Transporte_Bytes_Pendientes(t) + largo > MAX_COLA_ENMARCADA)
        return -1;
    // Links that do not read, however many, hold at most this much of the process.
    if (Transporte_Bytes_Pendientes(t) > 0 && Cola_Total() + largo > MAX_COLA_ENMARCADA_TOTAL)
        return -1;
    // Nothing waits here: what the socket does not take now stays queued in the transport.
    for (std::size_t hecho = 0; hecho < largo;) {
        std::size_t trozo = MIN(largo - hecho, (std::size_t)MAX_TEXTO_CIFRADO);
        if (Transporte_Enviar(t, (const char *)datos + hecho, trozo, 0) < 0 &&
            Transporte_Ultimo_Error() != SOCKET_TIEMPO_AGOTADO)
            return -1;
        hecho += trozo;
    }
    return 0;
}

std::size_t Bytes_Pendientes_Socket(int sock)
{
    Transporte *t = Buscar_Transporte(sock);
    return t != NULL ? Transporte_Bytes_Pendientes(t) : 0;
}

int Envio_Pendiente_Socket(int sock)
{
    Transporte *t = Buscar_Transporte(sock);
    if (t == NULL || !Transporte_Envio_Pendiente(t))
        return 0;
    if (Transporte_Seguir_Envio(t) != 0 && Transporte_Ultimo_Error() != EAGAIN)
        Soltar_Socket(sock, "el enlace se rompio");
    return Transporte_Envio_Pendiente(t);
}

static int Buscar_Peer_Socket(int sock);
static void Perder_Peer(int indice);

static gboolean Soltar_Pendientes(gpointer)
{
    fuente_soltar = 0;
    for (guint k = 0; k < por_soltar->len; k++) {
        int i = Buscar_Peer_Socket(g_array_index(por_soltar, int, k));
        if (i >= 0)
            Perder_Peer(i);
    }
    g_array_set_size(por_soltar, 0);
    Avisar_Cambio_Lista();
    return FALSE;
}

void Soltar_Socket(int sock, const char *motivo)
{
    int i = Buscar_Peer_Socket(sock);
    if (i < 0)
        return;
    char visto[TAM_TEXTO_REGISTRO];
    printf("Enlace con %s cerrado: %s\n", Registro_Texto(Lista.peers[i].nombre, visto, sizeof visto), motivo);
    if (por_soltar == NULL)
        por_soltar = g_array_new(FALSE, FALSE, sizeof(int));
    g_array_append_val(por_soltar, sock);
    if (fuente_soltar == 0)
        fuente_soltar = g_idle_add(Soltar_Pendientes, NULL);
}

static gboolean Al_Poder_Leer(GIOChannel *, GIOCondition, gpointer datos)
{
    int sock = GPOINTER_TO_INT(datos);
    // The watch goes now (Esperar_Turno takes it away): the link is read in its turn.
    Esperar_Turno(sock);
    return FALSE;
}

static gboolean Servir_Turno(gpointer)
{
    gint64 limite = g_get_monotonic_time() + TURNO_LECTURA_US;
    int perdidos = 0;
    // Each link at most once a turn: one sent to the back is served again in the next.
    for (guint n = g_queue_get_length(&por_leer); n > 0 && !g_queue_is_empty(&por_leer); n--) {
        if (g_get_monotonic_time() >= limite)
            break;
        int sock = GPOINTER_TO_INT(g_queue_pop_head(&por_leer));
        int r = Buscar_Peer_Socket(sock) >= 0 ? Leer_Enmarcado(sock, limite) : -1;
        if (r > 0) {
            Vigilar(sock);
        } else if (r == 0) {
            g_queue_push_tail(&por_leer, GINT_TO_POINTER(sock));
        } else if (int i = Buscar_Peer_Socket(sock); i >= 0) {
            Perder_Peer(i);
            perdidos = 1;
        }
    }
    if (perdidos)
        Avisar_Cambio_Lista();
    if (!g_queue_is_empty(&por_leer))
        return TRUE;
    fuente_turnos = 0;
    return FALSE;
}

// Closes a peer's connection, ending TLS on it first when it has it.
void Cerrar_Conexion(int sock)
{
    Dar_De_Baja(sock);
    Transporte *t = Buscar_Transporte(sock);
    if (t == NULL) {
        Socket_Cerrar(sock);
        return;
    }
    g_hash_table_remove(transportes, GINT_TO_POINTER(sock));
    Transporte_Cerrar(t);
}

// ---- Text handed on by a dropped connection ----
//
// A connection closed as the second one with a copy may hold more than a record takes: the rest
// waits here, under the socket of the record it was handed to, and goes into that record as it
// empties.

static GHashTable *atrasados;  // socket -> GString *
constexpr std::size_t MAX_ATRASADO = 64 * 1024;

static GString *Atrasado_De(int sock)
{
    return atrasados ? (GString *)g_hash_table_lookup(atrasados, GINT_TO_POINTER(sock)) : NULL;
}

static void Quitar_Atrasado(int sock)
{
    GString *g = Atrasado_De(sock);
    if (g == NULL)
        return;
    g_hash_table_remove(atrasados, GINT_TO_POINTER(sock));
    g_string_free(g, TRUE);
}

static void Anhadir_Atrasado(int sock, const char *datos, std::size_t largo)
{
    if (atrasados == NULL)
        atrasados = g_hash_table_new(NULL, NULL);
    GString *g = Atrasado_De(sock);
    if (g == NULL) {
        g = g_string_new(NULL);
        g_hash_table_insert(atrasados, GINT_TO_POINTER(sock), g);
    }
    g_string_append_len(g, datos, (gssize)MIN(largo, MAX_ATRASADO - MIN(g->len, MAX_ATRASADO)));
}

// Moves into an empty record as much of what waits for it as the record holds.
static int Soltar_Atrasado(Peer *peer)
{
    GString *g = Atrasado_De(peer->socket);
    if (g == NULL || peer->mensaje[0] != '\0')
        return 0;
    std::size_t n = MIN(g->len, sizeof peer->mensaje - 1);
    memcpy(peer->mensaje, g->str, n);
    peer->mensaje[n] = '\0';
    g_string_erase(g, 0, (gssize)n);
    if (g->len == 0)
        Quitar_Atrasado(peer->socket);
    return 1;
}

int Peer_Cifrado(const Peer *peer)
{
    Transporte *t = Buscar_Transporte(peer->socket);
    return t != NULL && Transporte_Es_Cifrado(t);
}

// ---- Peer table ----

Tabla_Peers *Get_Lista() { return &Lista; }
int is_Refrescar_Lista() { return Lista_refresh; }
void end_Refrescar_Lista() { Lista_refresh = 0; }
int is_Conversacion_updated() { return Conversacion_refresh; }
void end_Conversacion_update() { Conversacion_refresh = 0; }

void Eliminar_Peer_index(int indice)
{
    Quitar_Atrasado(Lista.peers[indice].socket);
    Cerrar_Conexion(Lista.peers[indice].socket);
    // Whole records move, so a text still waiting stays with its peer.
    for (int j = indice; j < Lista.num_peers - 1; j++)
        Lista.peers[j] = Lista.peers[j + 1];
    Lista.num_peers--;
    Lista_refresh = 1;
}

void Eliminar_Peer(const char *ip, const char *nombre)
{
    int encontrado = -1;
    for (int i = 0; i < Lista.num_peers; i++)
        if (strcmp(Lista.peers[i].nombre, nombre) == 0 && strcmp(Lista.peers[i].ip, ip) == 0)
            encontrado = i;  // the last match: the newest of a peer connected twice
    if (encontrado >= 0)
        Eliminar_Peer_index(encontrado);
}

static int Buscar_Peer_Socket(int sock)
{
    for (int i = 0; i < Lista.num_peers; i++)
        if (Lista.peers[i].socket == sock)
            return i;
    return -1;
}

// Logs and announces the loss of a peer's connection, then removes it (closing its socket).
static void Perder_Peer(int indice)
{
    Peer *peer = &Lista.peers[indice];
    char visto[TAM_TEXTO_REGISTRO];
    printf("Fallo o cierre de conexion de %s\n", Registro_Texto(peer->nombre, visto, sizeof visto));
    if (aviso_conexion)
        aviso_conexion(0, peer->nombre, Peer_Cifrado(peer));
    Eliminar_Peer_index(indice);
}

void Registrar_Peer(int sock, const char *ip, const char *nombre, int cifrado)
{
    char visto[TAM_TEXTO_REGISTRO];
    printf("Conexion con %s establecida\n", Registro_Texto(nombre, visto, sizeof visto));
    if (aviso_conexion)
        aviso_conexion(1, nombre, cifrado);
    Peer *peer = &Lista.peers[Lista.num_peers];
    peer->socket = sock;
    Copiar_Texto(peer->ip, sizeof peer->ip, ip);
    Copiar_Texto(peer->nombre, sizeof peer->nombre, nombre);
    peer->mensaje[0] = '\0';
    Lista.num_peers++;
    Lista_refresh = 1;
    Dar_De_Alta(sock);
}

// Everything the dropped connection of a pair already carried goes to the record, so a line sent on
// it before the other copy dropped it too is not lost: what the record cannot hold now waits for it.
static void Recoger_Resto(int sock, Peer *peer)
{
    Transporte *t = Transporte_De(sock);
    char resto[MAX_RECEPCION];
    std::size_t recogido = 0;
    int n;
    while (recogido < MAX_ATRASADO && (n = Transporte_Recibir(t, resto, sizeof resto, 0)) > 0) {
        Anhadir_Atrasado(peer->socket, resto, (std::size_t)n);
        recogido += (std::size_t)n;
    }
    if (recogido > 0 && Soltar_Atrasado(peer))
        Conversacion_refresh = 1;
}

void Cambiar_Conexion_Peer(int indice, int sock)
{
    Peer *peer = &Lista.peers[indice];
    int viejo = peer->socket;
    peer->socket = sock;
    Lista_refresh = 1;
    GString *esperaba = Atrasado_De(viejo);
    if (esperaba != NULL) {
        Anhadir_Atrasado(peer->socket, esperaba->str, esperaba->len);
        Quitar_Atrasado(viejo);
    }
    // Frames are not text for the record: what a framed link still held comes again by catch-up.
    if (!Es_Enmarcado(viejo) && !Transporte_Enmarcado(Transporte_De(sock)))
        Recoger_Resto(viejo, peer);
    Cerrar_Conexion(viejo);
    Dar_De_Alta(sock);
}

void Cerrar_Repetida(int indice, int sock)
{
    if (!Peer_Enmarcado(&Lista.peers[indice]) && !Transporte_Enmarcado(Transporte_De(sock)))
        Recoger_Resto(sock, &Lista.peers[indice]);
    Cerrar_Conexion(sock);
}

// ---- Sockets ----

int unblock_socket(int sock)
{
    Socket_No_Bloqueante(sock, 1);
    return 1;
}

int block_socket(int sock)
{
    Socket_No_Bloqueante(sock, 0);
    return 1;
}

int get_errno() { return Socket_Ultimo_Error(); }


// ---- Listening ----

// The nick follows the loaded settings; a machine without a host name still gets one.
static void Fijar_Nick()
{
    Configuracion *config = Get_Config();
    if (!config->usar_hostname) {
        Set_Nombre(config->nombre);
        return;
    }
    char equipo[TAM_NOMBRE_USUARIO];
    Set_Nombre(Socket_Nombre_Equipo(equipo, sizeof equipo) ? equipo : "Invitado");
}

int Inicia_Socket()
{
    if (Socket_Iniciar() != 0) {
        fprintf(stderr, "WSAStartup failed.\n");
        exit(1);
    }
    // Kept local until it listens: a failed second call leaves a working listener alone.
    int sock = Socket_Crear();
    if (sock == SOCKET_INVALIDO) {
        printf("Fallo creando el socket de escucha\n");
        exit(1);
    }
    mi_direccion = {IP_CUALQUIERA, PUERTO_ESCUCHA};
    if (Socket_Enlazar(sock, &mi_direccion) != 0) {
        printf("Fallo enlazando el socket de escucha\n");
        Socket_Cerrar(sock);
        return 0;
    }
    if (Socket_Escuchar(sock, COLA_ESCUCHA) != 0) {
        printf("Fallo escuchando atraves del socket de escucha\n");
        Socket_Cerrar(sock);
        return 0;
    }
    // A connection reset between the poll and the accept would otherwise leave accept waiting.
    unblock_socket(sock);
    conexion_escucha = sock;
    Lista.num_peers = 0;
    flag_escucha = 1;
    Fijar_Nick();
    return 1;
}

int finaliza_Socket()
{
    if (!flag_escucha)
        return 0;
    Socket_Cerrar(conexion_escucha);
    flag_escucha = 0;  // a poll after this must not watch a closed handle
    return 1;
}

int is_Escuchando() { return flag_escucha; }

int Socket_Escucha() { return conexion_escucha; }

// ---- Send and receive ----

void Enviar_Todos(const char *texto)
{
    int largo = (int)strlen(texto);
    int n = Lista.num_peers;
    if (largo == 0 || n == 0)
        return;
    int socks[MAX_PEERS] = {};
    Transporte *ts[MAX_PEERS] = {};
    int errores[MAX_PEERS];
    int todos = n;
    n = 0;
    for (int i = 0; i < todos; i++) {
        if (Peer_Enmarcado(&Lista.peers[i]))
            continue;
        socks[n] = Lista.peers[i].socket;
        ts[n] = Transporte_De(socks[n]);
        n++;
    }
    if (n == 0)
        return;
    // One wait for all peers: however many are stuck, the program is held ESPERA_ENVIO_MS at most.
    Transporte_Enviar_Varios(ts, errores, n, texto, largo, ESPERA_ENVIO_MS);
    for (int k = 0; k < n; k++) {
        if (errores[k] == 0)
            continue;
        printf("Fallo al enviar\n");
        if (errores[k] != SOCKET_TIEMPO_AGOTADO)
            continue;  // a broken connection is found by the next poll
        // A peer that could not take the whole text in time goes, and what is still queued for it
        // goes with it: it never gets a cut text that the next one would run into.
        Transporte_Descartar_Pendiente(ts[k]);
        Perder_Peer(Buscar_Peer_Socket(socks[k]));
    }
}

// Takes what one peer's link, found ready, holds: text handed on to it first, else one receive off
// its transport into the record. A link that closed or failed loses its peer.
static void Recibir_Peer(int sock)
{
    int i = Buscar_Peer_Socket(sock);
    if (i < 0)
        return;
    Peer *peer = &Lista.peers[i];
    if (Es_Enmarcado(sock)) {
        Esperar_Turno(sock);
        return;
    }
    if (Soltar_Atrasado(peer)) {
        Conversacion_refresh = 1;
        return;  // the socket's own bytes follow in a later poll
    }
    // One byte short of the record, so the record always holds all of a receive; the rest of a
    // burst comes in later ticks.
    char recibido[sizeof peer->mensaje];
    int leido = Transporte_Recibir(Transporte_De(sock), recibido, sizeof recibido - 1, 0);
    if (leido > 0) {
        recibido[leido] = '\0';
        Copiar_Texto(peer->mensaje, sizeof peer->mensaje, recibido);
    } else if (leido == 0 || Transporte_Ultimo_Error() != EAGAIN) {
        Perder_Peer(i);
    } else {
        return;  // part of a TLS record: the rest comes later
    }
    Conversacion_refresh = 1;
}

void Sondear_Peers(void (*aceptar)())
{
    int socks[MAX_PEERS + 1];
    int listos[MAX_PEERS + 1];
    int n = 0;
    if (flag_escucha)
        socks[n++] = conexion_escucha;
    for (int i = 0; i < Lista.num_peers; i++)
        socks[n++] = Lista.peers[i].socket;
    if (n == 0)
        return;

    if (Socket_Esperar_Lectura(socks, listos, n, ESPERA_SONDEO_MS) < 0) {
        printf("Fallo en Select(monitorizando conexiones)\n");
        exit(1);
    }
    int orden[MAX_PEERS + 1];
    int num_listos = 0;
    for (int i = 0; i < n; i++) {
        // What TLS already took off the socket is read even though the socket is not readable.
        Transporte *t = Buscar_Transporte(socks[i]);
        if (listos[i] || (t != NULL && Transporte_Pendiente(t)) || Atrasado_De(socks[i]) != NULL)
            orden[num_listos++] = socks[i];
    }
    std::sort(orden, orden + num_listos);

    // Records are found by socket for each handle: removals move later records down, and a peer
    // accepted during the walk sits at the end and is watched from the next poll on.
    for (int k = 0; k < num_listos; k++) {
        int sock = orden[k];
        if (flag_escucha && sock == conexion_escucha) {
            aceptar();
            continue;
        }
        Recibir_Peer(sock);
    }
}
