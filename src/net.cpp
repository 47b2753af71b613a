// The peer table, the key exchange, listening, outbound connections, send and receive.
#include "net.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "transporte.hpp"
#include "util.hpp"

constexpr int COLA_ESCUCHA = 10;
constexpr int TAM_NICK_RED = 255;  // most bytes one nick receive takes
constexpr int ESPERA_NEGOCIACION_MS = 5000;  // longest TLS handshake, either end
// With "Solo conexiones cifradas" on: a copy that speaks only plain, either way.
constexpr char TEXTO_SIN_CIFRAR_RECHAZADA[] = "Conexion sin cifrar con %s rechazada: solo se aceptan conexiones cifradas\n";

static Tabla_Peers Lista;
static int Lista_refresh, Conversacion_refresh;

static int conexion_escucha = SOCKET_INVALIDO;
static Direccion_IPv4 mi_direccion;
static int flag_escucha;

// ---- Each connection's transport ----
//
// A peer's connection is read and written through its transport, found by its socket: TLS with a
// copy that began with it, plain otherwise. A record made without one is plain and gets its
// transport on first use.

static GHashTable *transportes;  // socket -> Transporte *

// The socket's transport; NULL when it has none yet.
static Transporte *Buscar_Transporte(int sock)
{
    return transportes ? (Transporte *)g_hash_table_lookup(transportes, GINT_TO_POINTER(sock)) : NULL;
}

static void Poner_Transporte(Transporte *t)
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

// Closes a peer's connection, ending TLS on it first when it has it.
static void Cerrar_Conexion(int sock)
{
    Transporte *t = Buscar_Transporte(sock);
    if (t == NULL) {
        Socket_Cerrar(sock);
        return;
    }
    g_hash_table_remove(transportes, GINT_TO_POINTER(sock));
    Transporte_Cerrar(t);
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
    printf("Fallo o cierre de conexion de %s\n", peer->nombre);
    PrintMensageDesConexion(0, peer->nombre);
    Eliminar_Peer_index(indice);
}

// Logs, announces and records a peer whose set-up is over. The caller has checked there is room,
// so no peer is ever announced without being recorded.
static void Registrar_Peer(int sock, const char *ip, const char *nombre, int cifrado)
{
    printf("Conexion con %s establecida\n", nombre);
    PrintMensageDesConexion(1, nombre);
    if (!cifrado)
        PrintMensageSinCifrar(nombre);
    Peer *peer = &Lista.peers[Lista.num_peers];
    peer->socket = sock;
    Copiar_Texto(peer->ip, sizeof peer->ip, ip);
    Copiar_Texto(peer->nombre, sizeof peer->nombre, nombre);
    peer->mensaje[0] = '\0';
    Lista.num_peers++;
    Lista_refresh = 1;
}

// ---- Key exchange and nick swap ----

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

// ---- Connections being set up ----
//
// Both ends of the set-up run step by step, each step taken when its socket is ready and each wait
// bounded: the accepting end waits up to timeout_in for the 12 bytes of the key and takes them as
// soon as they are there; the connecting end sends its key as soon as the connection is up, which
// it waits up to timeout_out for. Nothing here sleeps: the tick, a short timer while set-ups are
// under way, or a caller that must wait for its own result drive the steps.

enum Fase { CONECTANDO, NEGOCIANDO, LLAVE, ECO, NICK, HECHA, FALLIDA };

struct Pendiente {
    int socket;
    int saliente;  // 1: this end connected
    Fase fase;
    gint64 limite;  // monotonic µs: the current step fails when it passes
    Direccion_IPv4 destino;
    char ip[sizeof Lista.peers[0].ip];
    char nombre[sizeof Lista.peers[0].nombre];
    char llave[LONG_LLAVE];  // bytes of the key or the echo taken so far
    int leidos;
    Fin_Conexion al_terminar;  // told the outcome (the contact book's "Conectar"); NULL for others
    char contacto[sizeof Lista.peers[0].nombre];  // the contact's nick, handed back to al_terminar
    int solo_llave;  // ends after the key exchange: no nick swap
    Transporte *t;   // TLS once it began; NULL for a plain set-up
    int visto;       // accepting end: the first byte said which of the two it is
    int escribir;    // NEGOCIANDO: TLS waits for the socket to take bytes, not for bytes
    int plano;       // connecting end: TLS was refused by a copy that speaks only plain
};

