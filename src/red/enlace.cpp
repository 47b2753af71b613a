// Connection set-ups as a whole, both ends: the listen queue's calls and this copy's own are started
// here and driven from the main loop (each one's steps in establecimiento.cpp) until the finished
// link goes into the peer table.
#include "enlace.hpp"

#include <glib.h>

#include <cstdio>
#include <cstring>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "establecimiento.hpp"
#include "establecimiento_interno.hpp"
#include "net.hpp"
#include "net_interno.hpp"
#include "registro.hpp"
#include "transferencia.hpp"
#include "transporte.hpp"
#include "util.hpp"

constexpr int ESPERA_PRIMER_PASO_MS = 2;  // a contact book call's wait for its connection, at the click

// The set-ups under way (establecimiento_interno.hpp), under the names the functions here use.
static Pendiente *const pendientes = Get_Pendientes()->pendientes;
static int &num_pendientes = Get_Pendientes()->num_pendientes;
static guint temporizador_pendientes;
static int (*misma_copia)(const char *ip, const char *nombre);

static int Pendientes_Con(const char *ip)
{
    int n = 0;
    for (int i = 0; i < num_pendientes; i++)
        n += strcmp(pendientes[i].ip, ip) == 0;
    return n;
}

static int Pendientes_En_Sentido(int saliente)
{
    int n = 0;
    for (int i = 0; i < num_pendientes; i++)
        n += pendientes[i].saliente == saliente;
    return n;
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

// The record that stays when two connections join one copy: TLS beats plain, and between two of a
// kind both ends keep the lower calling end. 1 when `nuevo` is to replace `viejo`.
static int Gana_La_Nueva(int nuevo, int viejo)
{
    Transporte *tn = Buscar_Transporte(nuevo), *tv = Buscar_Transporte(viejo);
    int cifrada_nueva = tn != NULL && Transporte_Es_Cifrado(tn);
    int cifrada_vieja = tv != NULL && Transporte_Es_Cifrado(tv);
    if (cifrada_nueva != cifrada_vieja)
        return cifrada_nueva;
    return Orden_Conexion(nuevo) < Orden_Conexion(viejo);
}

// A set-up that reached its end: the one place where a finished link, TLS or plain, goes into the
// peer table. A second connection with a copy already in the table is not shown at all: of the two,
// the one both ends keep stays in the record, the other is closed. 1 when the link is in the table.
static int Terminar_Pendiente(Pendiente *p)
{
    // A TLS connection stays non-blocking: a readable socket may hold part of a record only.
    if (p->t != NULL)
        Poner_Transporte(p->t);
    else
        block_socket(p->socket);
    Tabla_Peers *lista = Get_Lista();
    int otro = misma_copia ? misma_copia(p->ip, p->nombre) : -1;
    // A link from elsewhere under a member's nick is someone else: it never closes the member's.
    if (otro >= 0 && (otro >= lista->num_peers || strcmp(lista->peers[otro].ip, p->ip) != 0))
        otro = -1;
    if (otro >= 0) {
        Peer *peer = &lista->peers[otro];
        // The list follows the link that stays, its " (sin cifrar)" mark with it.
        if (Gana_La_Nueva(p->socket, peer->socket))
            Cambiar_Conexion_Peer(otro, p->socket);
        else
            Cerrar_Repetida(otro, p->socket);
        char visto[TAM_TEXTO_REGISTRO];
        printf("Conexion repetida con %s cerrada\n", Registro_Texto(peer->nombre, visto, sizeof visto));
        return 1;
    }
    if (lista->num_peers >= MAX_PEERS) {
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
        if (!Acabada(&pendientes[i]))
            pendientes[j++] = pendientes[i];
        else
            acabadas[n++] = pendientes[i];
    }
    num_pendientes = j;
    for (int k = 0; k < n; k++) {
        // A file connection goes to its own threads, its transport with it.
        if (acabadas[k].fase == ARCHIVOS)
            Transferencia_Atender(acabadas[k].t, acabadas[k].ip);
        resultados[k] = acabadas[k].fase == HECHA ? Terminar_Pendiente(&acabadas[k]) : 0;
    }
    Avisar_Fin(acabadas, resultados, n);
}

void Avanzar_Pendientes()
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
    int antes = Get_Lista()->num_peers;
    // While set-ups run (a room forming), further calls are taken now rather than one a tick.
    Aceptar_Si_Espera();
    Avanzar_Pendientes();
    // Between ticks: the peer list shows a new peer now, not at the next tick.
    if (Get_Lista()->num_peers != antes)
        Avisar_Cambio_Lista();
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
    int listo = 0, escucha = Socket_Escucha();
    if (is_Escuchando() && Socket_Esperar_Lectura(&escucha, &listo, 1, 0) > 0 && listo)
        Aceptar_Peer();
}

