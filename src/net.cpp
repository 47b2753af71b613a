// The peer table, the key exchange, listening, outbound connections, send and receive.
#include "net.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "util.hpp"

constexpr int COLA_ESCUCHA = 10;
constexpr int TAM_NICK_RED = 255;  // most bytes one nick receive takes

static Tabla_Peers Lista;
static int Lista_refresh, Conversacion_refresh;

static int conexion_escucha = SOCKET_INVALIDO;
static Direccion_IPv4 mi_direccion;
static int flag_escucha;

// ---- Peer table ----

Tabla_Peers *Get_Lista() { return &Lista; }
int is_Refrescar_Lista() { return Lista_refresh; }
void end_Refrescar_Lista() { Lista_refresh = 0; }
int is_Conversacion_updated() { return Conversacion_refresh; }
void end_Conversacion_update() { Conversacion_refresh = 0; }

void Eliminar_Peer_index(int indice)
{
    Socket_Cerrar(Lista.peers[indice].socket);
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
static void Registrar_Peer(int sock, const char *ip, const char *nombre)
{
    printf("Conexion con %s establecida\n", nombre);
    PrintMensageDesConexion(1, nombre);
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

static void Dormir_Ms(int ms)
{
    if (ms > 0)
        g_usleep((gulong)ms * 1000);
}

int hand_shake1(int sock)
{
    const char *llave = Get_Config()->llave;
    Dormir_Ms(Get_Config()->timeout_in);

    // Only what has arrived by now counts: a peer too slow with its key is not one of ours.
    char recibido[LONG_LLAVE];
    int n = Socket_Recibir(sock, recibido, sizeof recibido, 0);
    if (n <= 0) {
        Socket_Cerrar(sock);
        return 0;
    }
    if (n < LONG_LLAVE) {
        Socket_Cerrar(sock);
        printf("Llave incorrecta, long %d\n", n);
        return 0;
    }
    if (memcmp(recibido, llave, LONG_LLAVE) != 0) {
        Socket_Cerrar(sock);
        printf("Llave incorrecta, cont %.*s\n", n, recibido);
        return 0;
    }
    if (Socket_Enviar(sock, llave, LONG_LLAVE) != LONG_LLAVE) {
        Socket_Cerrar(sock);
        return 0;
    }
    return 1;
}

int hand_shake2(int sock)
{
    const char *llave = Get_Config()->llave;
    if (Socket_Enviar(sock, llave, LONG_LLAVE) != LONG_LLAVE) {
        Socket_Cerrar(sock);
        printf("Fallo enviando KEY\n");
        return 0;
    }
    char eco[LONG_LLAVE];
    int n = Socket_Recibir(sock, eco, sizeof eco, ESPERA_ECO_MS);
    if (n < LONG_LLAVE || memcmp(eco, llave, LONG_LLAVE) != 0) {
        Socket_Cerrar(sock);
        return 0;
    }
    return 1;
}

static void Enviar_Nick(int sock)
{
    char propio[TAM_NOMBRE_USUARIO];
    Get_Nombre(propio);
    int largo = (int)strlen(propio);
    if (Socket_Enviar(sock, propio, largo) != largo)
        printf("Fallo al enviar nombre\n");
}

// One receive of the peer's nick. A peer that sends none goes by its address.
static void Recibir_Nick(int sock, int espera_ms, const char *ip, char *nombre, std::size_t tam)
{
    char recibido[TAM_NICK_RED + 1];
    int n = Socket_Recibir(sock, recibido, TAM_NICK_RED, espera_ms);
    if (n <= 0) {
        printf("Fallo al recivir nombre\n");
        Copiar_Texto(nombre, tam, ip);
        return;
    }
    recibido[n] = '\0';
    Copiar_Texto(nombre, tam, recibido);
}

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

void Aceptar_Peer()
{
    Direccion_IPv4 remota;
    int sock = Socket_Aceptar(conexion_escucha, &remota);
    if (sock == SOCKET_INVALIDO) {
        printf("Fallo aceptando conexion entrante\n");
        return;
    }
    if (Lista.num_peers >= MAX_PEERS) {
        Socket_Cerrar(sock);
        printf("Tabla de peers llena, conexion rechazada\n");
        return;
    }
    if (!hand_shake1(sock))
        return;

    char ip[sizeof Lista.peers[0].ip];
    char nombre[sizeof Lista.peers[0].nombre];
    Socket_Direccion_A_Texto(&remota, ip, sizeof ip);
    Recibir_Nick(sock, ESPERA_NOMBRE_ENTRANTE_MS, ip, nombre, sizeof nombre);
    Enviar_Nick(sock);
    Registrar_Peer(sock, ip, nombre);
}

// ---- Outbound connections ----

int Anhadir_Peer(const char *ip, const char *)
{
    Direccion_IPv4 destino;
    int sock = SOCKET_INVALIDO;
    if (Lista.num_peers < MAX_PEERS && Socket_Texto_A_Direccion(ip, PUERTO_ESCUCHA, &destino))
        sock = Socket_Crear();
    if (sock == SOCKET_INVALIDO) {
        printf("Fallo conectando con %s\n", ip);
        return 0;
    }

    unblock_socket(sock);
    Socket_Conectar(sock, &destino);
    Dormir_Ms(Get_Config()->timeout_out);
    // Whatever is not up by now is given up, even if it would come up a moment later.
    Socket_Conectar(sock, &destino);
    if (get_errno() != SOCKET_YA_CONECTADO) {
        Socket_Cerrar(sock);
        printf("Fallo conectando con %s\n", ip);
        return 0;
    }
    block_socket(sock);
    if (!hand_shake2(sock)) {
        printf("Fallo del HandShake\n");
        return 0;
    }

    char nombre[sizeof Lista.peers[0].nombre];
    Enviar_Nick(sock);
    Recibir_Nick(sock, ESPERA_NOMBRE_SALIENTE_MS, ip, nombre, sizeof nombre);
    Registrar_Peer(sock, ip, nombre);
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
    int errores[MAX_PEERS];
    for (int i = 0; i < n; i++)
        socks[i] = Lista.peers[i].socket;
    // One wait for all peers: however many are stuck, the program is held ESPERA_ENVIO_MS at most.
    Socket_Enviar_Varios(socks, errores, n, texto, largo, ESPERA_ENVIO_MS);
    for (int k = 0; k < n; k++) {
        if (errores[k] == 0)
            continue;
        printf("Fallo al enviar\n");
        if (errores[k] != SOCKET_TIEMPO_AGOTADO)
            continue;  // a broken connection is found by the next poll
        // A peer that could not take the whole text in time goes, and what is still queued for it
        // goes with it: it never gets a cut text that the next one would run into.
        Socket_Descartar_Pendiente(socks[k]);
        Perder_Peer(Buscar_Peer_Socket(socks[k]));
    }
}

void Recivir_Todos()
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
    for (int i = 0; i < n; i++)
        if (listos[i])
            orden[num_listos++] = socks[i];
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
        int leido = Socket_Recibir(sock, recibido, sizeof recibido - 1, 0);
        if (leido > 0) {
            recibido[leido] = '\0';
            Copiar_Texto(peer->mensaje, sizeof peer->mensaje, recibido);
        } else {
            Perder_Peer(i);
        }
        Conversacion_refresh = 1;
    }
}