static Pendiente pendientes[MAX_PENDIENTES];
static int num_pendientes;
static guint temporizador_pendientes;
static int (*misma_copia)(const char *ip, const char *nombre);
static void (*aviso_registro)();

static gint64 Limite_En(int ms) { return g_get_monotonic_time() + (gint64)(ms > 0 ? ms : 0) * 1000; }

// A set-up reads and writes through TLS once it began, else on the socket itself: a receive takes
// what is there now; `error` says why there was nothing.
static int Recibir_En(Pendiente *p, void *area, int max, int *error)
{
    int n = p->t ? Transporte_Recibir(p->t, area, max, 0) : Socket_Recibir(p->socket, area, max, 0);
    *error = n >= 0 ? 0 : p->t ? Transporte_Ultimo_Error() : get_errno();
    return n;
}

static int Enviar_En(Pendiente *p, const void *datos, int largo)
{
    return p->t ? Transporte_Enviar(p->t, datos, largo, ESPERA_ENVIO_MS) : Socket_Enviar(p->socket, datos, largo);
}

static void Enviar_Nick(Pendiente *p)
{
    char propio[TAM_NOMBRE_USUARIO];
    Get_Nombre(propio);
    int largo = (int)strlen(propio);
    if (Enviar_En(p, propio, largo) != largo)
        printf("Fallo al enviar nombre\n");
}

// One receive of the peer's nick (what is there now). A peer that sends none goes by its address.
static void Tomar_Nick(Pendiente *p)
{
    char recibido[TAM_NICK_RED + 1];
    int error;
    int n = Recibir_En(p, recibido, TAM_NICK_RED, &error);
    if (n <= 0) {
        printf("Fallo al recivir nombre\n");
        Copiar_Texto(p->nombre, sizeof p->nombre, p->ip);
        return;
    }
    recibido[n] = '\0';
    Copiar_Texto(p->nombre, sizeof p->nombre, recibido);
}

// Takes what has arrived of the key (or its echo) without waiting. 1 when all 12 bytes are in, 0
// while more may come, -1 when the connection closed or failed.
static int Tomar_Llave(Pendiente *p)
{
    int error;
    int n = Recibir_En(p, p->llave + p->leidos, LONG_LLAVE - p->leidos, &error);
    if (n > 0)
        p->leidos += n;
    else if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK))
        return -1;
    return p->leidos == LONG_LLAVE ? 1 : 0;
}

static void Fallar(Pendiente *p)
{
    if (p->t != NULL)
        Transporte_Cerrar(p->t);
    else
        Socket_Cerrar(p->socket);
    p->t = NULL;
    p->fase = FALLIDA;
}

// 1 while the table has room for one more besides the set-ups already past their key exchange.
static int Hay_Plaza()
{
    int reservadas = 0;
    for (int i = 0; i < num_pendientes; i++)
        reservadas += pendientes[i].fase == NICK || pendientes[i].fase == HECHA;
    return Lista.num_peers + reservadas < MAX_PEERS;
}