int Num_Pendientes() { return num_pendientes; }
int Num_Pendientes_Salientes() { return Pendientes_En_Sentido(1); }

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

// ---- Inbound connections ----

// A connection this copy cannot take now. A copy that began with TLS is told with an alert before the
// close, so it never takes a busy copy for one that speaks only plain; what came is read first, so
// the close is orderly and the alert is not lost to a reset.
static void Rechazar_Ocupado(int sock)
{
    // TLS 1.2 record header, then a fatal internal_error alert.
    static const unsigned char alerta[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x50};
    unblock_socket(sock);
    char tirar[512];
    for (int i = 0; i < 8 && Socket_Recibir(sock, tirar, sizeof tirar, 0) > 0; i++) {
    }
    Socket_Enviar_Ahora(sock, alerta, sizeof alerta);
    Socket_Cerrar(sock);
}

// Takes one connection off the listen queue. 0 when nothing more was waiting.
static int Tomar_Entrante(int primera)
{
    Direccion_IPv4 remota;
    int sock = Socket_Aceptar(Socket_Escucha(), &remota);
    if (sock == SOCKET_INVALIDO) {
        if (primera || (get_errno() != EAGAIN && get_errno() != EWOULDBLOCK))
            printf("Fallo aceptando conexion entrante\n");
        return 0;
    }
    char ip[sizeof(Peer::ip)];
    Socket_Direccion_A_Texto(&remota, ip, sizeof ip);
    if (Get_Lista()->num_peers >= MAX_PEERS || Pendientes_En_Sentido(0) >= MAX_PENDIENTES_ENTRANTES) {
        Rechazar_Ocupado(sock);
        printf("Tabla de peers llena, conexion rechazada\n");
        return 1;
    }
    if (Pendientes_Con(ip) >= MAX_PENDIENTES_POR_DIRECCION) {
        Rechazar_Ocupado(sock);
        return 1;
    }
    unblock_socket(sock);
    Nueva_Pendiente(sock, 0, ip, LLAVE, Get_Config()->timeout_in);
    return 1;
}

// Takes the connections waiting to be accepted, a flood included, so none waits behind another; each
// goes through its set-up on its own from then on, its first step taken at once (the key may be
// there already).
void Aceptar_Peer()
{
    for (int i = 0; i < MAX_ACEPTADAS_POR_PASO && Tomar_Entrante(i == 0); i++) {
    }
    Avanzar_Pendientes();
}

// ---- Outbound connections ----

int Conectar_Peer_Fondo(const char *ip)
{
    Direccion_IPv4 destino;
    int sock = SOCKET_INVALIDO;
    if (Get_Lista()->num_peers < MAX_PEERS && Pendientes_En_Sentido(1) < MAX_PENDIENTES_SALIENTES &&
        Pendientes_Con(ip) < MAX_PENDIENTES_POR_DIRECCION && Socket_Texto_A_Direccion(ip, PUERTO_ESCUCHA, &destino))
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
    // A connection on the network is up within a moment: the greeting goes out now, with the click,
    // so a copy with a short TIMEOUT_IN is not left waiting on whatever this loop does next.
    Seguir(p, Listo(p, ESPERA_PRIMER_PASO_MS));
    return 1;
}