// Accepting end, once the key is in or its wait is over.
static void Juzgar_Llave(Pendiente *p, int completa)
{
    const char *llave = Get_Config()->llave;
    if (p->leidos == 0) {
        Fallar(p);  // nothing came: not one of ours, and nothing to say
        return;
    }
    if (!completa) {
        Fallar(p);
        printf("Llave incorrecta, long %d\n", p->leidos);
        return;
    }
    if (memcmp(p->llave, llave, LONG_LLAVE) != 0) {
        Fallar(p);
        printf("Llave incorrecta, cont %.*s\n", LONG_LLAVE, p->llave);
        return;
    }
    // No echo when it could not be recorded: the peer learns at once that it is not in.
    if (!p->solo_llave && !Hay_Plaza()) {
        Fallar(p);
        printf("Tabla de peers llena, conexion rechazada\n");
        return;
    }
    if (Enviar_En(p, llave, LONG_LLAVE) != LONG_LLAVE) {
        Fallar(p);
        return;
    }
    p->fase = p->solo_llave ? HECHA : NICK;
    p->limite = Limite_En(ESPERA_NOMBRE_ENTRANTE_MS);
}

static void Empezar_Eco(Pendiente *p)
{
    if (Enviar_En(p, Get_Config()->llave, LONG_LLAVE) != LONG_LLAVE) {
        Fallar(p);
        printf("Fallo enviando KEY\n");
        printf("Fallo del HandShake\n");
        return;
    }
    p->fase = ECO;
    p->leidos = 0;
    p->limite = Limite_En(ESPERA_ECO_MS);
}

// TLS from here on, the handshake first; the key exchange and nick swap then go inside it as they
// would in plain.
static void Empezar_Cifrado(Pendiente *p, Papel_Transporte papel)
{
    p->visto = 1;
    p->t = Transporte_Cifrado(p->socket, papel, Get_Config()->llave, LONG_LLAVE);
    if (p->t == NULL) {
        p->fase = FALLIDA;  // the socket went with it
        printf("Fallo preparando el cifrado con %s\n", p->ip);
        return;
    }
    p->fase = NEGOCIANDO;
    p->escribir = papel == TRANSPORTE_CONECTA;  // its first step puts the ClientHello out
    p->limite = Limite_En(ESPERA_NEGOCIACION_MS);
}

// A copy that speaks only plain takes the ClientHello for a wrong key and closes: it is called
// again, in plain, with a wait of its own for the connection.
static void Reintentar_Plano(Pendiente *p)
{
    Transporte_Cerrar(p->t);
    p->t = NULL;
    p->plano = 1;
    p->socket = Socket_Crear();
    if (p->socket == SOCKET_INVALIDO) {
        p->fase = FALLIDA;
        printf("Fallo conectando con %s\n", p->ip);
        return;
    }
    unblock_socket(p->socket);
    Socket_Conectar(p->socket, &p->destino);
    p->fase = CONECTANDO;
    p->limite = Limite_En(Get_Config()->timeout_out);
}

static void Negociar(Pendiente *p)
{
    switch (Transporte_Negociar(p->t, p->limite)) {
    case NEGOCIACION_HECHA:
        if (p->saliente) {
            Empezar_Eco(p);
        } else {
            p->fase = LLAVE;
            p->leidos = 0;
            p->limite = Limite_En(Get_Config()->timeout_in);
        }
        return;
    case NEGOCIACION_QUIERE_LEER:
        p->escribir = 0;
        return;
    case NEGOCIACION_QUIERE_ESCRIBIR:
        p->escribir = 1;
        return;
    case NEGOCIACION_LLAVE_INCORRECTA:
        printf(TEXTO_LLAVE_INCORRECTA, p->ip);
        break;
    case NEGOCIACION_CERRADA:
        if (p->saliente && Get_Config()->cifrado) {
            printf(TEXTO_SIN_CIFRAR_RECHAZADA, p->ip);
            break;
        }
        if (p->saliente) {
            Reintentar_Plano(p);
            return;
        }
        break;  // gone before the end: like a peer that sent no key
    case NEGOCIACION_FALLIDA:
    case NEGOCIACION_TIEMPO_AGOTADO:
        // The connecting end says what it always said of a set-up that did not end.
        if (p->saliente)
            printf("Fallo del HandShake\n");
        else
            printf("Fallo negociando el cifrado con %s\n", p->ip);
        break;
    }
    Fallar(p);
}

// Accepting end, before anything is taken: a TLS record (0x16) starts the handshake; anything else
// is the plain key. 1 when the plain key is to be read now.
static int Mirar_Primer_Byte(Pendiente *p, int vencido)
{
    switch (Transporte_Mirar_Entrante(p->socket)) {
    case ENTRANTE_CIFRADO:
        Empezar_Cifrado(p, TRANSPORTE_ACEPTA);
        return 0;
    case ENTRANTE_PLANO:
        p->visto = 1;
        if (Get_Config()->cifrado) {
            Fallar(p);
            printf(TEXTO_SIN_CIFRAR_RECHAZADA, p->ip);
            return 0;
        }
        return 1;
    case ENTRANTE_SIN_DATOS:
        if (vencido)
            Juzgar_Llave(p, 0);
        return 0;
    case ENTRANTE_CERRADO:
        Juzgar_Llave(p, 0);
        return 0;
    }
    return 0;
}

// One step of a set-up: `listo` says its socket is ready for what the step waits for, `vencido`
// that the step's wait is over.
static void Avanzar(Pendiente *p, int listo, int vencido)
{
    switch (p->fase) {
    case CONECTANDO:
        if (listo || vencido) {
            // Whatever is not up by the end of timeout_out is given up, even if it would come up later.
            Socket_Conectar(p->socket, &p->destino);
            if (get_errno() != SOCKET_YA_CONECTADO) {
                if (!vencido && (get_errno() == EINPROGRESS || get_errno() == EALREADY))
                    return;
                Fallar(p);
                printf("Fallo conectando con %s\n", p->ip);
                return;
            }
            if (p->plano)
                Empezar_Eco(p);
            else
                Empezar_Cifrado(p, TRANSPORTE_CONECTA);
        }
        return;
    case NEGOCIANDO:
        if (listo || vencido)
            Negociar(p);
        return;
    case LLAVE: {
        if (!p->visto && !p->saliente && (!(listo || vencido) || !Mirar_Primer_Byte(p, vencido)))
            return;
        int r = listo ? Tomar_Llave(p) : 0;
        if (r == 1)
            Juzgar_Llave(p, 1);
        else if (r < 0 || vencido)
            Juzgar_Llave(p, 0);
        return;
    }
    case ECO: {
        int r = listo ? Tomar_Llave(p) : 0;
        if (r == 1 && memcmp(p->llave, Get_Config()->llave, LONG_LLAVE) == 0) {
            p->fase = HECHA;
            if (p->solo_llave)
                return;
            Enviar_Nick(p);
            p->fase = NICK;
            p->limite = Limite_En(ESPERA_NOMBRE_SALIENTE_MS);
        } else if (r != 0 || vencido) {
            Fallar(p);
            printf("Fallo del HandShake\n");
        }
        return;
    }
    case NICK:
        if (listo || vencido) {
            Tomar_Nick(p);
            if (!p->saliente)
                Enviar_Nick(p);
            p->fase = HECHA;
        }
        return;
    case HECHA:
    case FALLIDA:
        return;
    }
}

// The peers' own ends of a connection, in an order both copies see alike: who connected, then from
// which port. Between two connections joining the same two copies, both keep the lower one.
static unsigned long long Orden_Conexion(int sock)
{
    Direccion_IPv4 local, remota;
    if (!Socket_Extremos(sock, &local, &remota))
        return ~0ULL;
    const Direccion_IPv4 *llamo = local.puerto == PUERTO_ESCUCHA ? &remota : &local;
    return ((unsigned long long)llamo->ip << 16) | llamo->puerto;
}

// What the dropped connection of a pair already carried goes to the record, so a line sent on it
// before the other copy dropped it too is not lost.
static void Recoger_Resto(int sock, Peer *peer)
{
    char resto[sizeof peer->mensaje];
    size_t ya = strlen(peer->mensaje);
    if (ya + 1 >= sizeof resto)
        return;
    int n = Transporte_Recibir(Transporte_De(sock), resto, sizeof resto - 1 - ya, 0);
    if (n <= 0)
        return;
    resto[n] = '\0';
    g_strlcat(peer->mensaje, resto, sizeof peer->mensaje);
    Conversacion_refresh = 1;
}

// A set-up that reached its end. A second connection with a copy already in the table is not shown
// at all: of the two, the one both ends keep stays in the record, the other is closed.
static int Terminar_Pendiente(Pendiente *p)
{
    // A TLS connection stays non-blocking: a readable socket may hold part of a record only.
    if (p->t != NULL)
        Poner_Transporte(p->t);
    else
        block_socket(p->socket);
    int otro = misma_copia ? misma_copia(p->ip, p->nombre) : -1;
    if (otro >= 0) {
        Peer *peer = &Lista.peers[otro];
        int viejo = peer->socket;
        if (Orden_Conexion(p->socket) < Orden_Conexion(viejo)) {
            peer->socket = p->socket;
            Recoger_Resto(viejo, peer);
            Cerrar_Conexion(viejo);
        } else {
            Recoger_Resto(p->socket, peer);
            Cerrar_Conexion(p->socket);
        }
        printf("Conexion repetida con %s cerrada\n", peer->nombre);
        return 1;
    }
    if (Lista.num_peers >= MAX_PEERS) {
        Cerrar_Conexion(p->socket);
        printf("Tabla de peers llena, conexion rechazada\n");
        return 0;
    }
    Registrar_Peer(p->socket, p->ip, p->nombre, p->t != NULL);
    return 1;
}

// Tells whoever asked for each of `n` ended set-ups how it ended. Called with the table of set-ups
// already settled, so what the callers do (a dialog, a window closed) meets a consistent state.
static void Avisar_Fin(Pendiente *acabadas, const int *resultados, int n)
{
    for (int k = 0; k < n; k++)
        if (acabadas[k].al_terminar)
            acabadas[k].al_terminar(acabadas[k].ip, acabadas[k].contacto, resultados[k]);
}

// Drops the set-ups that ended, recording those that succeeded.
static void Recoger_Pendientes()
{
    Pendiente acabadas[MAX_PENDIENTES];
    int resultados[MAX_PENDIENTES];
    int j = 0, n = 0;
    for (int i = 0; i < num_pendientes; i++) {
        if (pendientes[i].fase != HECHA && pendientes[i].fase != FALLIDA)
            pendientes[j++] = pendientes[i];
        else
            acabadas[n++] = pendientes[i];
    }
    num_pendientes = j;
    for (int k = 0; k < n; k++)
        resultados[k] = acabadas[k].fase == HECHA ? Terminar_Pendiente(&acabadas[k]) : 0;
    Avisar_Fin(acabadas, resultados, n);
}

// 1 when the socket is ready for what the set-up's step waits for, waiting up to `ms`.
// What a set-up's step waits for: bytes to read, or room to write (connecting, or TLS asking).
static int Quiere_Escribir(const Pendiente *p)
{
    return p->fase == CONECTANDO || (p->fase == NEGOCIANDO && p->escribir);
}

// Bytes TLS already took off the socket count as ready: the socket will not say so again.
static int Ya_Legible(const Pendiente *p)
{
    return p->t != NULL && p->fase != NEGOCIANDO && Transporte_Pendiente(p->t);
}

static int Listo(const Pendiente *p, int ms)
{
    if (Ya_Legible(p))
        return 1;
    int escribir = Quiere_Escribir(p), listo = 0;
    Socket_Esperar_Listos(&p->socket, &escribir, &listo, 1, ms);
    return listo;
}

// Steps taken on readiness may leave the next one's bytes already there: they run at once.
static void Seguir(Pendiente *p, int listo)
{
    for (int pasos = 0; pasos < 4 && p->fase != HECHA && p->fase != FALLIDA; pasos++) {
        Fase antes = p->fase;
        Avanzar(p, pasos == 0 ? listo : Listo(p, 0), g_get_monotonic_time() >= p->limite);
        if (p->fase == antes)
            break;
    }
}

// Drives one set-up here until it reaches `hasta` or ends, waiting on its socket: for the callers
// that need the answer before they go on.
static void Conducir(Pendiente *p, Fase hasta)
{
    Seguir(p, Listo(p, 0));
    while (p->fase != hasta && p->fase != HECHA && p->fase != FALLIDA) {
        gint64 resta = p->limite - g_get_monotonic_time();
        Seguir(p, Listo(p, resta > 0 ? (int)((resta + 999) / 1000) : 0));
    }
}

// One step of every set-up whose socket is ready or whose wait is over. The receive poll calls it,
// and so does a short timer while there are set-ups.
static void Avanzar_Pendientes()
{
    int n = num_pendientes;
    if (n == 0)
        return;
    int socks[MAX_PENDIENTES] = {}, listos[MAX_PENDIENTES] = {}, escritura[MAX_PENDIENTES] = {};
    for (int i = 0; i < n; i++) {
        socks[i] = pendientes[i].socket;
        escritura[i] = Quiere_Escribir(&pendientes[i]);
    }
    Socket_Esperar_Listos(socks, escritura, listos, n, 0);
    for (int i = 0; i < n; i++)
        Seguir(&pendientes[i], listos[i] || Ya_Legible(&pendientes[i]));
    Recoger_Pendientes();
}

static void Aceptar_Si_Espera();

static gboolean Tic_Pendientes(gpointer)
{
    int antes = Lista.num_peers;
    // While set-ups run (a room forming), further calls are taken now rather than one a tick.
    Aceptar_Si_Espera();
    Avanzar_Pendientes();
    // Between ticks: the peer list shows a new peer now, not at the next tick.
    if (Lista.num_peers != antes && aviso_registro)
        aviso_registro();
    if (num_pendientes > 0)
        return TRUE;
    temporizador_pendientes = 0;
    return FALSE;
}

static Pendiente *Nueva_Pendiente(int sock, int saliente, const char *ip, Fase fase, int espera_ms)
{
    Pendiente *p = &pendientes[num_pendientes++];
    memset(p, 0, sizeof *p);
    p->socket = sock;
    p->saliente = saliente;
    p->fase = fase;
    p->limite = Limite_En(espera_ms);
    Copiar_Texto(p->ip, sizeof p->ip, ip);
    // Steps come from a short timer while the main loop runs, not only from the 500 ms tick.
    if (temporizador_pendientes == 0)
        temporizador_pendientes = g_timeout_add(PASO_PENDIENTES_MS, Tic_Pendientes, NULL);
    return p;
}

static void Aceptar_Si_Espera()
{
    int listo = 0;
    if (flag_escucha && Socket_Esperar_Lectura(&conexion_escucha, &listo, 1, 0) > 0 && listo)
        Aceptar_Peer();
}

int Num_Pendientes() { return num_pendientes; }

int Pendiente_Con(const char *ip)
{
    for (int i = 0; i < num_pendientes; i++)
        if (strcmp(pendientes[i].ip, ip) == 0)
            return 1;
    return 0;
}

void Cancelar_Pendientes()
{
    Pendiente acabadas[MAX_PENDIENTES];
    int resultados[MAX_PENDIENTES] = {};
    int n = num_pendientes;
    for (int i = 0; i < n; i++) {
        Fallar(&pendientes[i]);
        acabadas[i] = pendientes[i];
    }
    num_pendientes = 0;
    Avisar_Fin(acabadas, resultados, n);
}

void Set_Buscar_Misma_Copia(int (*buscar)(const char *ip, const char *nombre)) { misma_copia = buscar; }

void Set_Aviso_Registro(void (*aviso)()) { aviso_registro = aviso; }

// ---- Listening and inbound connections ----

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

// Takes the connection waiting to be accepted; it goes through its set-up on its own from then on,
// its first step taken at once (the key may be there already).
void Aceptar_Peer()
{
    Direccion_IPv4 remota;
    int sock = Socket_Aceptar(conexion_escucha, &remota);
    if (sock == SOCKET_INVALIDO) {
        printf("Fallo aceptando conexion entrante\n");
        return;
    }
    if (Lista.num_peers >= MAX_PEERS || num_pendientes >= MAX_PENDIENTES) {
        Socket_Cerrar(sock);
        printf("Tabla de peers llena, conexion rechazada\n");
        return;
    }
    unblock_socket(sock);
    char ip[sizeof Lista.peers[0].ip];
    Socket_Direccion_A_Texto(&remota, ip, sizeof ip);
    Nueva_Pendiente(sock, 0, ip, LLAVE, Get_Config()->timeout_in);
    Avanzar_Pendientes();
}

// ---- Outbound connections ----

int Conectar_Peer_Fondo(const char *ip)
{
    Direccion_IPv4 destino;
    int sock = SOCKET_INVALIDO;
    if (Lista.num_peers < MAX_PEERS && num_pendientes < MAX_PENDIENTES &&
        Socket_Texto_A_Direccion(ip, PUERTO_ESCUCHA, &destino))
        sock = Socket_Crear();
    if (sock == SOCKET_INVALIDO) {
        printf("Fallo conectando con %s\n", ip);
        return 0;
    }
    unblock_socket(sock);
    Socket_Conectar(sock, &destino);
    Pendiente *p = Nueva_Pendiente(sock, 1, ip, CONECTANDO, Get_Config()->timeout_out);
    p->destino = destino;
    return 1;
}

int Anhadir_Peer(const char *ip, const char *nombre, Fin_Conexion al_terminar)
{
    for (int i = 0; i < num_pendientes; i++)
        if (pendientes[i].al_terminar != NULL && strcmp(pendientes[i].ip, ip) == 0)
            return 1;  // asked for already: that one's answer comes
    if (!Conectar_Peer_Fondo(ip))
        return 0;
    Pendiente *p = &pendientes[num_pendientes - 1];
    p->al_terminar = al_terminar;
    Copiar_Texto(p->contacto, sizeof p->contacto, nombre);
    return 1;
}

// The two ends of the key exchange alone, on a socket set up elsewhere.

int hand_shake1(int sock)
{
    Pendiente p = {};
    p.socket = sock;
    p.fase = LLAVE;
    p.visto = 1;  // plain only
    p.solo_llave = 1;
    p.limite = Limite_En(Get_Config()->timeout_in);
    unblock_socket(sock);
    Conducir(&p, HECHA);
    if (p.fase != HECHA)
        return 0;
    block_socket(sock);
    return 1;
}

int hand_shake2(int sock)
{
    Pendiente p = {};
    p.socket = sock;
    p.saliente = 1;
    p.solo_llave = 1;
    unblock_socket(sock);
    Empezar_Eco(&p);
    Conducir(&p, HECHA);
    if (p.fase != HECHA)
        return 0;
    block_socket(sock);
    return 1;
}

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
    for (int i = 0; i < n; i++) {
        socks[i] = Lista.peers[i].socket;
        ts[i] = Transporte_De(socks[i]);
    }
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

void Recivir_Todos()
{
    Avanzar_Pendientes();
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
        if (listos[i] || (t != NULL && Transporte_Pendiente(t)))
            orden[num_listos++] = socks[i];
    }
    std::sort(orden, orden + num_listos);

    // Records are found by socket for each handle: removals move later records down, and a peer
    // accepted during the walk sits at the end and is watched from the next poll on.
    for (int k = 0; k < num_listos; k++) {
        int sock = orden[k];
        if (flag_escucha && sock == conexion_escucha) {
            Aceptar_Peer();
            continue;
        }
        int i = Buscar_Peer_Socket(sock);
        if (i < 0)
            continue;
        Peer *peer = &Lista.peers[i];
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
            continue;  // part of a TLS record: the rest comes later
        }
        Conversacion_refresh = 1;
    }
}
